// Server-sent events as the assistant stream reads them, the events it sends, and its log form of
// a question.

#include <gtest/gtest.h>

#include "command/ai_command.h"

namespace veko {
namespace {

// Feeds the pieces in order to one decoder, so whatever it holds back from one piece is still
// there for the next, and gathers the events of all feeds into one list. A test can therefore cut
// the same text at different places and compare the same result.
std::vector<std::string> decode(const std::vector<std::string>& pieces, bool* finished = nullptr) {
    SseDecoder decoder;
    std::vector<std::string> events;
    for (const auto& piece : pieces) {
        for (auto& e : decoder.feed(piece)) events.push_back(std::move(e));
    }
    // The end of the stream is signalled only if the caller passes a flag; without one, text still
    // held back is left alone.
    if (finished) *finished = decoder.finish();
    return events;
}

TEST(SseDecoder, StandardEventsFromPieces) {
    struct Case {
        const char* title;
        std::vector<std::string> pieces;
        std::vector<std::string> events;
    };
    // If CR and LF counted as two line ends, "data: a\r\ndata: b" would hold a blank line and give
    // two events instead of "a\nb". A bare "data" line adds an empty value, hence "\nx". The
    // byte-order mark must go before the field name is read, or "data" would not match; its
    // literal is split in two because "\xBFda" would be read as one hex escape. 0xFF cannot occur
    // in UTF-8, so that whole piece is lost, while its neighbours still give "a" and "b".
    const Case cases[] = {
        {"one event", {"data: Hello\n\n"}, {"Hello"}},
        {"cut only at a complete blank line", {"da", "ta: Hel", "lo\n", "\n"}, {"Hello"}},
        {"data lines joined with a line feed", {"data: a\ndata: b\n\n"}, {"a\nb"}},
        {"one blank after the colon is dropped", {"data:x\n\ndata:  x\n\n"}, {"x", " x"}},
        {"empty data is an event", {"data:\n\ndata: \n\n"}, {"", ""}},
        {"other fields and comments skipped", {"event: message\nid: 7\nretry: 1000\n: note\ndata: y\n\n"}, {"y"}},
        {"field names are case-sensitive", {"Data: y\n\n"}, {}},
        {"no data, no event", {"event: ping\n\n: only a comment\n\n"}, {}},
        {"CRLF line ends", {"data: a\r\n\r\n"}, {"a"}},
        {"CRLF with two data lines", {"data: a\r\ndata: b\r\n\r\n"}, {"a\nb"}},
        {"CR alone ends a line", {"data: a\rdata: b\r\r"}, {"a\nb"}},
        {"CRLF split between pieces", {"data: a\r", "\n\r", "\ndata: b\n\n"}, {"a", "b"}},
        {"a field without a colon", {"data\ndata: x\n\n"}, {"\nx"}},
        {"no end marker", {"data: [DONE]\n\n"}, {"[DONE]"}},
        {"text after the last blank line is no event", {"data: a\n\ndata: b"}, {"a"}},
        {"a byte-order mark opens the stream", {"\xEF\xBB", "\xBF" "data: a\n\n"}, {"a"}},
        {"a character split between pieces", {"data: \xE4\xBD", "\xA0\xE5\xA5\xBD\n\n"}, {"你好"}},
        {"a four-byte character over three pieces", {"data: \xF0", "\x9F\x8E", "\x89!\n\n"}, {"🎉!"}},
        {"a piece that is not UTF-8 is dropped", {"data: a\n\n", "data: \xFF\n\n", "data: b\n\n"}, {"a", "b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.pieces), c.events) << c.title;
}

TEST(SseDecoder, ABodyThatEndsInsideACharacterIsReported) {
    // Starts as the opposite of the expected result, so the check proves that finish() was stored.
    bool finished = true;
    // E4 BD are two bytes of a three-byte character. The event completed earlier is still
    // delivered; the cut shows only in the result of finish().
    EXPECT_EQ(decode({"data: a\n\n", "data: \xE4\xBD"}, &finished), std::vector<std::string>{"a"});
    EXPECT_FALSE(finished);
    decode({"data: a\n\n"}, &finished);
    EXPECT_TRUE(finished);
}

TEST(AiStreamEvent, FourKeysInOrderWithStandardEscapes) {
    EXPECT_EQ(ai_stream_event("chunk", std::string("a\"\\\b\t\n\f\r\x01 你"), std::nullopt, "r1").dump(),
              "{\"eventType\":\"chunk\",\"data\":\"a\\\"\\\\\\b\\t\\n\\f\\r\\u0001 你\",\"error\":null,\"requestId\":\"r1\"}");
    EXPECT_EQ(ai_stream_event("error", std::nullopt, std::string("boom"), "r2").dump(),
              R"({"eventType":"error","data":null,"error":"boom","requestId":"r2"})");
}

TEST(AiMessageRequest, ReadFromObjectOrFourElementsAndLoggedWithoutTheQuestion) {
    // The unknown key "x" is ignored, and the absent reasoningEnabled is accepted and written back
    // as null.
    auto req = read_ai_message_request(Json::parse(R"({"conversationId":"c1","content":"秘密问题","useContext":true,"x":1})"));
    ASSERT_TRUE(req.ok()) << req.error();
    EXPECT_EQ(to_json(*req).dump(), R"({"conversationId":"c1","content":"秘密问题","useContext":true,"reasoningEnabled":null})");
    // The log form gives the question's size in bytes, not characters: four characters of three
    // bytes each make 12.
    const std::string shown = debug_text(*req);
    EXPECT_EQ(shown, "AiMessageRequest { conversation_id: \"c1\", content: <12 bytes>, use_context: true, "
                     "reasoning_enabled: not set }");

    // In the array form the position names the field, so an unset option needs an explicit null;
    // two elements are refused even though the missing ones are optional.
    EXPECT_TRUE(read_ai_message_request(Json::parse(R"(["c","q",null,false])")).ok());
    EXPECT_EQ(read_ai_message_request(Json::parse(R"(["c","q"])")).error(),
              "invalid length 2, expected struct AiMessageRequest with 4 elements");
    EXPECT_EQ(read_ai_message_request(Json::parse(R"({"conversationId":"c"})")).error(), "missing field `content`");
    EXPECT_EQ(read_ai_message_request(Json::parse(R"({"conversationId":"c","content":1})")).error(),
              "invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace veko
