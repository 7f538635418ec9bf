/*
 * Runs the HTTP server: accepts connections, reads requests, passes them to the handler and writes
 * the answers. Each connection is a Session whose steps form a chain of callbacks: head, optional
 * spooling to a file, body, handler, answer, then the next head or the close. Socket work runs on
 * the connection's strand in the io_context, while the handler runs on a separate worker pool and
 * posts its answer back to the strand. Sessions share one read-only Shared object. Call listen
 * before run; run blocks until stop or a signal ends it.
 */
#include "http/server.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <csignal>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace veko::devserver::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Set anew before each write, so it limits one write and not a whole streamed answer, which may
// last longer in total.
constexpr std::chrono::seconds kWriteTimeout{120};

// Held by the sessions as const. The handler can be called from several worker threads at once, so
// it must cope with that. `workers` points to the pool inside Server::Impl and doesn't own it.
struct Shared {
    ServerOptions options;
    Handler handler;
    ErrorResponder errors;
    asio::thread_pool* workers = nullptr;
};

// Changes ASCII letters only and ignores the locale, which is what header names need.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && lower(a) == lower(b);
}

// One connection, serving its requests one after another. Each pending callback holds a shared_ptr
// to the session, so it lives as long as some operation is outstanding and is destroyed once none
// is. The members have no lock: apart from the handler call, work on them must stay on the
// stream's strand.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::shared_ptr<const Shared> shared)
        : stream_(std::move(socket)), shared_(std::move(shared)) {}

    void start() {
        // The accept callback doesn't run on this connection's strand, so the first read is moved
        // there. shared_from_this also needs an owning shared_ptr, which rules out starting from
        // the constructor.
        asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_header(); });
    }

