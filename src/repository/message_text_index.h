#pragma once
// The chat history's keyword search over a room held in memory: each message's body (and the
// body members the search reads, where they are not plain parts of it) as lower-case text in one
// contiguous buffer, in the order of the room's send-time index, scanned with a vector substring
// search. It answers exactly what the search statement answers, in the same order and pages; a
// question it cannot answer the same way gets no answer, and the caller runs the statement.
//
// The buffer follows the database: rows inserted since are read by rowid, rows updated or deleted
// come from the pool's change feed, and a count that disagrees with the room's kept message count
// (rows an INSERT OR REPLACE removed) makes it check the room's rowids again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/db.h"
#include "entity/im_message.h"

namespace veko::repository::message_text_index {

struct KeywordQuery {
    std::string login_uid;
    std::string room_id;
    std::vector<std::uint8_t> types;  // any of these message types; empty: all
    std::string keyword;              // trimmed, not empty
    std::optional<std::int64_t> start_time, end_time;
    bool descending = true;
    std::uint64_t offset = 0;
    std::uint64_t limit = 0;
    // The statement's own condition and parameters (after "WHERE"), which a row the buffer cannot
    // judge alone is checked against.
    std::string condition;
    db::Params condition_params;
};

// The page's rows in order, or none when the buffer cannot answer this query.
db::DbResult<std::optional<std::vector<entity::im_message::Model>>> search(const db::Connection& pool,
                                                                           const KeywordQuery& query);

// Reads the room into memory (or brings it up to date) ahead of a search; false when it cannot
// be held. Meant for the background, when the room's history is opened.
db::DbResult<bool> hold_room(const db::Connection& pool, const std::string& login_uid, const std::string& room_id);

// First occurrence of `needle` (not empty) in [begin, end), or nullptr.
const char* find_bytes(const char* begin, const char* end, std::string_view needle);

}  // namespace veko::repository::message_text_index
