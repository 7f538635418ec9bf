/*
 * Sends a question to the server's streaming endpoint and relays the answer to a channel as it
 * arrives. The send command opens the response, registers a StreamTask under the request id and
 * spawns read_answer, which passes the pieces through an SseDecoder and sends a chunk event per
 * decoded event, then a done event with the whole text. The reader and the cancel command share
 * the table of running and ended streams, while each task's own mutex orders its events against a
 * cancel.
 */
#include "command/ai_command.h"

#include <mutex>

#include "command/message_records.h"
#include "core/text.h"
#include "im_request_client.h"
#include "log/log.h"
#include "runtime/task_pool.h"
#include "url_kind.h"

namespace veko {
namespace {

constexpr const char* kTarget = "veko_app_lib::command::ai_command";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string optional_bool_text(const std::optional<bool>& v) {
    if (!v) return "not set";
    return *v ? "true" : "false";
}

// Whether the bytes from `i` on are the start of one character that more bytes would complete.
bool unfinished_character(std::string_view bytes, std::size_t i, std::size_t length) {
    // 0xC2 to 0xF4 are the bytes that can open a multi-byte UTF-8 character. If E4 BD are the last
    // two bytes and length is 2, the next piece may complete them; with another byte after them
    // they are simply invalid.
    auto lead = static_cast<unsigned char>(bytes[i]);
    return i + length == bytes.size() && lead >= 0xC2 && lead <= 0xF4;
}

// A stream's handle in the table: stopping it, and the one gate its events pass through, so that
// no event follows a cancel.
class StreamTask final : public AiStreamTask {
public:
    explicit StreamTask(std::weak_ptr<StreamResponse> response) : response_(std::move(response)) {}

    void cancel() override {
        // This is the mutex that send holds while sending, so once cancel returns no further event
        // goes out. If the reader has already released the response, the weak pointer yields null
        // and only the flag is set.
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        if (auto response = response_.lock()) response->abort();
    }

