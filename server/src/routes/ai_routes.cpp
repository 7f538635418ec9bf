// The assistant's answer as server-sent events. The stand-in has no model: it writes a fixed
// answer around the question, cut into events and sent in small pieces with pauses, as a real
// stream arrives. Every event carries {success, code, msg, data: {receive: {conversationId,
// content, reasoningContent, msgType}}}; a closing "done" event has `finished` true. Questions
// that begin with a slash ask for the other forms:
//   /error        a few events, then an "error" event {success false, code 500, msg}
//   /drop         a few events, then the connection ends in the middle of the body
//   /slow         a long answer at a slow pace
//   /status N     no stream: the status N with an error envelope
//   /long N       an answer of N characters (1,000 to 100,000) in 16-character events, one every
//                 2 ms: a long answer for measuring the page that shows it

#include "api/api_error.h"
#include "api/fields.h"
#include "routes/assistant_turns.h"
#include "routes/routes.h"

#include <charconv>

namespace veko::devserver::routes {
namespace {

using api::Json;
using OJson = nlohmann::ordered_json;

// Piece sizes in bytes, used in turn: most pieces end inside a character of the Chinese text.
constexpr std::size_t kPieceSizes[] = {7, 13, 29, 61, 5, 101};

std::vector<std::string> split_characters(std::string_view text, std::size_t per_piece) {
    std::vector<std::string> pieces;
    std::string current;
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        current.append(text.substr(i, len));
        i += len;
        if (++count == per_piece) {
            pieces.push_back(std::move(current));
            current.clear();
            count = 0;
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

OJson receive_event(const std::string& conversation_id, const std::string& content, const std::string& reasoning) {
    return OJson{{"success", true},
                 {"code", 200},
                 {"msg", "ok"},
                 {"data",
                  {{"receive",
                    {{"conversationId", conversation_id},
                     {"content", content},
                     {"reasoningContent", reasoning},
                     {"msgType", 1}}}}}};
}

// Writes events in the several shapes the format allows: CRLF and LF line ends, data split over
// two lines, ids, event names and comments.
class EventWriter {
public:
    void event(const OJson& payload, std::string_view name = "message") {
        const std::string eol = n_ % 2 ? "\r\n" : "\n";
        const std::string json = payload.dump();
        if (n_ % 7 == 3) text_ += ": 心跳" + eol;
        text_ += "id: " + std::to_string(n_) + eol;
        text_ += "event: " + std::string(name) + eol;
        if (const auto comma = json.find(','); n_ % 4 == 2 && comma != std::string::npos) {
            // Joined with a line feed the two lines are the same JSON again.
            text_ += "data: " + json.substr(0, comma + 1) + eol;
            text_ += "data:" + json.substr(comma + 1) + eol;
        } else {
            text_ += "data: " + json + eol;
        }
        text_ += eol;
        ++n_;
    }
    void raw(std::string_view text) { text_ += text; }

    // The text in pieces of the rotating sizes, each after `pause`.
    std::vector<http::StreamPiece> pieces(std::chrono::milliseconds pause) const {
        std::vector<http::StreamPiece> out;
        std::size_t k = 0;
        for (std::size_t at = 0; at < text_.size(); ++k) {
            const std::size_t n = std::min(kPieceSizes[k % std::size(kPieceSizes)], text_.size() - at);
            out.push_back({k == 0 ? std::chrono::milliseconds(0) : pause, text_.substr(at, n)});
            at += n;
        }
        return out;
    }

private:
    std::string text_;
    int n_ = 0;
};

std::string answer_text(const std::string& question, int repeat) {
    std::string text = "你好！你问的是：「" + question + "」。\n\n这是 Veko 演示助手的回答 😊。";
    for (int i = 0; i < repeat; ++i) {
        text += "演示服务器不连接任何模型，它把这段话切成许多小块，以服务器推送事件逐块发送，"
                "让客户端一边接收一边显示。English words mix in, too. ";
    }
    return text +
           "\n\n| 能力 | 演示 |\n|---|---|\n| Markdown | 表格、列表、代码 |\n| 流式 | 逐块到达 |\n\n"
           "```ts\nfunction greet(name: string): string {\n  return `你好，${name}`\n}\n```\n\n"
           "- 支持中文、English 和 emoji 🎉\n- 每一块都可能在一个字的中间被切开";
}

// Markdown of every kind the page renders, repeated to `length` characters.
std::string long_answer(std::size_t length) {
    const char* parts[] = {
        "这一段是普通的文字，夹着 **加粗**、`行内代码` 和一个[链接](https://example.com)。English words mix in, too.\n\n",
        "- 第一项\n- 第二项\n- 第三项\n\n",
        "| 列 | 值 |\n|---|---|\n| a | 1 |\n| b | 2 |\n\n",
        "```ts\nfunction add(a: number, b: number): number {\n  return a + b\n}\n```\n\n",
    };
    std::string text;
    std::size_t characters = 0;
    for (std::size_t i = 0; characters < length; ++i) {
        for (const auto& c : split_characters(parts[i % std::size(parts)], 1)) {
            if (characters == length) break;
            text += c;
            ++characters;
        }
    }
    return text;
}

http::Response long_stream(Services& s, const std::string& uid, const std::string& conversation_id,
                           const std::string& question, std::size_t length) {
    const KeepAnswer keep = begin_assistant_turn(s, uid, conversation_id, question);
    const std::string answer = long_answer(length);
    http::Response response;
    response.content_type = "text/event-stream; charset=utf-8";
    response.headers.emplace_back("Cache-Control", "no-cache");
    std::vector<http::StreamPiece> pieces;
    for (const auto& piece : split_characters(answer, 16))
        pieces.push_back({std::chrono::milliseconds(2), "data: " + receive_event(conversation_id, piece, "").dump() + "\n\n"});
    response.stream = std::move(pieces);
    if (keep) response.on_complete = [keep, answer] { keep(answer, ""); };
    return response;
}

http::Response send_stream(Services& s, api::Context& ctx) {
    const Json& body = ctx.body();
    const std::string conversation_id = api::required_string(body, "conversationId");
    const std::string question = api::required_string(body, "content");
    api::optional_bool(body, "useContext");
    const bool reasoning = api::optional_bool(body, "reasoningEnabled").value_or(false);

    if (question.starts_with("/status ")) {
        int status = 0;
        const std::string_view digits = std::string_view(question).substr(8);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
        if (ec != std::errc() || end != digits.data() + digits.size() || status < 400 || status > 599)
            throw api::ApiError(api::code::kBadRequest, "/status needs a status from 400 to 599");
        return api::error_response(status, "演示：状态 " + std::to_string(status));
    }
    if (question.starts_with("/long ")) {
        std::size_t length = 0;
        const std::string_view digits = std::string_view(question).substr(6);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
        if (ec != std::errc() || end != digits.data() + digits.size() || length < 1000 || length > 100000)
            throw api::ApiError(api::code::kBadRequest, "/long needs a length from 1000 to 100000");
        return long_stream(s, ctx.uid(), conversation_id, question, length);
    }
    const KeepAnswer keep = begin_assistant_turn(s, ctx.uid(), conversation_id, question);
    const bool slow = question == "/slow";
    const bool error = question == "/error";
    const bool drop = question == "/drop";

    EventWriter writer;
    writer.raw("retry: 3000\n\n");
    const std::string thought = reasoning ? "用户问的是「" + question + "」，先想一想怎样回答……" : "";
    for (const auto& piece : split_characters(thought, 4)) writer.event(receive_event(conversation_id, "", piece));
    const std::string answer = answer_text(question, slow ? 3 : 1);
    auto pieces = split_characters(answer, 4);
    if (error || drop) pieces.resize(std::min<std::size_t>(pieces.size(), 3));
    for (const auto& piece : pieces) writer.event(receive_event(conversation_id, piece, ""));
    if (error) {
        writer.event(OJson{{"success", false}, {"code", 500}, {"msg", "模型服务暂时不可用"}, {"data", nullptr}}, "error");
    } else if (!drop) {
        OJson done = receive_event(conversation_id, "", "");
        done["data"]["receive"]["finished"] = true;
        writer.event(done, "done");
    }

    http::Response response;
    response.content_type = "text/event-stream; charset=utf-8";
    response.headers.emplace_back("Cache-Control", "no-cache");
    response.stream = writer.pieces(std::chrono::milliseconds(slow ? 10 : 4));
    if (keep && !error && !drop) response.on_complete = [keep, answer, thought] { keep(answer, thought); };
    // Cut inside the last event's piece run: the body stops short of its end.
    if (drop) {
        response.stream->resize(response.stream->size() > 2 ? response.stream->size() - 2 : response.stream->size());
        response.cut_short = true;
    }
    return response;
}

}  // namespace

void add_ai_routes(api::Router& router, Services& s) {
    router.add("POST", "ai/chat/message/send-stream", api::Access::User,
               [&s](api::Context& ctx) { return send_stream(s, ctx); });

}

}  // namespace veko::devserver::routes
