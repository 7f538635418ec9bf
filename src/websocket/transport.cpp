// The only translation unit of the client that sees Beast and Asio: every connection's input and
// output runs on one network thread; the blocking calls of transport.h post their work there and
// wait for it.

#include "websocket/transport.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>

namespace veko::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// How long the closing handshake waits for the peer's answer before the socket is closed anyway.
constexpr std::chrono::seconds kCloseTimeout{5};

// The first caller builds the context and starts the detached thread that runs all handlers; later
// callers get the same context.
asio::io_context& network() {
    // Never destroyed: connections and detached tasks may outlive every static.
    static asio::io_context* context = [] {
        auto* ctx = new asio::io_context(1);
        // Without this guard run() would return whenever no work is pending, the thread would end,
        // and work posted later would never run.
        static auto* keep_running = new asio::executor_work_guard<asio::io_context::executor_type>(ctx->get_executor());
        (void)keep_running;
        std::thread([ctx] {
            for (;;) {
                try {
                    // An exception leaves run() without stopping the context, so the loop may call
                    // it again without a restart.
                    ctx->run();
                    return;
                } catch (...) {
                    // A handler that throws is a bug of that handler; the other connections go on.
                }
            }
        }).detach();
        return ctx;
    }();
    return *context;
}

// The completion of one blocking call.
class Waiter {
public:
    void finish() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_one();
    }
    // The flag makes the order irrelevant: a finish() that comes before wait() is not lost, and a
    // spurious wake-up does not end the wait. Never call this on the network thread, since the
    // handlers that call finish() run there and the wait would block them.
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return done_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
};

std::shared_ptr<ssl::context> tls_context() {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    return ctx;
}

// One connection from name lookup to its end, over TLS or plain TCP as chosen at compile time.
// Public methods post their work to strand_ and the handlers run there too, so everything except
// the inbox needs no lock. Handlers hold a shared pointer to the connection, which keeps it alive
// until the last of them has run.
template <bool Tls>
class Connection final : public Transport, public Attempt, public std::enable_shared_from_this<Connection<Tls>> {
    using Next = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;
    using Stream = bws::stream<Next>;

public:
    Connection(Endpoint endpoint, std::shared_ptr<ssl::context> tls)
        : endpoint_(std::move(endpoint)),
          tls_(std::move(tls)),
          strand_(asio::make_strand(network())),
          resolver_(strand_),
          timer_(strand_),
          connect_timer_(strand_),
          ws_(make_stream(strand_, tls_.get())) {}

    // Blocks until the chain of resolve(), connect_tcp(), tls_handshake() for TLS, and
    // ws_handshake() ends in finish(). The handlers refer to waiter and error on this stack frame,
    // which is sound because wait() returns only after finish() has used them, and finish() drops
    // the callback so that it runs once.
    Result<std::shared_ptr<Transport>, std::string> run_connect(std::chrono::milliseconds limit) {
        Waiter waiter;
        std::string error;
        asio::post(strand_, [self = this->shared_from_this(), &waiter, &error, limit] {
            self->on_finished_ = [&waiter, &error](std::string text) {
                error = std::move(text);
                waiter.finish();
            };
            // One limit for every step: a server that accepts and then stays silent, in TLS or in
            // the opening handshake, would otherwise hold the attempt for as long as it likes.
            self->connect_timer_.expires_after(limit);
            self->connect_timer_.async_wait([self, limit](beast::error_code ec) {
                // A timer that has already expired can no longer be cancelled and arrives without
                // an error. The missing callback then shows that the attempt is over.
                if (ec || !self->on_finished_) return;
                // Noted before the pending step is aborted, so that finish() can report the time
                // limit in place of the abort's own message.
                self->timed_out_ = limit;
                self->resolver_.cancel();
                self->close_socket();
            });
            self->resolve();
        });
        waiter.wait();
        if (!error.empty()) return unexpected(std::move(error));
        return std::static_pointer_cast<Transport>(this->shared_from_this());
    }

    // The flag is needed besides the aborted operations: a step that has just succeeded, its
    // handler still queued, must not start the next one.
    void cancel() override {
        asio::post(strand_, [self = this->shared_from_this()] {
            self->cancelled_ = true;
            self->resolver_.cancel();
            self->close_socket();
        });
    }