    bool cancelled() {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

    // Sends unless cancelled; false once cancelled.
    bool send(const fw::Channel& channel, const OrderedJson& event) {
        // The lock covers the check and the channel send together. Releasing it in between would
        // let a cancel return and an event still follow it.
        std::lock_guard lock(mutex_);
        if (cancelled_) return false;
        channel.send(event);
        return true;
    }

private:
    std::mutex mutex_;
    bool cancelled_ = false;
    // Weak, so that an entry left in the table does not keep the connection open after the reader
    // has dropped the response.
    std::weak_ptr<StreamResponse> response_;
};

// Reads the answer until its end, a read error or a cancel; an end that was not a cancel moves the
// stream's id from the running streams to the ended ones.
void read_answer(std::shared_ptr<StreamResponse> response, std::string request_id, fw::Channel channel,
                 std::shared_ptr<StreamTask> task, std::shared_ptr<fw::Mutex<AiStreamTasks>> tasks) {
    SseDecoder decoder;
    std::string full_text;
    for (;;) {
        auto piece = response->next_piece();
        // Checked before the result is looked at, so that whatever an aborted read returns is not
        // logged or reported as a failure. Returning leaves the table alone, since
        // ai_message_cancel_stream erases the entry itself.
        if (task->cancelled()) return;
        if (!piece) {
            VK_ERROR(kTarget, "读取流数据失败: {}", piece.error());
            task->send(channel, ai_stream_event("error", std::nullopt, piece.error(), request_id));
            // Leaves the loop instead of returning, so the steps below still run: a done event
            // follows with the text gathered so far, and the id moves to the ended ones.
            break;
        }
        // An empty optional without an error marks the end of the body.
        if (!*piece) break;
        for (auto& data : decoder.feed(**piece)) {
            // Has to come before the send, which moves the text out of data.
            full_text += data;
            if (!task->send(channel, ai_stream_event("chunk", std::move(data), std::nullopt, request_id))) return;
        }
    }
    if (!decoder.finish()) VK_ERROR(kTarget, "无法将字节转换为UTF-8字符串");
    VK_INFO(kTarget, "SSE 流正常结束，总内容长度: {}", full_text.size());
    if (!task->send(channel, ai_stream_event("done", std::move(full_text), std::nullopt, request_id))) return;
    VK_INFO(kTarget, "SSE 流处理完成");
    response.reset();  // closes the stream's connection

    auto table = tasks->lock();
    auto it = table->running.find(request_id);
    // A newer stream may have taken over the same request id in the meantime. Comparing the task
    // as well as the id keeps this reader from retiring the newer stream's entry.
    if (it != table->running.end() && it->second == task) {
        table->running.erase(it);
        table->ended.insert(request_id);
    }
}

}  // namespace

// ---- records ----------------------------------------------------------------------------------

json_read::R<AiMessageRequest> read_ai_message_request(const Json& value) {
    // 4 is the number of values in the array form, and the reads follow its order. The reader
    // holds on to a failure until it is asked, so req counts only once ok() has passed.
    RecordReader r(value, "struct AiMessageRequest", 4);
    AiMessageRequest req;
    req.conversation_id = r.required<std::string>("conversationId", json_read::as_string);
    req.content = r.required<std::string>("content", json_read::as_string);
    req.use_context = r.optional<bool>("useContext", json_read::as_bool);
    req.reasoning_enabled = r.optional<bool>("reasoningEnabled", json_read::as_bool);
    if (!r.ok()) return unexpected(r.error());
    return req;
}

OrderedJson to_json(const AiMessageRequest& request) {
    OrderedJson out = OrderedJson::object();
    out["conversationId"] = request.conversation_id;
    out["content"] = request.content;
    out["useContext"] = optional_json(request.use_context);
    out["reasoningEnabled"] = optional_json(request.reasoning_enabled);
    return out;
}

// Dumping the id as JSON quotes and escapes it for the log. The replace handler substitutes
// invalid UTF-8, where the default handler would throw.
std::string debug_text(const AiMessageRequest& request) {
    return fmt::format("AiMessageRequest {{ conversation_id: {}, content: <{} bytes>, use_context: {}, "
                       "reasoning_enabled: {} }}",
                       Json(request.conversation_id).dump(-1, ' ', false, Json::error_handler_t::replace),
                       request.content.size(), optional_bool_text(request.use_context),
                       optional_bool_text(request.reasoning_enabled));
}

// All four keys are written for every event type: "chunk" and "done" fill data, "error" fills
// error, and the other of the two goes out unset.
OrderedJson ai_stream_event(std::string_view event_type, const std::optional<std::string>& data,
                            const std::optional<std::string>& error, const std::string& request_id) {
    OrderedJson out = OrderedJson::object();
    out["eventType"] = event_type;
    out["data"] = optional_json(data);
    out["error"] = optional_json(error);
    out["requestId"] = request_id;
    return out;
}

// ---- server-sent events -----------------------------------------------------------------------

std::vector<std::string> SseDecoder::feed(std::string_view piece) {
    std::vector<std::string> events;
    VK_INFO(kTarget, "收到原始数据块 (长度: {})", piece.size());

    // Held-over bytes go in front, so a character split as E4 BD and A0 is whole before it is
    // checked. The clear is needed because a moved-from string has no guaranteed content.
    std::string bytes = std::move(carry_);
    carry_.clear();
    bytes.append(piece);
    for (std::size_t i = 0; i < bytes.size();) {
        auto seq = fw::utf8_sequence_at(bytes, i);
        if (seq.valid) {
            i += seq.length;
        } else if (unfinished_character(bytes, i, seq.length)) {
            carry_ = bytes.substr(i);
            // Cutting the buffer at i also ends the loop, since i now equals its size.
            bytes.resize(i);
        } else {
            VK_ERROR(kTarget, "无法将字节转换为UTF-8字符串");
            // Only this piece and its carried bytes are lost. line_, data_ and after_cr_ keep what
            // earlier pieces left, so decoding goes on from there with the next piece.
            return events;
        }
    }

    std::string_view text = bytes;
    if (at_start_ && !text.empty()) {
        // A byte-order mark may open the stream; decoding keeps it whole.
        at_start_ = false;
        if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    }

    for (char c : text) {
        // A CR ends its line at once, without waiting for an LF. The flag outlives the call, so an
        // LF that opens the next piece is not read as a blank line, which would end the event too
        // early.
        if (after_cr_) {
            after_cr_ = false;
            if (c == '\n') continue;  // the LF of a CRLF
        }
        if (c == '\r' || c == '\n') {
            after_cr_ = c == '\r';
            take_line(line_, events);
            line_.clear();
        } else {
            line_.push_back(c);
        }
    }
    return events;
}

void SseDecoder::take_line(std::string_view line, std::vector<std::string>& events) {
    if (line.empty()) {
        VK_INFO(kTarget, "处理SSE消息 (长度: {})", event_bytes_);
        event_bytes_ = 0;
        // An event without data lines dispatches nothing; one with a single empty data line
        // dispatches empty text.
        if (data_.empty()) return;
        // Every data line was stored with a newline behind it, so the last newline is surplus: the
        // lines "a" and "b" are held as "a\nb\n" and go out as "a\nb".
        data_.pop_back();
        events.push_back(std::move(data_));
        data_.clear();
        return;
    }
    // Counted for the log only; the extra one stands for the line end.
    event_bytes_ += line.size() + 1;
    VK_INFO(kTarget, "处理行 (长度: {})", line.size());
    if (line.front() == ':') return;  // a comment

    const auto colon = line.find(':');
    // Without a colon, substr takes the whole line as the field name and the value is empty, so a
    // bare "data" line adds an empty line of text.
    const std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (field != "data") return;  // event, id, retry and unknown fields: nothing to forward
    // Only one space belongs to the syntax; further ones are part of the text, so "data:  x"
    // yields " x".
    if (value.starts_with(' ')) {
        value.remove_prefix(1);
        VK_INFO(kTarget, "收到 SSE 数据 (长度: {})", value.size());
    } else {
        VK_INFO(kTarget, "收到 SSE 数据 (无空格) (长度: {})", value.size());
    }
    data_.append(value);
    data_.push_back('\n');
}

// ---- commands ---------------------------------------------------------------------------------

CommandResult ai_message_send_stream(const AiMessageRequest& body, const std::string& request_id,
                                     const fw::Channel& on_event, AppData& data) {
    VK_INFO(kTarget, "开始发送 AI 流式消息请求, body: {}", debug_text(body));

    std::shared_ptr<StreamResponse> response;
    {
        // The client stays locked only until the response is open. The long read happens in the
        // spawned task without this lock, so other requests can use the client while an answer
        // streams.
        auto client = data.request_client->lock();
        auto sent = client->send_stream_request(HttpMethod::Post, url_kind_endpoint(UrlKind::MessageSendStream).path,
                                                to_json(body), {{"Accept", "text/event-stream"}});
        if (!sent) {
            VK_ERROR(kTarget, "发送流式请求失败: {}", sent.error());
            // The failure is told twice, as an event on the channel and as the command's own
            // error.
            on_event.send(ai_stream_event("error", std::nullopt, sent.error(), request_id));
            return unexpected(std::move(sent).error());
        }
        response = std::move(*sent);
    }
    VK_INFO(kTarget, "SSE 连接已建立，开始监听流式数据...");

    // Registered before the reader starts, so that a stream which ends at once still finds its
    // entry to move to the ended ones.
    auto task = std::make_shared<StreamTask>(response);
    {
        auto table = data.ai_stream_tasks->lock();
        // A reused id takes over the entry, and the earlier reader will then find a task that is
        // not its own. Erasing the id from ended keeps it from standing in both collections.
        table->running[request_id] = task;
        table->ended.erase(request_id);
    }
    // The task owns the response and shares the table's handle, so it does not depend on the
    // AppData reference after this call returns. The lambda is mutable because it moves its
    // captures out.
    fw::runtime::spawn([response = std::move(response), request_id, on_event, task, tasks = data.ai_stream_tasks]() mutable {
        read_answer(std::move(response), std::move(request_id), std::move(on_event), std::move(task), std::move(tasks));
    });
    return OrderedJson(nullptr);
}

CommandResult ai_message_cancel_stream(const std::string& request_id, AppData& data) {
    VK_INFO(kTarget, "尝试取消 AI 流式任务: {}", request_id);
    auto table = data.ai_stream_tasks->lock();
    if (auto it = table->running.find(request_id); it != table->running.end()) {
        // Takes the task's mutex while the table is locked. read_answer locks the table only after
        // its sends have returned, so it does not take the two in the opposite order, which could
        // deadlock.
        it->second->cancel();
        table->running.erase(it);
    } else if (table->ended.erase(request_id) == 0) {
        // Reached for an unknown id and also for a second cancel, because the first one removes
        // the id from whichever collection held it.
        return unexpected("未找到指定请求ID的任务: " + request_id);
    }
    VK_INFO(kTarget, "AI 流式任务已取消: {}", request_id);
    return OrderedJson(nullptr);
}

}  // namespace veko
