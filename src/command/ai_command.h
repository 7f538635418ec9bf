#pragma once
// The assistant's answer stream: the question goes to the server's streaming endpoint, and a task
// of its own reads the answer as server-sent events and forwards each event's text at once to the
// call's channel, then the whole answer. Streams are kept by the caller's request id so that they
// can be cancelled.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_data.h"
#include "bridge/channel.h"
#include "command/command_result.h"
#include "common/json_read.h"

namespace veko {

struct AiMessageRequest {
    std::string conversation_id;
    std::string content;
    std::optional<bool> use_context;
    std::optional<bool> reasoning_enabled;
};

// An object by key, or an array of exactly the four values in member order.
json_read::R<AiMessageRequest> read_ai_message_request(const Json& value);
// The body sent to the server: the four keys in order, an unset boolean as null.
OrderedJson to_json(const AiMessageRequest& request);
// The log form; the question shows by its length only.
std::string debug_text(const AiMessageRequest& request);

// One message of the `onEvent` channel: {eventType, data, error, requestId}.
OrderedJson ai_stream_event(std::string_view event_type, const std::optional<std::string>& data,
                            const std::optional<std::string>& error, const std::string& request_id);

// Turns the pieces of a body into the data of its server-sent events. Bytes are decoded as UTF-8
// across piece boundaries (a character split between two pieces is kept); lines end with CRLF, LF
// or CR; an event ends at a blank line and carries its data lines joined with "\n"; comments and
// the other fields are skipped. Text after the last blank line never makes an event.
class SseDecoder {
public:
    // The data of every event that this piece completes, in order. A piece that holds bytes that
    // are not UTF-8 is dropped (with what was carried over from the previous piece).
    std::vector<std::string> feed(std::string_view piece);
    // At the end of the body; false when it ended inside a character.
    bool finish() const { return carry_.empty(); }

private:
    void take_line(std::string_view line, std::vector<std::string>& events);

    std::string carry_;  // the start of a character that the next piece completes
    std::string line_;   // the current line, not yet ended
    bool after_cr_ = false;
    bool at_start_ = true;
    std::string data_;
    std::size_t event_bytes_ = 0;
};

CommandResult ai_message_send_stream(const AiMessageRequest& body, const std::string& request_id,
                                     const fw::Channel& on_event, AppData& data);
CommandResult ai_message_cancel_stream(const std::string& request_id, AppData& data);

}  // namespace veko