    // Sends each text as its own message, in order, and returns once all are written or one has
    // failed; the texts after a failed one are not sent. Beast permits one write at a time on a
    // stream and batches are not queued here, so calls must not overlap.
    std::optional<std::string> write_texts(std::vector<std::string> texts) override {
        // write_next() reads an element before it looks at the size, so an empty batch must not
        // reach it.
        if (texts.empty()) return std::nullopt;
        Waiter waiter;
        std::optional<std::string> error;
        auto batch = std::make_shared<Batch>(Batch{std::move(texts), 0, &waiter, &error});
        asio::post(strand_, [self = this->shared_from_this(), batch] {
            if (self->ended_) {
                *batch->error = "connection closed";
                batch->waiter->finish();
                return;
            }
            self->write_next(batch);
        });
        waiter.wait();
        return error;
    }

    std::optional<std::string> close() override {
        Waiter waiter;
        std::optional<std::string> error;
        asio::post(strand_, [self = this->shared_from_this(), &waiter, &error] {
            if (self->ended_) {
                error = "connection closed";
                waiter.finish();
                return;
            }
            // Set before the handshake begins, because it also ends the pending read, and
            // classify() must report that as Ended and not as a failure.
            self->closing_ = true;
            self->ws_.async_close(bws::close_code::none, [self, &waiter, &error](beast::error_code ec) {
                if (ec) error = ec.message();
                // Set even when the handshake failed: later writes and a second close() are
                // answered with "connection closed".
                self->ended_ = true;
                waiter.finish();
            });
        });
        waiter.wait();
        return error;
    }

    // The first call starts the reading, which then runs ahead on its own. A Close, Error or Ended
    // frame is the last one delivered, so the caller must stop there; another call would wait
    // forever.
    Frame read() override {
        std::unique_lock lock(inbox_mutex_);
        if (!reading_) {
            reading_ = true;
            asio::post(strand_, [self = this->shared_from_this()] { self->read_next(); });
        }
        inbox_cv_.wait(lock, [this] { return !inbox_.empty(); });
        Frame frame = std::move(inbox_.front());
        inbox_.pop_front();
        // Reading pauses when 64 frames wait and resumes once only 32 are left, so a slow reader
        // does not stop and restart it with every frame.
        if (paused_ && inbox_.size() <= kReadAhead / 2) {
            paused_ = false;
            asio::post(strand_, [self = this->shared_from_this()] { self->read_next(); });
        }
        return frame;
    }

    // Returns at once and skips the closing handshake. A waiting reader is released with an Ended
    // frame.
    void shutdown() override {
        asio::post(strand_, [self = this->shared_from_this()] { self->end_now(); });
    }

    void shutdown_after(std::chrono::milliseconds delay) override {
        asio::post(strand_, [self = this->shared_from_this(), delay] {
            if (self->ended_) return;
            // Setting a new expiry cancels the wait of an earlier call, whose handler then sees an
            // error and does nothing; the latest delay counts.
            self->timer_.expires_after(delay);
            self->timer_.async_wait([self](beast::error_code ec) {
                if (!ec) self->end_now();
            });
        });
    }

private:
    struct Batch {
        std::vector<std::string> texts;
        std::size_t next = 0;
        // This pointer and the next lead to locals of write_texts(), which stays blocked until
        // finish() is called.
        Waiter* waiter;
        std::optional<std::string>* error;
    };

    void write_next(const std::shared_ptr<Batch>& batch) {
        ws_.text(true);
        // The buffer only refers to the text, so the handler holds the batch to keep it in place
        // while the write runs. The next write starts from the handler, after this one is
        // complete.
        ws_.async_write(asio::buffer(batch->texts[batch->next]),
                        [self = this->shared_from_this(), batch](beast::error_code ec, std::size_t) {
                            if (ec) {
                                *batch->error = ec.message();
                            } else if (++batch->next < batch->texts.size()) {
                                return self->write_next(batch);
                            }
                            batch->waiter->finish();
                        });
    }