private:
    void read_header() {
        // A parser handles a single message, so each request gets a new one. buffer_ is kept,
        // because it may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(shared_->options.header_limit));
        // The limit is applied once the head is read, so that a spooled body has none.
        parser_->body_limit(boost::none);
        // On a kept-alive connection this also limits the wait for the next request to begin.
        stream_.expires_after(shared_->options.idle_timeout);
        bhttp::async_read_header(stream_, buffer_, *parser_,
                                 beast::bind_front_handler(&Session::on_header, shared_from_this()));
    }

    void on_header(beast::error_code ec, std::size_t) {
        if (ec) return on_read_error(ec);
        const auto& req = parser_->get();
        version_ = req.version();
        // Must be read before spool(), which moves the parser away and leaves `req` dangling.
        const bool expect_continue = iequals(req[bhttp::field::expect], "100-continue");
        // When spool() returns false it has already sent the error answer, so nothing more may be
        // started here.
        if (shared_->options.spool_body && !spool()) return;
        if (parser_) parser_->body_limit(shared_->options.body_limit);
        // The head was parsed without a limit, so a declared length is compared here, before any
        // 100 Continue invites the client to send the body. A chunked body declares no length; it
        // meets the limit while being read and ends in on_read_error.
        if (auto length = parser_ ? parser_->content_length() : boost::none;
            length && *length > shared_->options.body_limit) {
            return fail(413, "request body too large: " + std::to_string(*length) + " bytes, the limit is " +
                                 std::to_string(shared_->options.body_limit));
        }
        if (expect_continue) {
            // The callback holds `cont`, since the message must exist until the write is done. The
            // body is read only after that.
            auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, version_);
            stream_.expires_after(kWriteTimeout);
            bhttp::async_write(stream_, *cont,
                               [self = shared_from_this(), cont](beast::error_code wec, std::size_t) {
                                   if (wec) return self->close();
                                   self->read_body();
                               });
            return;
        }
        read_body();
    }

    // Hands the body to a file when the spooler asks for it; false when the request was answered.
    bool spool() {
        Request head = head_of(parser_->get());
        // A malformed target isn't answered here: the path stays empty, and on_body refuses the
        // request with 400.
        parse_target(head.target, head.path, head.query);
        auto file = shared_->options.spool_body(head);
        if (!file) return true;
        // The parser can change its body type only while no body bytes have been parsed, so this
        // happens right after the head. From here on a set file_parser_ marks a spooled request.
        file_parser_.emplace(std::move(*parser_));
        parser_.reset();
        file_parser_->body_limit(boost::none);
        beast::error_code ec;
        file_parser_->get().body().open(file->c_str(), beast::file_mode::write, ec);
        if (ec) {
            file_parser_.reset();
            fail(500, "cannot store the request body: " + ec.message());
            return false;
        }
        // Recorded only after the file opened, so spool_path_ names a file that this session has
        // to remove or pass on.
        spool_path_ = *file;
        // Reads are sized by the buffer's free room: a large body in 512-byte reads costs seconds.
        buffer_.reserve(1 << 20);
        return true;
    }

    template <class Fields>
    static Request head_of(const bhttp::request_header<Fields>& req) {
        Request request;
        request.method = std::string(req.method_string());
        request.target = std::string(req.target());
        for (const auto& field : req) {
            // Lower-cased names let Request::header compare exactly. Repeated headers stay
            // separate entries in the order received.
            request.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
        }
        return request;
    }

    void read_body() {
        // Set once for the whole body, not renewed as parts arrive.
        stream_.expires_after(shared_->options.idle_timeout);
        if (file_parser_) {
            bhttp::async_read(stream_, buffer_, *file_parser_,
                              beast::bind_front_handler(&Session::on_body, shared_from_this()));
            return;
        }
        bhttp::async_read(stream_, buffer_, *parser_,
                          beast::bind_front_handler(&Session::on_body, shared_from_this()));
    }

    void on_body(beast::error_code ec, std::size_t) {
        if (ec) {
            // The partly written file is of no use, so it is removed before the error is handled.
            if (file_parser_) drop_spool();
            return on_read_error(ec);
        }
        Request request;
        bool keep_alive;
        if (file_parser_) {
            auto req = file_parser_->release();
            file_parser_.reset();
            // Closed before the handler sees the path, so that it finds a finished file it can
            // read or move.
            req.body().close();
            request = head_of(req);
            // Moves the duty to remove the file from the session to the request, and leaves
            // spool_path_ empty for the next one.
            request.body_file = std::exchange(spool_path_, {});
            keep_alive = req.keep_alive();
        } else {
            auto req = parser_->release();
            parser_.reset();
            request = head_of(req);
            request.body = std::move(req.body());
            keep_alive = req.keep_alive();
        }
        if (!parse_target(request.target, request.path, request.query)) {
            if (request.body_file) std::remove(request.body_file->c_str());
            // respond rather than fail: the body has been read to its end, so closing needs no
            // linger.
            return respond(shared_->errors.respond(400, "malformed request target: " + request.target), false);
        }
        if (shared_->options.upgrade && asks_for_websocket(request)) return hand_over(std::move(request));

        // The handler may block on the database: run it on the worker pool, then write from the
        // connection's strand again.
        asio::post(*shared_->workers, [self = shared_from_this(), request = std::move(request), keep_alive]() mutable {
            Response response;
            try {
                response = self->shared_->handler(request);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "veko-devserver: %s %s failed: %s\n", request.method.c_str(),
                             request.target.c_str(), e.what());
                response = self->shared_->errors.respond(500, "internal server error");
            }
            // If the handler moved the file away, this remove finds nothing and its result is
            // ignored.
            if (request.body_file) std::remove(request.body_file->c_str());
            asio::post(self->stream_.get_executor(),
                       [self, response = std::move(response), keep_alive]() mutable {
                           self->respond(std::move(response), keep_alive);
                       });
        });
    }

    static bool asks_for_websocket(const Request& request) {
        auto upgrade = request.header("upgrade");
        auto connection = request.header("connection");
        // Connection can be a list such as "keep-alive, Upgrade", hence the search within the text
        // instead of a comparison.
        return request.method == "GET" && upgrade && iequals(*upgrade, "websocket") && connection &&
               lower(*connection).find("upgrade") != std::string::npos;
    }

    // The connection leaves this server: nothing more is read or written here.
    void hand_over(Request request) {
        // Bytes the client sent right after its request may already be in buffer_. They are passed
        // on with the descriptor, or the new owner would miss the start of the stream.
        std::string buffered = beast::buffers_to_string(buffer_.data());
        stream_.expires_never();
        beast::error_code ec;
        auto socket = stream_.release_socket();
        // After release the session no longer closes the descriptor; that passes to the upgrade
        // callback.
        int fd = socket.release(ec);
        if (ec) return;
        shared_->options.upgrade(std::move(request), fd, std::move(buffered));
    }

    void on_read_error(beast::error_code ec) {
        // The client left, fell silent or broke off, or the operation was cancelled: nobody is
        // waiting for an answer, so the connection closes without one.
        if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
            ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
            ec == bhttp::error::partial_message) {
            return close();
        }
        if (ec == bhttp::error::body_limit) {
            return fail(413, "request body too large, the limit is " + std::to_string(shared_->options.body_limit) +
                                 " bytes");
        }
        if (ec == bhttp::error::header_limit) return fail(431, "request header fields too large");
        // Matches any remaining error of the HTTP parser. The limit errors and end_of_stream share
        // this category, so they must be tested earlier to keep their own outcome.
        if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
            return fail(400, "malformed HTTP request: " + ec.message());
        }
        close();
    }

    // Answers a request that could not be read and ends the connection: the rest of the stream
    // cannot be trusted to start at a message boundary.
    void fail(int status, const std::string& message) {
        // Makes respond's callback go to linger() instead of closing at once. It is never reset,
        // as the connection ends with this answer.
        failing_ = true;
        respond(shared_->errors.respond(status, message), false);
    }

    void respond(Response response, bool keep_alive) {
        if (response.stream) return respond_streamed(std::move(response));
        auto message = std::make_shared<bhttp::response<bhttp::string_body>>(
            static_cast<bhttp::status>(response.status), version_);
        message->set(bhttp::field::server, "veko-devserver");
        message->set(bhttp::field::content_type, response.content_type);
        // set replaces a field of the same name, so a handler's header overrides the two defaults
        // above, and of two equal names the last one stays.
        for (const auto& [name, value] : response.headers) message->set(name, value);
        message->body() = std::move(response.body);
        message->keep_alive(keep_alive);
        // Comes after the headers and body are in place, because it derives Content-Length from
        // the body's size. A length set by the handler, as for HEAD, is left alone.
        if (message->find(bhttp::field::content_length) == message->end()) message->prepare_payload();
        stream_.expires_after(kWriteTimeout);
        bhttp::async_write(stream_, *message,
                           [self = shared_from_this(), message](beast::error_code ec, std::size_t) {
                               if (ec) return self->close();
                               // Tested before keep_alive, which is also false after fail(); the
                               // other order would skip the linger.
                               if (self->failing_) return self->linger();
                               if (!message->keep_alive()) return self->close();
                               self->read_header();
                           });
    }

    // A streamed body: the head, then each piece as one chunk after its pause, then the closing
    // chunk (or, cut short, nothing); the connection ends with it.
    struct Streaming {
        // The timer uses the stream's executor, so its callbacks run on the connection's strand
        // too.
        Streaming(const asio::any_io_executor& executor, Response r) : timer(executor), response(std::move(r)) {}
        asio::steady_timer timer;
        Response response;
        std::size_t next = 0;
        // The serializer refers to `head`, so both live here and stay in place until the head is
        // written.
        std::optional<bhttp::response<bhttp::empty_body>> head;
        std::optional<bhttp::response_serializer<bhttp::empty_body>> serializer;
    };

    void respond_streamed(Response response) {
        auto st = std::make_shared<Streaming>(stream_.get_executor(), std::move(response));
        auto& head = st->head.emplace(static_cast<bhttp::status>(st->response.status), version_);
        head.set(bhttp::field::server, "veko-devserver");
        head.set(bhttp::field::content_type, st->response.content_type);
        for (const auto& [name, value] : st->response.headers) head.set(name, value);
        head.keep_alive(false);
        head.chunked(true);
        st->serializer.emplace(head);
        stream_.expires_after(kWriteTimeout);
        bhttp::async_write_header(stream_, *st->serializer, [self = shared_from_this(), st](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            self->write_piece(st);
        });
    }

    // A loop made of callbacks: each call waits, sends one piece and calls itself again. With two
    // pieces, next goes 0, 1, 2, and the third call sends the closing chunk. An empty list goes
    // straight to that chunk.
    void write_piece(const std::shared_ptr<Streaming>& st) {
        auto& pieces = *st->response.stream;
        if (st->next == pieces.size()) {
            // Without the closing chunk the client can tell that the body is incomplete.
            // on_complete doesn't run on this path.
            if (st->response.cut_short) return close();
            stream_.expires_after(kWriteTimeout);
            asio::async_write(stream_, bhttp::make_chunk_last(),
                              [self = shared_from_this(), st](beast::error_code ec, std::size_t) {
                                  if (!ec && st->response.on_complete) st->response.on_complete();
                                  self->close();
                              });
            return;
        }
        st->timer.expires_after(pieces[st->next].pause);
        st->timer.async_wait([self = shared_from_this(), st](beast::error_code ec) {
            if (ec) return self->close();
            const auto& piece = (*st->response.stream)[st->next++];
            // Set after the pause, so that a long pause doesn't use up the time allowed for the
            // write.
            self->stream_.expires_after(kWriteTimeout);
            asio::async_write(self->stream_, bhttp::make_chunk(asio::buffer(piece.bytes)),
                              [self, st](beast::error_code wec, std::size_t) {
                                  if (wec) return self->close();
                                  self->write_piece(st);
                              });
        });
    }

    // After answering a request that was not read to its end: closing at once with unread input
    // would reset the connection and could destroy the answer before the client read it. Stop
    // sending, then discard what still arrives for a short while.
    void linger() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        // Set once and not renewed in drain(), so two seconds is the limit for the whole discard,
        // however much arrives.
        stream_.expires_after(std::chrono::seconds(2));
        drain();
    }

    void drain() {
        stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            self->drain();
        });
    }

    void drop_spool() {
        // Destroying the parser closes the file, which comes before removing it.
        file_parser_.reset();
        if (!spool_path_.empty()) std::remove(spool_path_.c_str());
        spool_path_.clear();
    }

    // Errors are ignored because the peer may have closed already; a second call does no harm.
    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.socket().close(ignored);
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    // While a body is read, exactly one of the two parsers is set, and that choice tells the
    // callbacks where the body goes.
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    std::optional<bhttp::request_parser<bhttp::file_body>> file_parser_;
    std::string spool_path_;
    std::shared_ptr<const Shared> shared_;
    // 11 means HTTP/1.1. The default serves error answers sent before the first head could be
    // read.
    unsigned version_ = 11;
    bool failing_ = false;
    std::array<char, 16384> scratch_{};
};

}  // namespace

