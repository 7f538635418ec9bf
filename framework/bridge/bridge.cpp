/*
 * Takes what a page posted, decides whether it may be acted on, and routes it to an integration or
 * to the application's command handler. Readable text passes from handle_text into handle, which
 * refuses sub-frames and foreign origins before dispatch wraps the call in an Invocation whose
 * responder leads back to answer. Application commands that arrive before set_ready wait in held_,
 * which shares mutex_ with ready_; dispatching happens with that lock released.
 */
#include "bridge/bridge.h"

#include <array>

#include "bridge/page_text.h"
#include "log/log.h"

namespace veko::fw {
namespace {

constexpr const char* kNoCommand = "invalid invoke message: `cmd` must be a non-empty string";

// Accepts whole numbers from 0 to 4294967295. A larger value is refused rather than cut to 32
// bits, since 4294967296 would otherwise become callback 0 and run the wrong one. A missing member
// arrives here as JSON null and fails the first test.
std::optional<std::uint32_t> callback_id(const Json& value) {
    if (!value.is_number_unsigned() && !value.is_number_integer()) return std::nullopt;
    if (value.is_number_integer() && value.get<std::int64_t>() < 0) return std::nullopt;
    auto v = value.get<std::uint64_t>();
    if (v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> Bridge::decode_base64(std::string_view text) {
    // Built once, on the first call; -1 marks every byte outside the alphabet. Lookups go through
    // unsigned char so that bytes from 0x80 up cannot become a negative index.
    static const auto table = [] {
        std::array<int, 256> t{};
        t.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
        return t;
    }();
    // Padding is required, so the length must be a multiple of four. Empty text passes and decodes
    // to an empty vector, which callers can tell apart from nullopt.
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            char c = text[i + j];
            // "=" counts as padding only in the third or fourth place of the last group; anywhere
            // else it falls through to the table and is refused as an unknown character.
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                v[j] = 0;
                ++pad;
                continue;
            }
            // Once padding has begun nothing but padding may follow, so "TQ=x" is malformed.
            if (pad) return std::nullopt;
            v[j] = table[static_cast<unsigned char>(c)];
            if (v[j] < 0) return std::nullopt;
        }
        // Four 6-bit values make 24 bits, and each "=" takes one byte off the end. "TWE=" gives
        // 19, 22, 4, 0, so n is 0x4D6100; with one pad the bytes 4D and 61 are written and the
        // last is left out.
        std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

void Bridge::set_ready() {
    std::deque<PageCall> held;
    {
        // The flag and the queue change under one lock, so handle either queues a call before the
        // swap or sees ready_ set and dispatches it itself; no call can be left behind in held_.
        std::lock_guard lock(mutex_);
        ready_ = true;
        held.swap(held_);
    }
    // Runs without mutex_, because a command handler may call ready() or handle(), which lock it
    // again, and std::mutex is not recursive.
    for (auto& call : held) dispatch(std::move(call));
}

bool Bridge::ready() const {
    std::lock_guard lock(mutex_);
    return ready_;
}

namespace {

// cmd points into the message that was read, so a Head is valid only while that message stays
// where it is.
struct Head {
    std::uint32_t callback = 0;
    std::uint32_t error = 0;
    const std::string* cmd = nullptr;  // null when the message names no command
};

// Without its two callbacks a call cannot be answered at all: nullopt, and it is dropped.
std::optional<Head> read_head(const Json& message) {
    if (!message.is_object()) return std::nullopt;
    auto id = message.find("id");
    if (id == message.end() || !id->is_object()) return std::nullopt;
    auto callback = callback_id(id->value("callback", Json()));
    auto error = callback_id(id->value("error", Json()));
    if (!callback || !error) return std::nullopt;
    Head head{*callback, *error, nullptr};
    auto cmd = message.find("cmd");
    if (cmd != message.end() && cmd->is_string() && !cmd->get_ref<const std::string&>().empty()) {
        head.cmd = &cmd->get_ref<const std::string&>();
    }
    return head;
}

}  // namespace

void Bridge::handle(PageCall call) {
    auto head = read_head(call.message);
    if (!head) return;
    if (!call.caller.main_frame) {
        // The page transport reaches the main frame's document only; a sub-frame hears back
        // through its own reply, or not at all.
        if (!call.reply) return;
        std::string text = head->cmd ? "Command " + *head->cmd + " not allowed from a sub-frame (origin " +
                                           call.caller.origin + ")"
                                     : std::string(kNoCommand);
        call.reply(head->error, OrderedJson(text));
        return;
    }
    auto reject = [&](const std::string& text) {
        answer(call.page, call.reply, head->callback, head->error, {false, OrderedJson(text)});
    };
    if (!head->cmd) {
        reject(kNoCommand);
        return;
    }
    // An exact string comparison, made before the call can be held, so calls of a foreign page
    // never enter the queue.
    if (call.caller.origin != app_origin_) {
        reject("Command " + *head->cmd + " not allowed from origin " + call.caller.origin);
        return;
    }
    // The framework's own commands need nothing of setup (a page shows its window before setup).
    if (head->cmd->rfind("plugin:", 0) != 0) {
        std::lock_guard lock(mutex_);
        if (!ready_) {
            held_.push_back(std::move(call));
            return;
        }
    }
    dispatch(std::move(call));
}

void Bridge::handle_text(PageRef page, Caller caller, std::string_view text, Reply reply) {
    auto read = read_page_text(text);
    if (read.error.empty()) {
        handle(PageCall{std::move(page), std::move(caller), std::move(read.message), std::move(reply)});
        return;
    }
    VK_WARN("veko_fw::ipc", "refused a page message of {} bytes: {}", text.size(), read.error);
    // An error can be reported only when both callbacks were recovered from the unusable text;
    // otherwise there is nothing to address.
    if (!read.callback || !read.error_callback) return;
    // Without its own reply a sub-frame's error would go through the transport and run a callback
    // of that number in the main frame.
    if (!caller.main_frame && !reply) return;
    answer(page, reply, *read.callback, *read.error_callback, {false, OrderedJson(read.error)});
}

void Bridge::answer(const PageRef& page, const Reply& reply, std::uint32_t callback, std::uint32_t error,
                    const InvokeResponse& response) {
    std::uint32_t id = response.ok ? callback : error;
    if (reply) reply(id, response.value);
    else transport_.run_callback(page, id, response.value);
}

// The caller has been checked (handle).
void Bridge::dispatch(PageCall call) {
    Json& message = call.message;
    // Read again instead of being passed in, because the message has been moved since handle
    // looked at it and the earlier cmd pointer went with the old object. Both this dereference and
    // the one below rely on handle letting through only messages with callbacks and a command.
    const Head head = *read_head(message);
    const std::string& cmd = *head.cmd;
    PageRef page = call.page;
    auto reject = [&](const std::string& text) {
        answer(page, call.reply, head.callback, head.error, {false, OrderedJson(text)});
    };
    // Captures the page and reply by value because a handler may keep the invocation and answer
    // long after dispatch has returned. It also holds `this`, so the bridge must outlive every
    // invocation it hands out.
    auto responder = [this, page, reply = call.reply, cb = head.callback, err = head.error](InvokeResponse response) {
        answer(page, reply, cb, err, response);
    };
    auto delivery = [this, page](std::uint32_t id, std::uint64_t index, const Json& msg) {
        transport_.run_callback(page, id, Json{{"index", index}, {"message", msg}});
    };

    std::optional<Invocation> invocation;
    // "bytes" takes precedence: when it is present, "args" is not looked at.
    if (auto bytes = message.find("bytes"); bytes != message.end()) {
        auto decoded = bytes->is_string() ? decode_base64(bytes->get_ref<const std::string&>()) : std::nullopt;
        if (!decoded) {
            reject("invalid invoke message: `bytes` must be Base64 text");
            return;
        }
        invocation.emplace(Invocation::with_bytes(cmd, std::move(*decoded), page.label, call.caller.origin, responder));
    } else {
        auto found = message.find("args");
        // Missing and null arguments both become an empty object, so handlers need not treat them
        // apart.
        Json args = found != message.end() && !found->is_null() ? std::move(*found) : Json::object();
        invocation.emplace(cmd, std::move(args), page.label, call.caller.origin, responder, delivery);
    }

    // Set before any handler runs; the state is shared, so copies of the invocation see it too.
    invocation->set_page_id(page.page_id);

    std::string_view integration, name;
    if (cmd.rfind("plugin:", 0) == 0) {
        CallSite site{page.label, page.label, true, call.caller.origin};
        // Permission comes before the lookup, so a refused call gets the check's error whether or
        // not the integration exists.
        auto decision = check_command(security_, cmd, site);
        if (!decision.allowed) {
            invocation->reject_text(decision.error);
            return;
        }
        if (!split_plugin_command(cmd, integration, name)) {
            invocation->reject_text("Command " + cmd + " not found");
            return;
        }
        auto plugin = plugins_.find(std::string(integration));
        if (!plugin) {
            invocation->reject_text("Command " + cmd + " is not available: the integration `" + std::string(integration) +
                                    "` is not part of this program");
            return;
        }
        if (!plugin->handle(std::string(name), *invocation, decision.scope)) {
            invocation->reject_text("Command " + cmd + " not found");
        }
        return;
    }

    // The handler gets a copy that shares the answer slot. If it answers and still returns false,
    // this rejection comes second and is ignored.
    if (!handler_ || !handler_(*invocation)) invocation->reject_text("Command " + cmd + " not found");
}

}  // namespace veko::fw
