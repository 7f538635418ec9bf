/*
 * Fills a state file with a fixed cast of accounts, rooms and pseudo-random messages, and on
 * request adds bulk messages for load tests. Both loaders do their work in one write transaction
 * and record it in the meta table within that transaction, so a failed run leaves neither data nor
 * marker and can be repeated. Message bodies come from make_body(), driven by seeded generators,
 * so the order in which random numbers are drawn is part of the result: an extra draw changes
 * everything generated after it.
 */
#include "store/demo_data.h"

#include "store/assistant_schema.h"
#include "store/conversations.h"
#include "store/messages.h"
#include "store/sql.h"
#include "store/users.h"
#include "util/crypto.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <random>
#include <thread>

namespace veko::devserver::store {
namespace {

using Json = nlohmann::json;

// Where the demo media would be served from: the object storage of the local demo setup.
constexpr const char* kMediaBase = "http://127.0.0.1:18760/oss/demo";

// Durations are in milliseconds, the unit of now_ms and the stored send times.
constexpr std::int64_t kMinute = 60 * 1000;
constexpr std::int64_t kDay = 24 * 60 * kMinute;

// A room to create and the number of messages to generate for it. A private room needs two
// members, since the loader passes members[0] and members[1] to add_friendship().
struct DemoRoom {
    std::int64_t id;
    int type;
    std::string name;
    std::vector<std::string> members;  // the first one owns a group room
    // Must be above zero: the loader divides by it to get the room's average gap.
    int messages;
};

// Built once on first use, so references into it stay valid for the life of the program. The order
// of rooms and members decides which random numbers they receive.
const std::vector<DemoRoom>& demo_rooms() {
    static const std::vector<DemoRoom> rooms = {
        {20001, kPrivateRoom, "", {"10001", "10002"}, 60},
        {20002, kPrivateRoom, "", {"10001", "10003"}, 45},
        {20003, kPrivateRoom, "", {"10002", "10003"}, 30},
        {20004, kPrivateRoom, "", {"10001", "10004"}, 25},
        {20005, kPrivateRoom, "", {"10003", "10005"}, 20},
        {30001, kGroupRoom, "Veko 开发组", {"10001", "10002", "10003", "10004"}, 120},
        {30002, kGroupRoom, "周末徒步群", {"10002", "10003", "10005"}, 60},
    };
    return rooms;
}

// The length is spelled out, so it has to follow the list: with fewer than 40 phrases the
// remaining entries would be null pointers that make_body() could pick.
const std::array<const char*, 40> kPhrases = {
    "早上好！今天的站会改到十点半。",
    "收到，我这边没问题。",
    "Can you review my pull request when you have a minute?",
    "登录页的新设计稿我放到共享目录了，大家看看。",
    "Sure, I'll take a look after lunch.",
    "服务器这周五晚上要维护，记得提前保存。",
    "哈哈，这个太好笑了 😂",
    "Did the nightly build pass?",
    "还没，单元测试挂了两个，我在查。",
    "Found it: a race in the download guard. Fixing now.",
    "周末一起去爬山吗？天气预报说是晴天。",
    "好啊！几点出发？",
    "八点地铁站集合，记得带水和防晒。",
    "I pushed the fix, CI is green again.",
    "辛苦了 👍",
    "Meeting notes: 1) release on Thursday 2) freeze strings tomorrow 3) demo on Friday.",
    "翻译文件我今晚补齐。",
    "Let's keep the old endpoint until the clients are updated.",
    "这个 bug 只在 Wayland 下出现吗？",
    "对，X11 下一切正常。",
    "Lunch? The noodle place downstairs opened again.",
    "走起，十二点楼下见。",
    "Please don't forget to update the changelog.",
    "已更新，顺便把版本号也改了。",
    "新同事下周一入职，大家多帮帮忙。",
    "Welcome aboard! 🎉",
    "数据库迁移脚本跑完了，耗时 42 秒。",
    "That's faster than last time, nice.",
    "晚上有空吗？想跟你对一下需求。",
    "八点以后都可以，打电话吧。",
    "The screenshots in the issue are from the old build, ignore them.",
    "明白，我重新截一份。",
    "周报记得周五下班前交。",
    "Is anyone else seeing timeouts on the staging server?",
    "我这边也是，刚重启了一下，现在好了。",
    "Thanks! Everything works now.",
    "路上注意安全，到了说一声。",
    "到了，一切顺利。",
    "Happy Friday everyone!",
    "下周见～",
};

struct MediaImage {
    const char* file;
    int width;
    int height;
    std::int64_t size;
};
const std::array<MediaImage, 6> kImages = {{
    {"images/whiteboard.jpg", 1600, 1200, 384221},
    {"images/mountain-view.jpg", 2048, 1365, 812004},
    {"images/login-mockup.png", 1280, 800, 204817},
    {"images/team-lunch.jpg", 1440, 1080, 451390},
    {"images/chart.png", 960, 640, 58230},
    {"images/cat.webp", 800, 800, 96512},
}};

struct MediaFile {
    const char* name;
    const char* mime;
    std::int64_t size;
};
const std::array<MediaFile, 6> kFiles = {{
    {"需求说明 v3.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", 245760},
    {"release-notes.pdf", "application/pdf", 1048576},
    {"徒步路线.gpx", "application/gpx+xml", 18230},
    {"budget-2024.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", 73216},
    {"screenshots.zip", "application/zip", 5242880},
    {"会议纪要.txt", "text/plain", 2048},
}};

// A message body of a kind chosen by `roll` (0..99): mostly text, some images and files.
std::pair<int, std::string> make_body(std::mt19937& rng, int roll) {
    // Rolls 0 to 11 give an image, 12 to 17 a file and the rest text, or 12, 6 and 82 percent. A
    // roll of 15 fails this test, passes the next one and becomes a file.
    if (roll < 12) {
        const auto& image = kImages[rng() % kImages.size()];
        Json body = {{"url", std::string(kMediaBase) + "/" + image.file},
                     {"width", image.width},
                     {"height", image.height},
                     {"size", image.size}};
        return {msg_type::kImage, body.dump()};
    }
    if (roll < 18) {
        const auto& file = kFiles[rng() % kFiles.size()];
        // The random path segment (0 to 99999) lets the same file appear under different URLs. It
        // makes a file body cost two draws where an image or text costs one.
        Json body = {{"url", std::string(kMediaBase) + "/files/" + std::to_string(rng() % 100000) + "/" + file.name},
                     {"fileName", file.name},
                     {"size", file.size},
                     {"mimeType", file.mime}};
        return {msg_type::kFile, body.dump()};
    }
    Json body = {{"content", kPhrases[rng() % kPhrases.size()]}};
    return {msg_type::kText, body.dump()};
}

// Tells whether the key exists and copies its value out; `value` keeps its old content when the
// key is missing. For "demo_loaded" only the presence counts, for "generated_messages" the value
// is read as well.
bool meta_flag(SQLite::Database& db, const char* key, std::string& value) {
    SQLite::Statement q(db, "SELECT value FROM meta WHERE key = ?");
    q.bind(1, key);
    if (!q.executeStep()) return false;
    value = q.getColumn(0).getString();
    return true;
}

void set_meta(SQLite::Database& db, const char* key, const std::string& value) {
    execute(db, "INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value", key,
            value);
}

}  // namespace

// The first account has a special part: top_up_generated_messages() adds only to rooms it belongs
// to. The uids here must match the member lists in demo_rooms().
const std::vector<DemoAccount>& demo_accounts() {
    static const std::vector<DemoAccount> accounts = {
        {"10001", "alice", "Alice@123", "王小丽"},
        {"10002", "bob", "Bob@123", "李博文"},
        {"10003", "carol", "Carol@123", "陈佳琪"},
        {"10004", "dave", "Dave@123", "赵大伟"},
        {"10005", "erin", "Erin@123", "刘怡然"},
    };
    return accounts;
}

bool load_demo_data(Database& db, std::int64_t now_ms) {
    bool loaded = false;
    // A cheap look before the slow hashing. It doesn't settle the matter, since another caller may
    // load the data before the write below starts, so the flag is checked again there.
    db.read([&](SQLite::Database& c) {
        std::string value;
        loaded = meta_flag(c, "demo_loaded", value);
    });
    if (loaded) return false;

    // Password hashing is deliberately slow; hash the accounts side by side.
    const auto& accounts = demo_accounts();
    // Sized before the threads start: each one writes only its own element, so no lock is needed
    // and the vector never reallocates under them.
    std::vector<std::string> hashes(accounts.size());
    {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < accounts.size(); ++i) {
            // `i` is captured by value because the loop changes it while threads run; the
            // references stay valid because the threads are joined in this block.
            threads.emplace_back([&, i] { hashes[i] = crypto::hash_password(accounts[i].password); });
        }
        for (auto& t : threads) t.join();
    }

