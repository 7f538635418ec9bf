// The chat history's keyword search from the room's texts held in memory, against the search
// statement itself on the same file: the same rows in the same order for every kind of keyword,
// filter and page, also after the room changes under it.

#include <gtest/gtest.h>

#include "command/chat_history_command.h"
#include "repository/im_message_repository.h"
#include "repository/message_text_index.h"
#include "support/message_commands_fixture.h"

namespace veko {
namespace {

namespace repo = repository::im_message_repository;
namespace index = repository::message_text_index;
using testsupport::MessageApp;

// Empty types means no condition on the type, pages count from one, and both time bounds are
// inclusive. The tables below fill the fields by position, so their order matters.
struct Filter {
    std::vector<std::uint8_t> types;
    bool descending = true;
    std::uint64_t page = 1, size = 50;
    std::optional<std::int64_t> start, end;
};

class MessageTextSearch : public ::testing::Test {
protected:
    MessageTextSearch() {
        // Ties on the send time, NULL times, every body shape the search reads differently.
        struct Row {
            const char* id;
            std::optional<std::int64_t> time;
            const char* body;
            int type;
        };
        const Row rows[] = {
            {"1", 1000, R"({"content":"Lunch plan for Friday"})", 1},
            {"2", 1000, R"({"content":"lunch AT noon"})", 1},
            {"3", 2000, R"({"content":"今天午饭吃什么"})", 1},
            {"4", 2000, R"({"content":"午饭"})", 1},
            {"5", 3000, R"({"content":"吃饭了吗 dinner"})", 1},
            {"6", 3000, R"({"fileName":"Report-4999.PDF","fileSize":10,"url":"https://f.example/r.pdf"})", 4},
            {"7", 4000, R"({"height":60,"url":"https://f.example/IMG/7.png","width":80})", 3},
            {"8", 4000, R"({"fileSize":9,"url":"https://f.example/v/clip.mp4"})", 6},
            {"9", 5000, R"({"content":"Äpfel und Birnen"})", 1},
            {"10", 5000, R"({"content":"äpfel only"})", 1},
            {"11", 6000, R"({"content":"say \"hi\" to\nall"})", 1},
            {"12", 6000, R"({"content":1e3})", 1},
            {"13", 7000, R"({"content":{"nested":"Deep Text"}})", 1},
            {"14", 7000, "plain TEXT that is not JSON", 1},
            {"15", std::nullopt, R"({"content":"no time lunch"})", 1},
            {"16", std::nullopt, R"({"content":"50% off_sale"})", 1},
            {"17", 8000, R"({"content":"ПРИВЕТ мир"})", 1},
            {"18", 8000, R"({"content":"caf\u00e9 au lait"})", 1},
        };
        for (const auto& r : rows) m_.insert(r.id, "r1", r.time, r.body, r.type);
        // Both extra rows contain lunch, so a search that lost its room or account condition would
        // return them.
        m_.insert("x1", "r2", 1000, R"({"content":"lunch in another room"})");
        m_.insert("x2", "r1", 1000, R"({"content":"lunch of another account"})", 1, "u2");
        // A NULL body.
        EXPECT_TRUE(m_.db.conn->execute("INSERT INTO im_message (id, uid, room_id, send_time, login_uid, send_status) "
                                           "VALUES ('19', 's', 'r1', 9000, 'u1', 'success')").ok());
    }

    // The statement's condition, as the chat history builds it.
    index::KeywordQuery query(const std::string& keyword, const Filter& f = {}) {
        // The query describes one search twice, as plain fields and as an SQL condition with
        // parameters. Both must say the same, or the comparison of the two searches means nothing.
        // Parameters are added in the order of their question marks.
        index::KeywordQuery q;
        q.login_uid = "u1";
        q.room_id = "r1";
        q.types = f.types;
        q.keyword = keyword;
        q.start_time = f.start;
        q.end_time = f.end;
        q.descending = f.descending;
        // Page 3 with size 1 gives offset 2. Raising page 0 to 1 keeps the unsigned subtraction
        // from wrapping round.
        q.offset = (std::max<std::uint64_t>(f.page, 1) - 1) * f.size;
        q.limit = f.size;
        q.condition = "login_uid = ? AND room_id = ?";
        q.condition_params = {q.login_uid, q.room_id};
        // Types {3, 6} become "AND (message_type = ? OR message_type = ?)". An empty list must add
        // nothing, since empty parentheses are not valid SQL.
        if (!f.types.empty()) {
            q.condition += " AND (";
            for (std::size_t i = 0; i < f.types.size(); ++i) {
                q.condition += i ? " OR message_type = ?" : "message_type = ?";
                q.condition_params.emplace_back(f.types[i]);
            }
            q.condition += ")";
        }
        // The bracket joins four alternatives with OR: three members of the body, matched with the
        // keyword as typed, and the whole lowered body, matched with the lowered keyword. Without
        // the brackets the OR would escape the room and account conditions.
        q.condition += " AND (";
        for (const char* path : {"$.content", "$.fileName", "$.url"}) {
            q.condition += repo::body_member_sql(path) + " LIKE ? OR ";
            q.condition_params.emplace_back("%" + keyword + "%");
        }
        q.condition += "LOWER(body) LIKE ?)";
        q.condition_params.emplace_back("%" + repo::unicode_lower(keyword) + "%");
        // A NULL send_time fails a comparison in SQL, so rows 15 and 16 drop out as soon as either
        // bound is set.
        if (f.start) {
            q.condition += " AND send_time >= ?";
            q.condition_params.emplace_back(*f.start);
        }
        if (f.end) {
            q.condition += " AND send_time <= ?";
            q.condition_params.emplace_back(*f.end);
        }
        return q;
    }

    std::vector<std::string> statement_ids(const index::KeywordQuery& q) {
        // Works on a copy, as the limit and offset are appended for the two last question marks,
        // in that order.
        db::Params params = q.condition_params;
        params.emplace_back(q.limit);
        params.emplace_back(q.offset);
        // The order names send_time alone, so the order of equal times is whatever the statement
        // yields, and the search in memory has to reproduce it.
        auto rows = m_.db.conn->fetch_all("SELECT id FROM im_message WHERE " + q.condition + " ORDER BY send_time " +
                                                 (q.descending ? "DESC" : "ASC") + " LIMIT ? OFFSET ?",
                                             params);
        EXPECT_TRUE(rows.ok());
        std::vector<std::string> ids;
        for (const auto& r : *rows) ids.push_back(*r.template get<std::string>("id"));
        return ids;
    }

    // Returns nullopt when the search leaves the keyword to the statement, which differs from an
    // empty list, meaning it searched and found nothing. An error also ends in nullopt, but has
    // failed the test by then.
    std::optional<std::vector<std::string>> memory_ids(const index::KeywordQuery& q) {
        auto found = index::search(m_.db.conn, q);
        EXPECT_TRUE(found.ok()) << found.error().text;
        if (!found.ok() || !*found) return std::nullopt;
        std::vector<std::string> ids;
        for (const auto& m : **found) ids.push_back(m.id);
        return ids;
    }

    // Every keyword and filter of the table, answered from memory exactly as the statement does.
    void expect_same_answers(const char* when) {
        // Covers changes of case in several scripts, single characters, text as escaped in the
        // stored JSON, key names such as content that match through the whole body, and a phrase
        // that is in no row.
        const char* keywords[] = {
            "lunch", "LUNCH", "Lunch plan", "午", "午饭", "今天午饭", "吃饭了吗 dinner", "report-4999", ".pdf", "img",
            "Äpfel", "äpfel", "ÄPFEL", "привет", "ПРИВЕТ", "say \"hi\"", "\"hi\" to\nall", "\\\"hi", "1000", "1e3",
            "deep text", "nested", "content", "url", "plain text", "not json", "é au", "\\u00e9", "nothing at all", "o",
        };
        // Paging edges are included: page 9 of 50 starts at offset 400, past the last row, and
        // size 0 asks for no rows at all. The last two set both time bounds and then the end
        // alone.
        const Filter filters[] = {
            {}, {{}, false}, {{4}}, {{3, 6}}, {{}, true, 2, 2}, {{}, false, 3, 1}, {{}, true, 9, 50},
            {{}, true, 1, 0}, {{}, true, 1, 50, 2000, 6000}, {{}, false, 1, 50, std::nullopt, 4000},
        };
        for (const char* kw : keywords) {
            for (std::size_t i = 0; i < std::size(filters); ++i) {
                auto q = query(kw, filters[i]);
                auto memory = memory_ids(q);
                // Must stop here on nullopt, because the next line dereferences the answer.
                ASSERT_TRUE(memory.has_value()) << when << ": " << kw << " filter " << i;
                EXPECT_EQ(*memory, statement_ids(q)) << when << ": " << kw << " filter " << i;
            }
        }
    }

    MessageApp m_;
};

TEST_F(MessageTextSearch, AnswersEveryKeywordAsTheStatementDoes) {
    expect_same_answers("first search");
    // The keywords hit what they should at all, so the comparison above is not of empty lists.
    EXPECT_EQ(*memory_ids(query("lunch")), (std::vector<std::string>{"2", "1", "15"}));
    // Rows 3 and 4 share the time 2000, and the one inserted later comes first in descending
    // order.
    EXPECT_EQ(*memory_ids(query("午饭")), (std::vector<std::string>{"4", "3"}));
    // Row 12 stores the number 1e3, so the digits 1000 are nowhere in its body. It is found
    // through the content member's value turned into text.
    EXPECT_EQ(*memory_ids(query("1000")), (std::vector<std::string>{"12"}));
}

TEST_F(MessageTextSearch, WildcardsAndNulsAreLeftToTheStatement) {
    // In LIKE, % and _ are wildcards. A plain search for the bytes could give other rows than the
    // statement, so such keywords must not be answered from memory.
    for (const char* kw : {"50%", "off_sale", "%"}) EXPECT_FALSE(memory_ids(query(kw)).has_value()) << kw;
    // The explicit length keeps the NUL inside the string; without it the keyword would end after
    // "a".
    EXPECT_FALSE(memory_ids(query(std::string("a\0b", 3))).has_value());
}

TEST_F(MessageTextSearch, FollowsTheRoomAfterItsFirstSearch) {
    // This first search runs before the changes, so the checks afterwards cover a room already
    // searched and not merely a first load.
    expect_same_answers("before the changes");
    auto& db = *m_.db.conn;
    // Newer, older and tied messages; an edit and a recall in place; a replacement; deletions,
    // the room's newest one included (its rowid comes back for the next insert).
    m_.insert("20", "r1", 9500, R"({"content":"fresh lunch news"})");
    m_.insert("21", "r1", 500, R"({"content":"an old lunch found late"})");
    m_.insert("22", "r1", 2000, R"({"content":"午饭 again"})");
    ASSERT_TRUE(db.execute("UPDATE im_message SET body = '{\"content\":\"renamed ÄPFEL\"}' WHERE id = '1'").ok());
    ASSERT_TRUE(db.execute("UPDATE im_message SET body = 'recalled', message_type = 10 WHERE id = '3'").ok());
    ASSERT_TRUE(db.execute("INSERT OR REPLACE INTO im_message (id, uid, room_id, send_time, message_type, body, "
                           "login_uid, send_status) VALUES ('2', 's', 'r1', 1000, 1, '{\"content\":\"no more\"}', "
                           "'u1', 'success')").ok());
    ASSERT_TRUE(db.execute("DELETE FROM im_message WHERE id IN ('4', '20')").ok());
    m_.insert("23", "r1", 9600, R"({"content":"lunch after the delete"})");
    ASSERT_TRUE(db.execute("UPDATE im_message SET room_id = 'r2' WHERE id = '5'").ok());
    expect_same_answers("after the changes");
    // Rows 1 and 2 no longer contain lunch and 20 is deleted. That leaves 23 at 9600, 21 at 500
    // and then 15, whose NULL time sorts last in descending order.
    EXPECT_EQ(*memory_ids(query("lunch")), (std::vector<std::string>{"23", "21", "15"}));

    // A transaction rolled back changes nothing that is found.
    {
        auto tx = m_.db.conn->begin();
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE(tx->execute("UPDATE im_message SET body = 'gone' WHERE id = '23'").ok());
        ASSERT_TRUE(tx->rollback().ok());
    }
    EXPECT_EQ(*memory_ids(query("lunch")), (std::vector<std::string>{"23", "21", "15"}));
}

TEST_F(MessageTextSearch, TheChatHistoryCommandAnswersFromMemoryWithItsOwnShape) {
    ChatHistoryQueryParam p;
    p.room_id = "r1";
    // The spaces in front and the ideographic space behind must be trimmed, since no row contains
    // lunch with them around it.
    p.search_keyword = std::string("  lunch\u3000");
    p.pagination = {1, 2};
    auto answer = query_chat_history(m_.app, p);
    ASSERT_TRUE(answer.ok()) << answer.error();
    ASSERT_EQ((*answer)["messages"].size(), 2u);
    EXPECT_EQ((*answer)["messages"][0]["message"]["id"], "2");
    EXPECT_EQ((*answer)["messages"][1]["message"]["id"], "1");
    // Three rows match, 2, 1 and 15, and a page holds two, so one more is left.
    EXPECT_EQ((*answer)["hasMore"], true);
    EXPECT_EQ((*answer)["currentPage"], 1);
}

// The vector search reads 16 or 32 bytes at a time: a needle at every place of every length of
// text, near the block edges included, is found where std::string finds it and nowhere past the end.
TEST(MessageTextFind, FindsWhatStringFindFindsAtEveryPlace) {
    // The needles run from one byte to 41, longer than a 32-byte block; 午饭 is six bytes in UTF-8.
    // None contains the filler x, so the needle matches just where it was placed.
    for (std::string needle : {"a", "ab", "abc", "午饭", "a needle longer than a block of 32 bytes!"}) {
        for (std::size_t size = 0; size <= 100; ++size) {
            // Written as a sum because size minus the needle's length would wrap round for texts
            // shorter than the needle.
            for (std::size_t at = 0; at + needle.size() <= size; ++at) {
                std::string text(size, 'x');
                text.replace(at, needle.size(), needle);
                const char* found = index::find_bytes(text.data(), text.data() + text.size(), needle);
                // A null pointer is turned into npos, so both searches can be compared as plain
                // positions.
                ASSERT_EQ(found ? static_cast<std::size_t>(found - text.data()) : std::string::npos, text.find(needle))
                    << needle << " at " << at << " of " << size;
            }
            // For the needle "a" nothing remains after its last byte is cut, so size 0 also tests
            // an empty range.
            const std::string plain(size, 'x');
            // Only the first bytes of the needle fit before the end: no match.
            std::string cut = plain + needle.substr(0, needle.size() - 1);
            EXPECT_EQ(index::find_bytes(cut.data(), cut.data() + cut.size(), needle), nullptr) << needle << " " << size;
        }
    }
}

}  // namespace
}  // namespace veko
