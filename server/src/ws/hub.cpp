// The only translation unit of the WebSocket endpoint that sees Beast and Asio. Connections run on
// one network thread of their own.

#include "ws/hub.h"

#include "api/api_error.h"
#include "api/envelope.h"
#include "util/json_text.h"
#include "ws/identity.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace veko::devserver::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;

// What one user's record keeps, and the most one frame may hold.
constexpr std::size_t kReceivedBytes = 4 << 20;
constexpr std::size_t kMaxFrameBytes = 1 << 20;
// How often open connections are checked against their tokens.
constexpr std::chrono::milliseconds kTokenSweep{250};
// After "tokenExpired" the client gets a moment to read it before the server closes; nothing else
// is sent in that time.
constexpr std::chrono::milliseconds kCloseGrace{1000};

std::string frame_text(std::string_view type, std::string_view data_json) {
    std::string text = R"({"type":)";
    json_text::append_string(text, type);
    text += R"(,"data":)";
    text += data_json;
    text += '}';
    return text;
}

// Anything over 64 bytes is ruled out before parsing, so ordinary large frames cost no JSON work
// here. The `false` passed to parse turns malformed text into a discarded value instead of an
// exception, and is_object() then rejects it. The type must be the string "2": {"type":"2"}
// matches, {"type":2} does not.
bool is_heartbeat(const std::string& text) {
    if (text.size() > 64) return false;
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_object()) return false;
    auto type = value.find("type");
    return type != value.end() && type->is_string() && type->get_ref<const std::string&>() == "2";
}

// Declared ahead because Registry holds peers by pointer while Peer calls back into Registry. The
// Registry members that look inside a peer are therefore defined after Peer.
class Peer;

// The open connections and what they received; shared by the network thread and the callers of
// the hub.
struct Registry {
    std::function<std::int64_t()> clock;
    mutable std::mutex mutex;
    // Keyed by next_id, which only grows, so walking the map visits connections from oldest to
    // newest. An entry keeps its Peer alive between network operations; remove() takes it out.
    std::map<std::uint64_t, std::shared_ptr<Peer>> peers;
    std::vector<std::shared_ptr<tcp::socket>> stalled_upgrades;
    std::uint64_t next_id = 1;
    NewConnections mode = NewConnections::Accept;
    bool recording = false;
    struct Record {
        std::deque<std::string> frames;
        std::size_t bytes = 0;
    };
    std::map<std::string, Record> received;
    std::function<void(const std::string&, bool)> presence;
    bool shutting_down = false;

    // Needs `mutex`.
    bool has_peer_of(const std::string& uid) const;

    // Frames other than heartbeats, and the end of a user's last connection, for the call relay.
    std::function<void(const Session&, const std::string&)> on_frame;
    std::function<void(const std::string& uid)> on_user_gone;

    void remove(std::uint64_t id, const std::string& uid);

    // Returns a copy so that the caller runs the handler with `mutex` free. The mutex is not
    // recursive, and a handler that pushes through the hub would lock it again in select().
    std::function<void(const Session&, const std::string&)> frame_handler() const {
        std::lock_guard lock(mutex);
        return on_frame;
    }

    void record(const std::string& uid, std::string text) {
        if (!recording) return;
        std::lock_guard lock(mutex);
        auto& log = received[uid];
        // The size has to be read before the text is moved away on the next line.
        log.bytes += text.size();
        log.frames.push_back(std::move(text));
        // Drops the oldest frames until the total fits. Four frames of 1 MiB fill the 4 MiB
        // exactly and stay; a fifth brings the total to 5 MiB, so the first one goes.
        while (log.bytes > kReceivedBytes && !log.frames.empty()) {
            log.bytes -= log.frames.front().size();
            log.frames.pop_front();
        }
    }

    std::vector<std::shared_ptr<Peer>> select(const std::optional<std::string>& uid);
};