    db.write([&](SQLite::Database& c) {
        std::string value;
        if (meta_flag(c, "demo_loaded", value)) return;
        const std::int64_t start = now_ms - 14 * kDay;
        for (std::size_t i = 0; i < accounts.size(); ++i) {
            User user;
            user.uid = accounts[i].uid;
            user.account = accounts[i].account;
            user.name = accounts[i].name;
            user.avatar = std::string(kMediaBase) + "/avatars/" + accounts[i].account + ".png";
            user.email = accounts[i].account + "@example.com";
            user.sex = i % 2 == 0 ? 2 : 1;
            user.resume = "Veko 演示账号";
            user.password_hash = hashes[i];
            insert_user(c, user, start);
        }

        for (const auto& room : demo_rooms()) {
            if (room.type == kPrivateRoom) {
                add_friendship(c, room.members[0], room.members[1], room.id, start);
            } else {
                insert_room(c, room.id, room.type, room.name, std::string(kMediaBase) + "/avatars/group-" +
                                                                std::to_string(room.id) + ".png",
                            room.members.front(), start);
                for (std::size_t m = 0; m < room.members.size(); ++m) {
                    // Role 1 is the owner and 3 a plain member, so the first name in the list owns
                    // the group.
                    add_room_member(c, room.id, room.members[m], m == 0 ? 1 : 3, start);
                }
            }
        }
        load_demo_feed(c, now_ms);

        // Each room's conversation happens in bursts over two weeks; messages get ids in time
        // order across all rooms, as a live server would have assigned them.
        struct Pending {
            std::int64_t time;
            std::int64_t room;
            std::string from;
        };
        // The fixed seed makes two loads with the same now_ms produce the same conversations.
        std::mt19937 rng(20240601);
        std::vector<Pending> pending;
        for (const auto& room : demo_rooms()) {
            // Each room starts at a random moment in the first two of the fourteen days. `span` is
            // the remaining time, up to a minute before now, divided by the message count: a
            // 120-message room starting right at `start` gets about 168 minutes.
            std::int64_t t = start + static_cast<std::int64_t>(rng() % (2 * kDay));
            const std::int64_t span = (now_ms - kMinute - t) / room.messages;
            for (int i = 0; i < room.messages; ++i) {
                // Mostly quick replies, sometimes a pause of hours: both sides of the client's
                // ten-minute time blocks occur.
                std::int64_t step = rng() % 4 == 0 ? span + static_cast<std::int64_t>(rng() % span)
                                                   : static_cast<std::int64_t>(rng() % (5 * kMinute)) + 1000;
                // The cap keeps a run of long pauses from dating messages in the future.
                t = std::min(t + step, now_ms - kMinute);
                pending.push_back({t, room.id, room.members[rng() % room.members.size()]});
            }
        }
        // Messages held back by the cap can share a time; the stable sort keeps those in the order
        // they were generated.
        std::stable_sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) { return a.time < b.time; });
        for (const auto& p : pending) {
            auto [type, body] = make_body(rng, static_cast<int>(rng() % 100));
            // insert_message() gives out ascending ids, so inserting in sorted order is what makes
            // id order match time order.
            auto row = insert_message(c, p.room, p.from, type, body, p.time);
            // About one message in ten is considered for likes. Each member of its room, the
            // sender included, then likes it with even odds, so it can also end up with none.
            if (rng() % 10 == 0) {
                // A like or two from the room's members.
                for (const auto& room : demo_rooms()) {
                    if (room.id != p.room) continue;
                    for (const auto& member : room.members) {
                        if (rng() % 2 == 0) add_mark(c, row.id, member, 1);
                    }
                }
            }
        }
        load_conversation_demo(c, now_ms);
        set_meta(c, "demo_loaded", "1");
        loaded = true;
    });
    return loaded;
}

