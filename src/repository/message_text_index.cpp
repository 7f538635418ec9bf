#include "repository/message_text_index.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "log/log.h"
#include "repository/im_message_repository.h"

namespace veko::repository::message_text_index {
namespace {

constexpr const char* kTarget = "veko_app_lib::repository::message_text_index";

namespace message = entity::im_message;

// Rooms kept per database and bytes kept in all: a searched room stays for its next searches,
// the least recently searched go first.
constexpr std::size_t kRoomsKept = 4;
constexpr std::size_t kBytesKept = 160u << 20;
// Entries scanned at a time, so a keyword found on every message stops after the page.
constexpr std::size_t kBlock = 4096;

// ---- substring search ----

#if defined(__x86_64__)
// Candidates where the needle's first and last bytes both match, 32 or 16 positions at a time;
// the library's memmem is several times slower on short needles over a large buffer.

// The first candidate of `mask` (bit i: position p + i) that holds the whole needle.
inline const char* confirmed(const char* p, unsigned mask, std::string_view nd) {
    for (; mask; mask &= mask - 1) {
        const int bit = __builtin_ctz(mask);
        if (std::memcmp(p + bit + 1, nd.data() + 1, nd.size() - 2) == 0) return p + bit;
    }
    return nullptr;
}

inline const char* find_scalar(const char* p, const char* limit, std::string_view nd) {
    for (; p < limit; ++p)
        if (*p == nd[0] && std::memcmp(p, nd.data(), nd.size()) == 0) return p;
    return nullptr;
}

__attribute__((target("avx2"))) const char* find_avx2(const char* p, const char* end, std::string_view nd) {
    const std::size_t n = nd.size();
    const char* limit = end - n + 1;  // last start + 1
    const __m256i first = _mm256_set1_epi8(nd[0]), last = _mm256_set1_epi8(nd[n - 1]);
    for (; p + 32 <= limit; p += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + n - 1));
        const auto mask = static_cast<unsigned>(
            _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
        if (const char* f = confirmed(p, mask, nd)) return f;
    }
    return find_scalar(p, limit, nd);
}

const char* find_sse2(const char* p, const char* end, std::string_view nd) {
    const std::size_t n = nd.size();
    const char* limit = end - n + 1;
    const __m128i first = _mm_set1_epi8(nd[0]), last = _mm_set1_epi8(nd[n - 1]);
    for (; p + 16 <= limit; p += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 1));
        const auto mask =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
        if (const char* f = confirmed(p, mask, nd)) return f;
    }
    return find_scalar(p, limit, nd);
}
#endif

// ---- the texts ----

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// SQLite's LIKE folds ASCII letters only, so the buffer and the needles hold them folded.
void append_folded(std::string& out, std::string_view text) {
    const std::size_t at = out.size();
    out.append(text);
    for (std::size_t i = at; i < out.size(); ++i) out[i] = ascii_lower(out[i]);
}

std::string folded(std::string_view text) {
    std::string out;
    append_folded(out, text);
    return out;
}