// One connection. Apart from `stalled_`, its changing state is touched only on the network thread,
// which is why it has no mutex: send(), drop(), close(), end_session() and stall() may be called
// from other threads and merely post their work there. Each handler captures `self`, so the object
// outlives its removal from the registry until the last pending operation has finished.
class Peer : public std::enable_shared_from_this<Peer> {
public:
    Peer(Registry* hub, std::uint64_t id, Session session, tcp::socket socket, std::string token_digest,
         std::int64_t expires_at)
        : hub_(hub),
          id_(id),
          session_(std::move(session)),
          ws_(std::move(socket)),
          grace_(ws_.get_executor()),
          token_digest_(std::move(token_digest)),
          expires_at_(expires_at) {}

    const std::string& token_digest() const { return token_digest_; }
    std::int64_t expires_at() const { return expires_at_; }

    const Session& session() const { return session_; }
    std::uint64_t id() const { return id_; }
    bool stalled() const { return stalled_.load(); }

    void start(bhttp::request<bhttp::string_body> request);

    void send(std::shared_ptr<const std::string> payload, bool binary = false) {
        asio::post(ws_.get_executor(), [self = shared_from_this(), payload = std::move(payload), binary] {
            // Checked when the posted work runs, not when send() is called, so a payload is
            // silently dropped if the connection ended, stalled or began closing in between.
            if (self->ended_ || self->stalled_ || self->closing_) return;
            self->outbox_.push_back({payload, binary});
            // A stream allows one write at a time. Before the handshake is done, or while a write
            // is under way, the payload just waits in `outbox_`; the accept handler or the write's
            // completion picks it up.
            if (self->accepted_ && !self->writing_) self->write_next();
        });
    }

    void drop() {
        asio::post(ws_.get_executor(), [self = shared_from_this()] { self->end(); });
    }

    void close() {
        asio::post(ws_.get_executor(), [self = shared_from_this()] {
            // Without a completed handshake there is no WebSocket session to close, so the socket
            // is simply cut.
            if (self->ended_ || !self->accepted_) return self->end();
            self->ws_.async_close(bws::close_code::normal, [self](beast::error_code) { self->end(); });
        });
    }

    // The token is no longer good: "tokenExpired" goes out after what is queued, then the server
    // closes the connection.
    void end_session(std::shared_ptr<const std::string> notice) {
        asio::post(ws_.get_executor(), [self = shared_from_this(), notice = std::move(notice)] {
            if (self->ended_ || self->closing_) return;
            // Set before anything else so that the notice goes out once: the token stays bad
            // during the 1000 ms grace, and the sweeps that run every 250 ms or so call this again
            // for the same peer. It also makes send() refuse later payloads, which leaves the
            // notice last in the queue.
            self->closing_ = true;
            if (self->stalled_) return self->end();
            self->outbox_.push_back({notice, false});
            if (self->accepted_ && !self->writing_) self->write_next();
        });
    }

    void stall() {
        asio::post(ws_.get_executor(), [self = shared_from_this()] {
            self->stalled_ = true;
            self->outbox_.clear();
        });
    }

private:
    void read();
    // Writes the front of `outbox_` and continues from its own completion until the queue is
    // empty. Callers must have checked that the queue has an entry and that `writing_` is false.
    // With A and B queued, A is written and popped, B follows, and then `writing_` falls back to
    // false.
    void write_next() {
        writing_ = true;
        ws_.binary(outbox_.front().binary);
        // The buffer only refers to the payload's bytes, so the entry stays at the front of the
        // queue until the write has completed.
        ws_.async_write(asio::buffer(*outbox_.front().payload), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (!self->outbox_.empty()) self->outbox_.pop_front();
            if (ec) {
                self->writing_ = false;
                return self->end();
            }
            if (self->outbox_.empty() || self->ended_ || self->stalled_) {
                self->writing_ = false;
                // Nothing is queued behind the notice once `closing_` is set, so an empty queue
                // here means the notice has been written and the grace period can begin.
                if (self->outbox_.empty() && self->closing_ && !self->ended_) self->close_after_grace();
            } else {
                self->write_next();
            }
        });
    }
    void close_after_grace() {
        grace_.expires_after(kCloseGrace);
        grace_.async_wait([self = shared_from_this()](beast::error_code ec) {
            // The client may have left during the grace period; end() does not cancel the timer,
            // so this check keeps a finished connection from being closed again.
            if (ec || self->ended_) return;
            self->ws_.async_close(bws::close_code::policy_error, [self](beast::error_code) { self->end(); });
        });
    }
    void end();

    Registry* hub_;
    std::uint64_t id_;
    Session session_;
    bws::stream<beast::tcp_stream> ws_;
    asio::steady_timer grace_;
    beast::flat_buffer buffer_;
    struct Outgoing {
        std::shared_ptr<const std::string> payload;
        bool binary = false;
    };
    std::deque<Outgoing> outbox_;
    bool accepted_ = false;
    bool writing_ = false;
    bool ended_ = false;
    bool closing_ = false;  // "tokenExpired" is queued; the connection closes once it is out
    // Atomic because connections() reads it through stalled() on the caller's thread while the
    // network thread may be setting it.
    std::atomic<bool> stalled_{false};
    std::string token_digest_;
    std::int64_t expires_at_;
};