struct Server::Impl {
    // worker_threads is read in the initialisers, before the body moves options away. Zero becomes
    // one, since without a worker no handler would ever run.
    Impl(ServerOptions options, Handler handler, ErrorResponder errors)
        : workers(options.worker_threads == 0 ? 1 : options.worker_threads),
          acceptor(ioc),
          signals(ioc, SIGINT, SIGTERM),
          retry_timer(ioc) {
        auto s = std::make_shared<Shared>();
        s->options = std::move(options);
        s->handler = std::move(handler);
        s->errors = std::move(errors);
        s->workers = &workers;
        shared = std::move(s);
    }

    void accept() {
        // Gives each connection a strand of its own, so its callbacks never overlap even with
        // several I/O threads. One accept is pending at a time; the callback starts the next.
        acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
            if (ec) {
                // Out of descriptors or a similar passing condition: wait a little instead of spinning.
                retry_timer.expires_after(std::chrono::milliseconds(50));
                retry_timer.async_wait([this](beast::error_code) { accept(); });
                return;
            }
            beast::error_code ignored;
            // Sends small writes at once instead of gathering them, which matters for the pieces
            // of a streamed answer.
            socket.set_option(tcp::no_delay(true), ignored);
            std::make_shared<Session>(std::move(socket), shared)->start();
            accept();
        });
    }

    // Declared first so that it is destroyed last: sockets held by pending work belong to it.
    asio::io_context ioc;
    asio::thread_pool workers;
    tcp::acceptor acceptor;
    asio::signal_set signals;
    asio::steady_timer retry_timer;
    std::shared_ptr<const Shared> shared;
};