bool valid_utf8(std::string_view s) {
    unsigned char high = 0;
    for (char c : s) high |= static_cast<unsigned char>(c);
    if (high < 0x80) return true;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (!len || i + len > s.size()) return false;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// Whether a member the search reads might hold other text than the body shows: a body without
// back-slashes holds every string member's text as it is, so only a member that is not a string
// (a number, an object) needs SQLite's own reading of it.
bool members_need_reading(std::string_view body) {
    if (body.find('\\') != std::string_view::npos) return true;
    for (std::string_view key : {"\"content\"", "\"fileName\"", "\"url\""}) {
        for (std::size_t at = body.find(key); at != std::string_view::npos; at = body.find(key, at + 1)) {
            std::size_t i = at + key.size();
            auto skip_space = [&] {
                while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
            };
            skip_space();
            if (i >= body.size() || body[i] != ':') continue;
            ++i;
            skip_space();
            if (i >= body.size() || body[i] != '"') return true;
        }
    }
    return false;
}

enum Flag : std::uint8_t {
    kDead = 1,
    kHasTime = 2,
    kCheck = 4,    // the statement decides (text or type the buffer cannot judge alone)
    kHasType = 8,
};

struct Entry {
    std::int64_t rowid = 0;
    std::int64_t send_time = 0;
    std::int64_t type = 0;
    std::uint32_t begin = 0;  // in the buffer; the text ends at a NUL
    std::uint8_t flags = 0;
};

bool before(const Entry& a, const Entry& b) {
    const bool ta = a.flags & kHasTime, tb = b.flags & kHasTime;
    if (ta != tb) return !ta;  // NULL first, as the index orders them
    if (ta && a.send_time != b.send_time) return a.send_time < b.send_time;
    return a.rowid < b.rowid;
}

// One row read for the buffer: its place, and its text appended to `texts`.
struct NewRow {
    Entry entry;
    std::string text;
};

constexpr const char* kRowColumns = "rowid, send_time, message_type, body";
constexpr const char* kMembersSql =
    "SELECT CASE WHEN json_valid(body) THEN JSON_EXTRACT(body, '$.content') END, "
    "CASE WHEN json_valid(body) THEN JSON_EXTRACT(body, '$.fileName') END, "
    "CASE WHEN json_valid(body) THEN JSON_EXTRACT(body, '$.url') END FROM im_message WHERE rowid = ?";

// Reads a row of kRowColumns, its text appended to `text`; false when its send time cannot be
// ordered as the index does.
db::DbResult<bool> read_row(db::Executor& db, const db::RowView& row, Entry& entry, std::string& text) {
    struct {
        Entry& entry;
        std::string& text;
    } out{entry, text};
    out.entry = Entry{};
    out.entry.rowid = row.integer(0);
    switch (row.storage(1)) {
        case 0: break;
        case 1:
            out.entry.send_time = row.integer(1);
            out.entry.flags |= kHasTime;
            break;
        default: return false;
    }
    switch (row.storage(2)) {
        case 0: break;
        case 1:
            out.entry.type = row.integer(2);
            out.entry.flags |= kHasType;
            break;
        default: out.entry.flags |= kCheck;
    }
    const int body_storage = row.storage(3);
    if (body_storage == 0) return true;
    if (body_storage == 4) out.entry.flags |= kCheck;
    const std::string_view body = row.text(3);
    // LIKE reads text up to its first NUL.
    const std::string_view seen = body.substr(0, std::min(body.size(), std::strlen(body.data())));
    if (seen.size() != body.size() || !valid_utf8(seen)) out.entry.flags |= kCheck;
    append_folded(out.text, seen);
    if (!members_need_reading(body)) return true;
    std::optional<DbError> failed;
    auto read = db.for_each_row(kMembersSql, {out.entry.rowid}, [&](const db::RowView& members) -> db::DbResult<void> {
        for (std::size_t i = 0; i < 3; ++i) {
            if (members.storage(i) == 0) continue;
            std::string_view text = members.text(i);
            text = text.substr(0, std::min(text.size(), std::strlen(text.data())));
            if (!valid_utf8(text)) out.entry.flags |= kCheck;
            out.text.push_back('\0');
            append_folded(out.text, text);
        }
        return {};
    });
    if (!read) return unexpected(std::move(read).error());
    return true;
}

struct RoomTexts {
    std::string login_uid, room_id;
    std::vector<Entry> entries;  // in the index's order; the buffer holds their texts in the same order
    std::string texts;
    std::vector<std::pair<std::int64_t, std::uint32_t>> by_rowid;  // sorted
    std::size_t live = 0;
    std::int64_t max_rowid = 0;

    std::size_t bytes() const {
        return texts.capacity() + entries.capacity() * sizeof(Entry) + by_rowid.capacity() * sizeof(by_rowid[0]);
    }

    // The live entry of the rowid (an updated row's dead entries stay listed until a new layout).
    std::optional<std::uint32_t> position(std::int64_t rowid) const {
        auto it = std::lower_bound(by_rowid.begin(), by_rowid.end(), std::make_pair(rowid, std::uint32_t{0}));
        for (; it != by_rowid.end() && it->first == rowid; ++it)
            if (!(entries[it->second].flags & kDead)) return it->second;
        return std::nullopt;
    }

    void kill(std::int64_t rowid) {
        auto at = position(rowid);
        if (!at) return;
        entries[*at].flags |= kDead;
        --live;
    }

    // Adds rows; appended when they all follow the last entry, otherwise everything is laid out
    // again in order (rare: an old message stored late, or an update).
    bool add(std::vector<NewRow>&& rows) {
        if (rows.empty()) return true;
        auto order = [](const NewRow& a, const NewRow& b) { return before(a.entry, b.entry); };
        if (!std::is_sorted(rows.begin(), rows.end(), order)) std::sort(rows.begin(), rows.end(), order);
        const bool in_order = entries.empty() || before(entries.back(), rows.front().entry);
        if (in_order) {
            const bool rowids_in_order = by_rowid.empty() || std::all_of(rows.begin(), rows.end(), [&](const NewRow& r) {
                return r.entry.rowid > by_rowid.back().first;
            });
            for (auto& r : rows) {
                if (!place(r)) return false;
                by_rowid.emplace_back(r.entry.rowid, static_cast<std::uint32_t>(entries.size() - 1));
            }
            if (!rowids_in_order) std::sort(by_rowid.begin(), by_rowid.end());
            return true;
        }
        std::vector<Entry> old = std::move(entries);
        std::string old_texts = std::move(texts);
        entries = {};
        texts = {};
        by_rowid.clear();
        live = 0;
        entries.reserve(old.size() + rows.size());
        texts.reserve(old_texts.size() + rows.size() * 64);
        std::size_t k = 0;
        for (const Entry& e : old) {
            if (e.flags & kDead) continue;
            while (k < rows.size() && before(rows[k].entry, e))
                if (!place(rows[k++])) return false;
            // A row's text may hold NULs between its parts: it runs up to the next entry's start.
            const std::size_t end = next_begin(old, old_texts, static_cast<std::size_t>(&e - old.data()));
            NewRow moved{e, std::string(old_texts.data() + e.begin, end - e.begin - 1)};
            if (!place(moved)) return false;
        }
        while (k < rows.size())
            if (!place(rows[k++])) return false;
        by_rowid.reserve(entries.size());
        for (std::uint32_t i = 0; i < entries.size(); ++i) by_rowid.emplace_back(entries[i].rowid, i);
        std::sort(by_rowid.begin(), by_rowid.end());
        return true;
    }

    static std::size_t next_begin(const std::vector<Entry>& list, const std::string& buffer, std::size_t i) {
        return i + 1 < list.size() ? list[i + 1].begin : buffer.size();
    }
    std::size_t text_end(std::size_t i) const { return next_begin(entries, texts, i) - 1; }

private:
    bool place(NewRow& r) {
        if (texts.size() + r.text.size() + 1 > UINT32_MAX) return false;
        r.entry.begin = static_cast<std::uint32_t>(texts.size());
        r.entry.flags &= static_cast<std::uint8_t>(~kDead);
        texts.append(r.text);
        texts.push_back('\0');
        entries.push_back(r.entry);
        ++live;
        return true;
    }
};

struct PoolTexts {
    std::weak_ptr<db::Pool> pool;
    std::shared_ptr<db::RowChanges> changes;
    std::list<std::unique_ptr<RoomTexts>> rooms;  // most recently searched first
    std::mutex mutex;
};

// Never destroyed: a read-ahead task may still run on a worker while the process exits.
struct Registry {
    std::mutex mutex;
    std::vector<std::shared_ptr<PoolTexts>> pools;
};
Registry& the_registry() {
    static Registry* registry = new Registry;
    return *registry;
}

std::shared_ptr<PoolTexts> texts_of(const db::Connection& pool) {
    Registry& registry = the_registry();
    std::lock_guard lock(registry.mutex);
    std::erase_if(registry.pools, [](const auto& p) { return p->pool.expired(); });
    for (auto& p : registry.pools)
        if (p->pool.lock() == pool) return p;
    auto created = std::make_shared<PoolTexts>();
    created->pool = pool;
    created->changes = pool->watch_changes("im_message");
    registry.pools.push_back(created);
    return created;
}

void trim_to_budget() {
    Registry& registry = the_registry();
    std::lock_guard lock(registry.mutex);
    std::size_t total = 0;
    for (auto& p : registry.pools) {
        std::lock_guard room_lock(p->mutex);
        while (p->rooms.size() > kRoomsKept) p->rooms.pop_back();
        for (auto it = p->rooms.begin(); it != p->rooms.end();) {
            total += (*it)->bytes();
            // The room just searched always stays.
            if (total > kBytesKept && it != p->rooms.begin()) it = p->rooms.erase(it);
            else ++it;
        }
    }
}

db::DbResult<bool> prerequisites(db::Executor& db) {
    // The order of the search's statement is the send-time index's; the kept counts find rows
    // that a replacement removed unseen.
    auto found = db.fetch_one(
        "SELECT COUNT(*) AS n FROM sqlite_master WHERE (type = 'index' AND name = 'idx_im_message_room_send_time') "
        "OR (type = 'table' AND name = 'im_message_room_count')");
    if (!found) return unexpected(std::move(found).error());
    auto n = found->get_i64("n");
    if (!n) return unexpected(std::move(n).error());
    return *n == 2;
}

// Rows read by a statement of kRowColumns; false when one cannot be placed.
db::DbResult<bool> read_rows(db::Executor& db, const std::string& sql, const db::Params& params, std::vector<NewRow>& out) {
    bool placeable = true;
    NewRow row;
    auto read = db.for_each_row(sql, params, [&](const db::RowView& r) -> db::DbResult<void> {
        row.text.clear();
        auto ok = read_row(db, r, row.entry, row.text);
        if (!ok) return unexpected(std::move(ok).error());
        if (!*ok) {
            placeable = false;
            return unexpected(DbError{"", 0, {}});
        }
        out.push_back(std::move(row));
        return {};
    });
    if (!placeable) return false;
    if (!read) return unexpected(std::move(read).error());
    return true;
}

// The highest rowid in the table: the rows above it at the next refresh are the ones inserted since
// (when the highest rows are deleted, their rowids can come back, so the mark moves down too).
db::DbResult<std::int64_t> table_top(db::Executor& db) {
    auto row = db.fetch_one("SELECT COALESCE(MAX(rowid), 0) AS top FROM im_message");
    if (!row) return unexpected(std::move(row).error());
    return row->get_i64("top");
}

db::DbResult<std::unique_ptr<RoomTexts>> build(db::Executor& db, const std::string& login_uid, const std::string& room_id) {
    auto room = std::make_unique<RoomTexts>();
    room->login_uid = login_uid;
    room->room_id = room_id;
    auto top = table_top(db);
    if (!top) return unexpected(std::move(top).error());
    // The index gives the rows in the buffer's order: each goes straight to its place.
    bool placeable = true;
    Entry entry;
    auto read = db.for_each_row(
        fmt::format("SELECT {} FROM im_message WHERE login_uid = ? AND room_id = ? ORDER BY send_time, rowid", kRowColumns),
        {login_uid, room_id}, [&](const db::RowView& r) -> db::DbResult<void> {
            const std::size_t begin = room->texts.size();
            auto ok = read_row(db, r, entry, room->texts);
            if (!ok) return unexpected(std::move(ok).error());
            if (!*ok || room->texts.size() >= UINT32_MAX || (!room->entries.empty() && !before(room->entries.back(), entry))) {
                placeable = false;
                return unexpected(DbError{"", 0, {}});
            }
            room->texts.push_back('\0');
            entry.begin = static_cast<std::uint32_t>(begin);
            room->entries.push_back(entry);
            return {};
        });
    if (!placeable) return std::unique_ptr<RoomTexts>{};
    if (!read) return unexpected(std::move(read).error());
    room->live = room->entries.size();
    room->by_rowid.reserve(room->entries.size());
    for (std::uint32_t i = 0; i < room->entries.size(); ++i) room->by_rowid.emplace_back(room->entries[i].rowid, i);
    std::sort(room->by_rowid.begin(), room->by_rowid.end());
    room->texts.shrink_to_fit();
    room->entries.shrink_to_fit();
    room->max_rowid = *top;
    return room;
}

db::DbResult<std::int64_t> kept_count(db::Executor& db, const RoomTexts& room) {
    auto row = db.fetch_optional("SELECT message_count FROM im_message_room_count WHERE login_uid = ? AND room_id = ?",
                                 {room.login_uid, room.room_id});
    if (!row) return unexpected(std::move(row).error());
    if (!*row) return std::int64_t{0};
    return (*row)->get_i64("message_count");
}

// Brings the room up to the database; false when it cannot be kept in step and must go.
db::DbResult<bool> refresh(db::Executor& db, RoomTexts& room, const std::vector<std::int64_t>& changed) {
    auto top = table_top(db);
    if (!top) return unexpected(std::move(top).error());
    std::vector<NewRow> rows;
    const std::string one_row =
        fmt::format("SELECT {} FROM im_message WHERE rowid = ? AND login_uid = ? AND room_id = ?", kRowColumns);
    for (std::int64_t rowid : changed) {
        if (rowid > room.max_rowid) continue;  // read below with the inserted rows
        room.kill(rowid);
        auto read = read_rows(db, one_row, {rowid, room.login_uid, room.room_id}, rows);
        if (!read) return unexpected(std::move(read).error());
        if (!*read) return false;
    }
    // NOT INDEXED: the rows after the last one read, found by rowid, whichever room they are in.
    auto read = read_rows(
        db,
        fmt::format("SELECT {} FROM im_message NOT INDEXED WHERE rowid > ? AND login_uid = ? AND room_id = ?", kRowColumns),
        {room.max_rowid, room.login_uid, room.room_id}, rows);
    if (!read) return unexpected(std::move(read).error());
    if (!*read || !room.add(std::move(rows))) return false;
    room.max_rowid = *top;

    auto count = kept_count(db, room);
    if (!count) return unexpected(std::move(count).error());
    if (static_cast<std::int64_t>(room.live) == *count) return true;
    // Rows a replacement removed: what is still there, from the room's index.
    std::vector<std::int64_t> present;
    auto listed = db.for_each_row("SELECT rowid FROM im_message WHERE login_uid = ? AND room_id = ?",
                                  {room.login_uid, room.room_id}, [&](const db::RowView& r) -> db::DbResult<void> {
                                      present.push_back(r.integer(0));
                                      return {};
                                  });
    if (!listed) return unexpected(std::move(listed).error());
    std::sort(present.begin(), present.end());
    for (const auto& [rowid, at] : room.by_rowid)
        if (!(room.entries[at].flags & kDead) && !std::binary_search(present.begin(), present.end(), rowid))
            room.kill(rowid);
    return static_cast<std::int64_t>(room.live) == *count;
}

// The keyword's needles and whether a text that holds one is a match without asking SQLite:
// the statement looks for the keyword itself in the members and for its lower case in the body,
// which differ only for letters outside ASCII that have a lower case.
struct Needles {
    std::string as_given, lowered;
    bool exact;
};

std::optional<Needles> needles_for(std::string_view keyword) {
    // LIKE's wildcards, NULs and text that is not UTF-8 are left to the statement.
    if (keyword.find_first_of(std::string_view("%_\0", 3)) != std::string_view::npos || !valid_utf8(keyword) ||
        keyword.size() > 4096)
        return std::nullopt;
    Needles n{folded(keyword), folded(im_message_repository::unicode_lower(keyword)), false};
    n.exact = n.as_given == n.lowered;
    return n;
}

struct Search {
    db::Executor& db;
    const RoomTexts& room;
    const KeywordQuery& q;
    const Needles& needles;
    std::string check_sql;

    db::DbResult<bool> statement_accepts(std::int64_t rowid) {
        db::Params params{rowid};
        params.insert(params.end(), q.condition_params.begin(), q.condition_params.end());
        auto row = db.fetch_optional(check_sql, params);
        if (!row) return unexpected(std::move(row).error());
        return row->has_value();
    }

    bool type_matches(const Entry& e) const {
        if (q.types.empty()) return true;
        if (!(e.flags & kHasType)) return false;
        return std::any_of(q.types.begin(), q.types.end(), [&](std::uint8_t t) { return e.type == t; });
    }

    // The entries of [a, b) whose text holds a needle, in order.
    void hits_in(std::size_t a, std::size_t b, std::vector<std::uint32_t>& out) const {
        out.clear();
        const char* base = room.texts.data();
        auto scan = [&](const std::string& needle) {
            const char* p = base + room.entries[a].begin;
            const char* end = base + room.text_end(b - 1);
            std::size_t from = a;
            while (p < end) {
                const char* f = find_bytes(p, end, needle);
                if (!f) break;
                const auto offset = static_cast<std::uint32_t>(f - base);
                auto it = std::upper_bound(room.entries.begin() + static_cast<std::ptrdiff_t>(from),
                                           room.entries.begin() + static_cast<std::ptrdiff_t>(b), offset,
                                           [](std::uint32_t o, const Entry& e) { return o < e.begin; });
                const auto i = static_cast<std::size_t>(it - room.entries.begin()) - 1;
                out.push_back(static_cast<std::uint32_t>(i));
                from = i + 1;
                p = base + room.text_end(i) + 1;
            }
        };
        scan(needles.as_given);
        if (!needles.exact) {
            const std::size_t first = out.size();
            scan(needles.lowered);
            std::inplace_merge(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
            out.erase(std::unique(out.begin(), out.end()), out.end());
        }
    }

    db::DbResult<std::vector<std::int64_t>> page() {
        std::vector<std::int64_t> found;
        if (q.limit == 0) return found;
        const auto& entries = room.entries;
        // The send-time range: NULL times fall outside any bound.
        std::size_t lo = 0, hi = entries.size();
        if (q.start_time || q.end_time) {
            lo = static_cast<std::size_t>(std::partition_point(entries.begin(), entries.end(), [&](const Entry& e) {
                                              return !(e.flags & kHasTime) || (q.start_time && e.send_time < *q.start_time);
                                          }) -
                                          entries.begin());
            if (q.end_time)
                hi = static_cast<std::size_t>(
                    std::partition_point(entries.begin() + static_cast<std::ptrdiff_t>(lo), entries.end(),
                                         [&](const Entry& e) { return e.send_time <= *q.end_time; }) -
                    entries.begin());
        }
        std::uint64_t skipped = 0;
        std::vector<std::uint32_t> hits;
        for (std::size_t done = 0; lo + done < hi && found.size() < q.limit;) {
            const std::size_t n = std::min(kBlock, hi - lo - done);
            const std::size_t a = q.descending ? hi - done - n : lo + done;
            done += n;
            hits_in(a, a + n, hits);
            if (q.descending) std::reverse(hits.begin(), hits.end());
            for (std::uint32_t i : hits) {
                const Entry& e = entries[i];
                if (e.flags & kDead) continue;
                if (!(e.flags & kCheck) && !type_matches(e)) continue;
                if ((e.flags & kCheck) || !needles.exact) {
                    auto accepted = statement_accepts(e.rowid);
                    if (!accepted) return unexpected(std::move(accepted).error());
                    if (!*accepted) continue;
                }
                if (skipped < q.offset) {
                    ++skipped;
                    continue;
                }
                found.push_back(e.rowid);
                if (found.size() >= q.limit) break;
            }
        }
        return found;
    }
};

}  // namespace

const char* find_bytes(const char* begin, const char* end, std::string_view needle) {
    if (needle.empty()) return begin;
    if (end - begin < static_cast<std::ptrdiff_t>(needle.size())) return nullptr;
    if (needle.size() == 1) return static_cast<const char*>(std::memchr(begin, needle[0], static_cast<std::size_t>(end - begin)));
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? find_avx2(begin, end, needle) : find_sse2(begin, end, needle);
#else
    return static_cast<const char*>(memmem(begin, static_cast<std::size_t>(end - begin), needle.data(), needle.size()));
#endif
}

namespace {

// The room brought up to the database in `tx` (read in when not held yet), first in the list; null
// when it cannot be held. Every kept room learns of the changes now: they are taken once for all.
db::DbResult<RoomTexts*> prepare(PoolTexts& shared, db::Executor& tx, const db::RowChanges::Taken& changed,
                                 const std::string& login_uid, const std::string& room_id) {
    auto usable = prerequisites(tx);
    if (!usable) return unexpected(std::move(usable).error());
    if (!*usable) {
        shared.rooms.clear();
        return nullptr;
    }
    auto room_it = shared.rooms.end();
    for (auto it = shared.rooms.begin(); it != shared.rooms.end();) {
        auto kept = refresh(tx, **it, changed.rowids);
        if (!kept) return unexpected(std::move(kept).error());
        if (!*kept) {
            it = shared.rooms.erase(it);
            continue;
        }
        if ((*it)->login_uid == login_uid && (*it)->room_id == room_id) room_it = it;
        ++it;
    }
    if (room_it != shared.rooms.end()) {
        shared.rooms.splice(shared.rooms.begin(), shared.rooms, room_it);
        return shared.rooms.front().get();
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto built = build(tx, login_uid, room_id);
    if (!built) return unexpected(std::move(built).error());
    if (!*built) return nullptr;
    auto count = kept_count(tx, **built);
    if (!count) return unexpected(std::move(count).error());
    if (static_cast<std::int64_t>((*built)->live) != *count) return nullptr;
    VK_DEBUG(kTarget, "room {} held in memory: {} messages, {} bytes, {} ms", room_id, (*built)->live, (*built)->bytes(),
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    shared.rooms.push_front(std::move(*built));
    return shared.rooms.front().get();
}

// Runs `use` on the prepared room inside one read transaction, holding the database's rooms.
template <typename T, typename F>
db::DbResult<std::optional<T>> with_room(const db::Connection& pool, const std::string& login_uid,
                                         const std::string& room_id, F&& use) {
    auto shared = texts_of(pool);
    std::unique_lock lock(shared->mutex);
    // Taken before the read begins: a change committed later is read again next time.
    auto changed = shared->changes->take();
    if (changed.overflowed) shared->rooms.clear();
    // A failure from here on loses the changes just taken, so the kept rooms go with them.
    auto fail = [&](DbError e) -> db::DbResult<std::optional<T>> {
        shared->rooms.clear();
        return unexpected(std::move(e));
    };
    auto lease = pool->acquire();
    if (!lease) return fail(std::move(lease).error());
    auto tx = db::PooledConnection::begin(std::move(*lease), db::TransactionMode::Deferred);
    if (!tx) return fail(std::move(tx).error());
    auto room = prepare(*shared, *tx, changed, login_uid, room_id);
    if (!room) return fail(std::move(room).error());
    if (!*room) return std::optional<T>{};
    auto answer = use(*tx, **room);
    if (!answer) return fail(std::move(answer).error());
    (void)tx->commit();
    lock.unlock();
    trim_to_budget();
    return std::move(*answer);
}

}  // namespace

db::DbResult<std::optional<std::vector<message::Model>>> search(const db::Connection& pool, const KeywordQuery& q) {
    using Rows = std::vector<message::Model>;
    auto needles = needles_for(q.keyword);
    if (!needles) return std::optional<Rows>{};
    return with_room<Rows>(pool, q.login_uid, q.room_id,
                           [&](db::Executor& tx, const RoomTexts& room) -> db::DbResult<std::optional<Rows>> {
                               Search search{tx, room, q, *needles,
                                             "SELECT 1 FROM im_message WHERE rowid = ? AND (" + q.condition + ")"};
                               auto rowids = search.page();
                               if (!rowids) return unexpected(std::move(rowids).error());
                               Rows rows;
                               rows.reserve(rowids->size());
                               for (std::int64_t rowid : *rowids) {
                                   auto row = entity::find_one<message::Entity>(tx, "WHERE rowid = ?", {rowid});
                                   if (!row) return unexpected(std::move(row).error());
                                   if (!*row) return std::optional<Rows>{};
                                   rows.push_back(std::move(**row));
                               }
                               return std::optional<Rows>(std::move(rows));
                           });
}

db::DbResult<bool> hold_room(const db::Connection& pool, const std::string& login_uid, const std::string& room_id) {
    auto held = with_room<bool>(pool, login_uid, room_id, [](db::Executor&, const RoomTexts&) -> db::DbResult<std::optional<bool>> {
        return std::optional<bool>(true);
    });
    if (!held) return unexpected(std::move(held).error());
    return held->has_value();
}

}  // namespace veko::repository::message_text_index