bool Registry::has_peer_of(const std::string& uid) const {
    for (const auto& [id, peer] : peers)
        if (peer->session().uid == uid) return true;
    return false;
}

// Copies the shared pointers under the lock, so callers can loop over the result, run filters or
// query the database with the mutex free. A peer in the result may have ended by the time it is
// used; its posted work then finds `ended_` set.
std::vector<std::shared_ptr<Peer>> Registry::select(const std::optional<std::string>& uid) {
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<Peer>> out;
    for (const auto& [id, peer] : peers) {
        if (!uid || peer->session().uid == *uid) out.push_back(peer);
    }
    return out;
}

}  // namespace

struct Hub::Impl : Registry {
    Impl(store::Database& database, std::function<std::int64_t()> clock_ms, bool record)
        : db(database), guard(ioc.get_executor()), sweep_timer(ioc) {
        clock = std::move(clock_ms);
        recording = record;
        schedule_sweep();
        // Started last: the network thread reads `clock` and `recording` without the mutex, so
        // both must be set before it runs. The sweep timer armed above also gives it its first
        // work.
        thread = std::thread([this] { ioc.run(); });
    }

    static std::string expired_notice(const Session& session) {
        std::string data = R"({"uid":)";
        json_text::append_string(data, session.uid);
        data += R"(,"client":)";
        json_text::append_string(data, session.client);
        data += '}';
        return frame_text("tokenExpired", data);
    }

    // Connections whose token expired or was revoked (signed out, replaced by a refresh) end.
    void schedule_sweep() {
        // Re-armed only after sweep() has returned, so sweeps never overlap and the real interval
        // is 250 ms plus the time a sweep takes.
        sweep_timer.expires_after(kTokenSweep);
        sweep_timer.async_wait([this](beast::error_code ec) {
            if (ec) return;
            sweep();
            schedule_sweep();
        });
    }

    void sweep() {
        auto open = select(std::nullopt);
        if (open.empty()) return;
        const auto now = clock();
        std::vector<std::shared_ptr<Peer>> ending;
        try {
            db.read([&](SQLite::Database& conn) {
                for (const auto& peer : open) {
                    // A token ends at its expiry instant, not after it: with expires_at 5000 the
                    // connection is picked at now 5000. Revocation can happen at any moment, so it
                    // is looked up afresh on each sweep, all peers within one read.
                    if (peer->expires_at() <= now || !still_valid(conn, peer->token_digest())) ending.push_back(peer);
                }
            });
        } catch (const std::exception& e) {
            // When the check fails no connection is ended, not even those already collected; the
            // next sweep tries again.
            std::fprintf(stderr, "veko-devserver: WebSocket token check failed: %s\n", e.what());
            return;
        }
        for (const auto& peer : ending) {
            peer->end_session(std::make_shared<const std::string>(expired_notice(peer->session())));
        }
    }
    ~Impl() {
        {
            std::lock_guard lock(mutex);
            // From here on remove() no longer calls the presence listener for connections that
            // end.
            shutting_down = true;
        }
        guard.reset();
        // stop() makes run() return without draining queued handlers. The join must precede the
        // clearing below, because until then the network thread may still be using both
        // containers.
        ioc.stop();
        if (thread.joinable()) thread.join();
        // Sockets go before the network context they belong to.
        peers.clear();
        stalled_upgrades.clear();
    }