Server::Server(ServerOptions options, Handler handler, ErrorResponder errors)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler), std::move(errors))) {}

// Joining waits for handlers already running, which still use impl_, while queued ones are
// dropped. run() must have returned before this, because its threads use impl_ as well.
Server::~Server() {
    stop();
    impl_->workers.stop();
    impl_->workers.join();
}

std::uint16_t Server::listen() {
    const auto& options = impl_->shared->options;
    beast::error_code ec;
    auto address = asio::ip::make_address(options.host, ec);
    if (ec) throw std::runtime_error("invalid listen address " + options.host + ": " + ec.message());
    tcp::endpoint endpoint(address, options.port);
    auto& acceptor = impl_->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    // Each step runs only if the one before succeeded, so ec keeps the first error for the single
    // throw below.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        throw std::runtime_error("cannot listen on " + options.host + ":" + std::to_string(options.port) + ": " +
                                 ec.message());
    }
    // With port 0 the system picks a free port, and this is how the caller learns it.
    return acceptor.local_endpoint().port();
}

void Server::run() {
    impl_->accept();
    impl_->signals.async_wait([this](beast::error_code ec, int) {
        // stop() cancels the signal wait, which arrives here with ec set and must not stop again.
        if (!ec) stop();
    });
    // The calling thread counts as one of the I/O threads: 4 gives 3 extra, while 0 and 1 give
    // none.
    unsigned extra = impl_->shared->options.io_threads > 1 ? impl_->shared->options.io_threads - 1 : 0;
    std::vector<std::thread> threads;
    threads.reserve(extra);
    for (unsigned i = 0; i < extra; ++i) threads.emplace_back([this] { impl_->ioc.run(); });
    impl_->ioc.run();
    for (auto& t : threads) t.join();
}

void Server::stop() {
    // Posted so that the acceptor and timers are touched from an I/O thread; the call itself
    // returns at once. ioc.stop() makes run() return without finishing open connections. From the
    // destructor, with run() over, the task stays queued and is destroyed with ioc.
    asio::post(impl_->ioc, [impl = impl_.get()] {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
        impl->signals.cancel(ignored);
        impl->retry_timer.cancel();
        impl->ioc.stop();
    });
}

}  // namespace veko::devserver::http