    // Reads ahead of the reader until a few dozen frames wait, and stops at the connection's end.
    void read_next() {
        // Covers reading that starts or resumes after the end: the reader still gets a last frame
        // and does not wait in vain.
        if (ended_) return deliver(Frame{Frame::Kind::Ended, {}}, true);
        ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->deliver(self->classify(ec), true);
            Frame frame{self->ws_.got_text() ? Frame::Kind::Text : Frame::Kind::Binary,
                        beast::buffers_to_string(self->buffer_.data())};
            // Emptied before deliver(), which may start the next read on the same buffer; that
            // read would otherwise append its message to this one.
            self->buffer_.consume(self->buffer_.size());
            self->deliver(std::move(frame), false);
        });
    }

    void deliver(Frame frame, bool last) {
        bool more = false;
        {
            std::lock_guard lock(inbox_mutex_);
            inbox_.push_back(std::move(frame));
            if (!last) {
                more = inbox_.size() < kReadAhead;
                // Decided under the same lock as the insertion, so read() never sees a full inbox
                // without the pause mark that makes it resume the reading. The 64th waiting frame
                // sets the mark.
                paused_ = !more;
            }
        }
        inbox_cv_.notify_one();
        // Called after the lock is released, because read_next() can come straight back to
        // deliver(), which takes the same mutex.
        if (more) read_next();
    }

    // Static because it runs in the constructor's initialiser list, before the stream exists. The
    // TLS variant needs a non-null context.
    static Stream make_stream(asio::strand<asio::io_context::executor_type> strand, ssl::context* tls) {
        if constexpr (Tls) {
            return Stream(strand, *tls);
        } else {
            (void)tls;
            return Stream(strand);
        }
    }

    beast::tcp_stream& tcp() { return beast::get_lowest_layer(ws_); }

    // Makes pending socket operations complete with an error. Errors of its own are ignored, as
    // the socket may not be open yet or may be closed already.
    void close_socket() {
        beast::error_code ignored;
        tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
        tcp().socket().close(ignored);
    }

    void end_now() {
        if (ended_) return;
        // Set before the socket closes, so that the read aborted by it counts as Ended. It also
        // makes repeated calls harmless.
        ended_ = true;
        timer_.cancel();
        close_socket();
    }

    Frame classify(const beast::error_code& ec) const {
        // Our own ending is tested first, since it shows up as an ordinary read error. Only then
        // is a close by the peer told apart from a failure.
        if (ended_ || closing_) return Frame{Frame::Kind::Ended, {}};
        if (ec == bws::error::closed) return Frame{Frame::Kind::Close, std::string(ws_.reason().reason.c_str())};
        return Frame{Frame::Kind::Error, ec.message()};
    }

    // Ends the attempt with an error text, or with an empty one for success. Only the first call
    // has an effect.
    void finish(std::string error) {
        if (!on_finished_) return;
        connect_timer_.cancel();
        if (!error.empty() && timed_out_)
            error = "connection timed out: no answer to the opening handshake within " +
                    std::to_string(timed_out_->count()) + " ms";
        // Taken out and cleared before it is called: it wakes run_connect(), whose locals the
        // callback refers to, so it must not be reachable afterwards.
        auto done = std::move(on_finished_);
        on_finished_ = nullptr;
        // On failure the socket is closed before the caller hears of it.
        if (!error.empty()) end_now();
        done(std::move(error));
    }

    // Each step calls this before going on and stops when it returns true. Cancellation is tested
    // first, so a cancelled attempt gives the same text whether its step failed or succeeded.
    bool fail_if_cancelled(const beast::error_code& ec) {
        if (cancelled_) {
            finish(asio::error::make_error_code(asio::error::operation_aborted).message());
            return true;
        }
        if (ec) {
            finish(ec.message());
            return true;
        }
        return false;
    }

    void resolve() {
        // connect() hands out the attempt before run_connect() starts, so cancel() may already
        // have run with nothing pending to abort. Only the flag tells.
        if (fail_if_cancelled({})) return;
        resolver_.async_resolve(endpoint_.host, endpoint_.port,
                                [self = this->shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
                                    if (self->fail_if_cancelled(ec)) return;
                                    self->connect_tcp(results);
                                });
    }

    void connect_tcp(const tcp::resolver::results_type& results) {
        // Tries the resolved addresses in turn until one accepts, and fails only if none does.
        tcp().async_connect(results, [self = this->shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
            if (self->fail_if_cancelled(ec)) return;
            beast::error_code ignored;
            // Lets small frames go out at once and not wait to be combined. The connection also
            // works without the option, so an error is ignored.
            self->tcp().socket().set_option(tcp::no_delay(true), ignored);
            if constexpr (Tls) {
                self->tls_handshake();
            } else {
                self->ws_handshake();
            }
        });
    }

    void tls_handshake() {
        if constexpr (Tls) {
            auto& tls = ws_.next_layer();
            // The server name extension carries host names only, so it is left out for an IP
            // address.
            if (!endpoint_.host_is_ip && !SSL_set_tlsext_host_name(tls.native_handle(), endpoint_.host.c_str())) {
                return finish("cannot set the TLS server name");
            }
            tls.set_verify_mode(ssl::verify_peer);
            // Checking the chain alone would accept a valid certificate issued for another host;
            // this callback ties it to the host asked for. It has to be set before the handshake
            // starts.
            tls.set_verify_callback(ssl::host_name_verification(endpoint_.host));
            tls.async_handshake(ssl::stream_base::client, [self = this->shared_from_this()](beast::error_code ec) {
                if (self->fail_if_cancelled(ec)) return;
                self->ws_handshake();
            });
        }
    }

    void ws_handshake() {
        ws_.async_handshake(response_, endpoint_.host_header, endpoint_.target,
                            [self = this->shared_from_this()](beast::error_code ec) {
                                // The server answered, but not with an upgrade, so its status says
                                // more than the error code. A 401 reads "HTTP error: 401
                                // Unauthorized" if the server sends that reason.
                                if (!self->cancelled_ && ec == bws::error::upgrade_declined) {
                                    return self->finish("HTTP error: " + std::to_string(self->response_.result_int()) +
                                                        " " + std::string(self->response_.reason()));
                                }
                                if (self->fail_if_cancelled(ec)) return;
                                // Set only now, since connect_timer_ covers the opening. From here
                                // the handshake timeout limits the closing handshake; with no idle
                                // limit and no pings, noticing a silent peer is left to the
                                // caller.
                                bws::stream_base::timeout timeouts{};
                                timeouts.handshake_timeout = kCloseTimeout;
                                timeouts.idle_timeout = bws::stream_base::none();
                                timeouts.keep_alive_pings = false;
                                self->ws_.set_option(timeouts);
                                self->finish({});
                            });
    }

    // Members are initialised in the order of declaration: strand_ has to precede the resolver,
    // the timers and the stream built on it, and tls_ has to precede ws_.
    Endpoint endpoint_;
    std::shared_ptr<ssl::context> tls_;
    asio::strand<asio::io_context::executor_type> strand_;
    tcp::resolver resolver_;
    asio::steady_timer timer_;
    asio::steady_timer connect_timer_;
    // Holds a value only once the time limit has run out.
    std::optional<std::chrono::milliseconds> timed_out_;
    Stream ws_;
    bws::response_type response_;
    beast::flat_buffer buffer_;
    std::function<void(std::string)> on_finished_;
    bool cancelled_ = false;
    bool closing_ = false;
    bool ended_ = false;

    // Frames read and not yet taken; shared with the reader's thread.
    static constexpr std::size_t kReadAhead = 64;
    std::mutex inbox_mutex_;
    std::condition_variable inbox_cv_;
    std::deque<Frame> inbox_;
    // Set by the first read() and never reset, so that only one chain of reads exists. Like
    // paused_, it is guarded by inbox_mutex_.
    bool reading_ = false;
    bool paused_ = false;
};

}  // namespace

// Blocks for up to the limit. The callback gets the attempt before the blocking part begins, so
// that another thread can cancel it meanwhile. For TLS, a context that cannot be set up fails the
// call before the callback runs.
Result<std::shared_ptr<Transport>, std::string> connect(const Endpoint& endpoint,
                                                        const std::function<void(std::shared_ptr<Attempt>)>& started,
                                                        std::chrono::milliseconds limit) {
    if (endpoint.tls) {
        std::shared_ptr<ssl::context> tls;
        try {
            tls = tls_context();
        } catch (const std::exception& e) {
            return unexpected(std::string("TLS error: ") + e.what());
        }
        auto connection = std::make_shared<Connection<true>>(endpoint, std::move(tls));
        if (started) started(connection);
        return connection->run_connect(limit);
    }
    auto connection = std::make_shared<Connection<false>>(endpoint, nullptr);
    if (started) started(connection);
    return connection->run_connect(limit);
}

}  // namespace veko::websocket