    void respond(tcp::socket socket, int status, const std::string& message) {
        auto http_answer = api::error_response(status, message);
        struct Answer {
            tcp::socket socket;
            bhttp::response<bhttp::string_body> response;
        };
        // The socket and the response must live until the asynchronous write finishes; the
        // completion handler's copy of this pointer is what keeps them.
        auto answer = std::make_shared<Answer>(Answer{std::move(socket), {}});
        answer->response.result(static_cast<unsigned>(http_answer.status));
        answer->response.version(11);
        answer->response.set(bhttp::field::server, "veko-devserver");
        answer->response.set(bhttp::field::content_type, http_answer.content_type);
        answer->response.keep_alive(false);
        answer->response.body() = std::move(http_answer.body);
        // Derives Content-Length from the body, so it has to follow the assignment of the body.
        answer->response.prepare_payload();
        bhttp::async_write(answer->socket, answer->response, [answer](beast::error_code, std::size_t) {
            beast::error_code ignored;
            answer->socket.shutdown(tcp::socket::shutdown_both, ignored);
            answer->socket.close(ignored);
        });
    }

    void take_over(http::Request request, int fd) {
        tcp::socket socket(ioc);
        beast::error_code ec;
        // Until assign() succeeds no object owns the descriptor, so the failure branch closes it
        // by hand. After that the tcp::socket closes it on whichever path it is dropped.
        socket.assign(tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            return;
        }
        if (request.path != "websocket") return respond(std::move(socket), 404, "no WebSocket endpoint at /" + request.path);
        NewConnections now_mode;
        {
            std::lock_guard lock(mutex);
            now_mode = mode;
        }
        if (now_mode == NewConnections::Refuse) return respond(std::move(socket), 503, "WebSocket connections are refused");
        if (now_mode == NewConnections::Stall) {
            std::lock_guard lock(mutex);
            // Holding the socket here is what makes the stall: it would close on return otherwise.
            // set_new_connections() with another mode, or drop() without a uid, lets it go.
            stalled_upgrades.push_back(std::make_shared<tcp::socket>(std::move(socket)));
            return;
        }

        Identity identity;
        try {
            // A refusal from identify() reaches the client with its own status and message. Other
            // exceptions are logged here and answered with a plain 500, so their details stay on
            // the server.
            identity = identify(db, std::string(request.query_param("Token").value_or("")), clock());
        } catch (const api::ApiError& e) {
            return respond(std::move(socket), e.code(), e.what());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "veko-devserver: WebSocket sign-in check failed: %s\n", e.what());
            return respond(std::move(socket), 500, "internal server error");
        }

        bhttp::request<bhttp::string_body> upgrade;
        upgrade.method_string(request.method);
        upgrade.target(request.target);
        upgrade.version(11);
        // The handshake is computed from the client's own headers, such as Sec-WebSocket-Key, so
        // they are carried over into the request type Beast expects. insert() keeps repeated
        // headers where set() would replace them.
        for (const auto& [name, value] : request.headers) upgrade.insert(name, value);

        Session session{identity.uid, identity.client, std::string(request.query_param("clientId").value_or(""))};
        const bool expired = identity.expired;
        std::shared_ptr<Peer> peer;
        bool first_of_user = false;
        {
            std::lock_guard lock(mutex);
            const auto id = next_id++;
            // Has to be worked out before the new peer is added, or the peer would find itself and
            // no connection would ever count as the first. Both steps share one lock.
            first_of_user = !expired && !has_peer_of(identity.uid);
            peer = std::make_shared<Peer>(this, id, std::move(session), std::move(socket), identity.digest,
                                          identity.expires_at);
            peers.emplace(id, peer);
        }
        // The peer is already registered, so pushes can select it before its handshake is done;
        // they wait in its outbox. The same holds for the expiry notice below: it is queued,
        // written once the upgrade is accepted, and followed by the grace period and the close.
        peer->start(std::move(upgrade));
        // Told at once, then closed: an expired token opens no lasting connection.
        if (expired) peer->end_session(std::make_shared<const std::string>(expired_notice(peer->session())));
        else if (first_of_user && presence) presence(identity.uid, true);
    }

    // Upgrades that were held are let go: their clients see the connection end.
    void let_go(std::vector<std::shared_ptr<tcp::socket>> held) {
        // Asio sockets may not be used from two threads at once, so the closing is posted to the
        // network thread instead of being done by the caller.
        asio::post(ioc, [held = std::move(held)] {
            for (const auto& socket : held) {
                beast::error_code ignored;
                socket->close(ignored);
            }
        });
    }

    // Only a reference: the database must outlive the hub, since the sweep reads it from the
    // network thread.
    store::Database& db;
    // Must stay declared before the guard and the timer, which are built from it and have to be
    // destroyed before it. A single thread runs it, so handlers never run side by side and need no
    // strand.
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    asio::steady_timer sweep_timer;
    std::thread thread;
};