// The total is kept in meta rather than counted from the table, so the demo messages don't count
// towards it. Asking for 1000 and later 1500 adds 500 the second time; asking for 1200 after that
// adds nothing.
std::size_t top_up_generated_messages(Database& db, std::size_t count, std::int64_t now_ms) {
    std::size_t added = 0;
    db.write([&](SQLite::Database& c) {
        std::string value;
        std::size_t existing = meta_flag(c, "generated_messages", value) ? std::stoull(value) : 0;
        if (existing >= count) return;
        const std::size_t missing = count - existing;

        // The rooms of the first demo account, so that signing in as it downloads them all.
        const std::string& uid = demo_accounts().front().uid;
        std::vector<std::pair<std::int64_t, std::vector<std::string>>> rooms;
        for (const auto& room : demo_rooms()) {
            if (std::find(room.members.begin(), room.members.end(), uid) != room.members.end()) {
                rooms.emplace_back(room.id, room.members);
            }
        }

        // The seed depends on what is already there (7 for the first batch, 1007 after 1000
        // messages), so a top-up doesn't start by repeating the first batch's random sequence.
        std::mt19937 rng(static_cast<std::uint32_t>(existing + 7));
        // One prepared statement serves the whole batch, which spares the id and name lookups
        // insert_message() makes for each message.
        SQLite::Statement q(c, R"sql(
INSERT INTO messages (id, room_id, from_uid, type, body, send_time, update_time) VALUES (?, ?, ?, ?, ?, ?, ?))sql");
        std::int64_t next_id = kFirstMessageId;
        {
            SQLite::Statement max_id(c, "SELECT COALESCE(MAX(id), 0) FROM messages");
            max_id.executeStep();
            // Reading the highest id once is enough, because no other writer can insert while this
            // transaction is open.
            next_id = std::max(next_id, max_id.getColumn(0).getInt64() + 1);
        }
        // One message a second up to now, oldest first.
        std::int64_t t = now_ms - static_cast<std::int64_t>(missing) * 1000;
        for (std::size_t i = 0; i < missing; ++i, t += 1000) {
            // Rooms take turns, so they grow evenly; only the sender within the room is random.
            const auto& [room_id, members] = rooms[i % rooms.size()];
            auto [type, body] = make_body(rng, static_cast<int>(rng() % 100));
            bind_all(q, next_id++, room_id, members[rng() % members.size()], type, body, t, t);
            q.exec();
            q.reset();
        }
        set_meta(c, "generated_messages", std::to_string(count));
        added = missing;
    });
    return added;
}

}  // namespace veko::devserver::store