namespace {

void Peer::start(bhttp::request<bhttp::string_body> request) {
    bws::stream_base::timeout timeouts{};
    // Bounds the accept and the closing handshake, so a client that never answers a close is still
    // let go after 10 seconds. With no idle timeout, a silent client stays connected until its
    // token ends.
    timeouts.handshake_timeout = std::chrono::seconds(10);
    timeouts.idle_timeout = bws::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.read_message_max(kMaxFrameBytes);
    ws_.set_option(bws::stream_base::decorator(
        [](bws::response_type& response) { response.set(bhttp::field::server, "veko-devserver"); }));
    auto upgrade = std::make_shared<bhttp::request<bhttp::string_body>>(std::move(request));
    // Takes a request that has already been read, so Beast does not wait for one on the socket.
    // The lambda's copy of `upgrade` keeps it alive until the handshake completes.
    ws_.async_accept(*upgrade, [self = shared_from_this(), upgrade](beast::error_code ec) {
        if (ec) return self->end();
        self->accepted_ = true;
        // Sends what was queued while the handshake was running.
        if (!self->outbox_.empty() && !self->writing_) self->write_next();
        self->read();
    });
}

void Peer::read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->end();
        std::string text = beast::buffers_to_string(self->buffer_.data());
        // Without emptying the buffer the next message would be appended to this one.
        self->buffer_.consume(self->buffer_.size());
        // A stalled connection swallows everything, as a link that stopped carrying data would.
        if (!self->stalled_) {
            const bool heartbeat = is_heartbeat(text);
            // A connection whose token has ended signals nothing more.
            if (!heartbeat && !self->closing_) {
                if (auto handler = self->hub_->frame_handler()) handler(self->session_, text);
            }
            // Moves the text away, so the heartbeat test and the handler have to come first.
            self->hub_->record(self->session_.uid, std::move(text));
            if (heartbeat && !self->ended_ && !self->closing_) {
                std::string reply = R"({"type":"3","timestamp":)" + std::to_string(self->hub_->clock()) + "}";
                self->outbox_.push_back({std::make_shared<const std::string>(std::move(reply)), false});
                if (!self->writing_) self->write_next();
            }
        }
        // Reading continues even when stalled or closing; it is how the end of the connection is
        // noticed.
        if (!self->ended_) self->read();
    });
}

void Registry::remove(std::uint64_t id, const std::string& uid) {
    bool last = false;
    {
        std::lock_guard lock(mutex);
        // A peer can be removed more than once; only the call that really erases it goes on, so
        // the listeners hear of an ending once. With connections 3 and 5 of one user, removing 3
        // still finds 5 and reports nothing, and removing 5 then reports the user gone.
        if (peers.erase(id) == 0) return;
        last = true;
        for (const auto& [other, peer] : peers) {
            if (peer->session().uid == uid) last = false;
        }
    }
    std::function<void(const std::string&)> gone;
    {
        std::lock_guard lock(mutex);
        gone = on_user_gone;
    }
    // Called with the mutex released, as is `presence` below, because a listener may push through
    // the hub, which takes the mutex again.
    if (last && gone) gone(uid);
    bool tell = false;
    {
        std::lock_guard lock(mutex);
        tell = last && !shutting_down && presence != nullptr;
    }
    if (tell) presence(uid, false);
}

// Can run several times for one peer: closing the socket makes its pending read and write fail,
// and their handlers call this again. `ended_` guards the socket, and remove() ignores an id it no
// longer has.
void Peer::end() {
    if (!ended_) {
        ended_ = true;
        beast::error_code ignored;
        auto& socket = beast::get_lowest_layer(ws_).socket();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
    hub_->remove(id_, session_.uid);
}

}  // namespace

Hub::Hub(store::Database& db, std::function<std::int64_t()> clock_ms, bool record)
    : impl_(std::make_shared<Impl>(db, std::move(clock_ms), record)) {}

Hub::~Hub() = default;

void Hub::set_presence_listener(PresenceListener listener) {
    std::lock_guard lock(impl_->mutex);
    impl_->presence = std::move(listener);
}

void Hub::on_frames(std::function<void(const Session&, const std::string&)> frame,
                    std::function<void(const std::string& uid)> user_gone) {
    std::lock_guard lock(impl_->mutex);
    impl_->on_frame = std::move(frame);
    impl_->on_user_gone = std::move(user_gone);
}

void Hub::accept(http::Request request, int socket, std::string buffered) {
    // A client sends nothing before the handshake's answer; bytes that came early are dropped.
    (void)buffered;
    // Posted because take_over() reads the database and starts the handshake, which belong on the
    // network thread; `mutable` lets the request be moved on instead of copied.
    asio::post(impl_->ioc, [impl = impl_.get(), request = std::move(request), socket]() mutable {
        impl->take_over(std::move(request), socket);
    });
}

// The payload is built once and shared by all chosen peers; an empty `which` chooses every one.
// The result counts the peers it was posted to, not deliveries: a stalled peer is counted although
// its send() discards the payload.
std::size_t Hub::to_sessions(const std::string& uid, const std::function<bool(const Session&)>& which,
                             std::string_view type, std::string_view data_json) {
    auto text = std::make_shared<const std::string>(frame_text(type, data_json));
    std::size_t reached = 0;
    for (const auto& peer : impl_->select(uid)) {
        if (which && !which(peer->session())) continue;
        peer->send(text);
        ++reached;
    }
    return reached;
}

std::size_t Hub::send_raw(const std::string& uid, std::string payload, bool binary) {
    auto shared = std::make_shared<const std::string>(std::move(payload));
    auto peers = impl_->select(uid);
    for (const auto& peer : peers) peer->send(shared, binary);
    return peers.size();
}

void Hub::set_new_connections(NewConnections mode) {
    std::vector<std::shared_ptr<tcp::socket>> released;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->mode = mode;
        // Swapped out under the lock and released after it. Choosing Stall again leaves the
        // upgrades already held as they are.
        if (mode != NewConnections::Stall) released.swap(impl_->stalled_upgrades);
    }
    impl_->let_go(std::move(released));
}

std::size_t Hub::drop(const std::optional<std::string>& uid) {
    auto peers = impl_->select(uid);
    for (const auto& peer : peers) peer->drop();
    std::vector<std::shared_ptr<tcp::socket>> released;
    // Held upgrades have not been identified yet, so they match no uid and end only when
    // everything is dropped. Two open connections and one held upgrade give 3 without a uid.
    if (!uid) {
        std::lock_guard lock(impl_->mutex);
        released.swap(impl_->stalled_upgrades);
    }
    const std::size_t ended = peers.size() + released.size();
    impl_->let_go(std::move(released));
    return ended;
}

std::size_t Hub::close(const std::optional<std::string>& uid) {
    auto peers = impl_->select(uid);
    for (const auto& peer : peers) peer->close();
    return peers.size();
}

std::size_t Hub::stall(const std::optional<std::string>& uid) {
    auto peers = impl_->select(uid);
    for (const auto& peer : peers) peer->stall();
    return peers.size();
}

nlohmann::json Hub::connections() const {
    nlohmann::json out = nlohmann::json::array();
    std::lock_guard lock(impl_->mutex);
    for (const auto& [id, peer] : impl_->peers) {
        const auto& s = peer->session();
        out.push_back({{"uid", s.uid}, {"client", s.client}, {"clientId", s.client_id}, {"stalled", peer->stalled()}});
    }
    return out;
}

std::vector<std::string> Hub::received(const std::string& uid) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->received.find(uid);
    if (it == impl_->received.end()) return {};
    return {it->second.frames.begin(), it->second.frames.end()};
}

}  // namespace veko::devserver::ws
