/*
 * Sets up the tables of the assistant and the feed in one SQL script, seeds the shared catalogue,
 * and separately adds demo posts. The schema step can run on every start, because existing tables
 * and seeded rows are left as they are. The demo posts have no such guard and need the feeds
 * table, so they come after the schema and add new rows on each call.
 */
#include "store/assistant_schema.h"

#include "store/sql.h"

#include <SQLiteCpp/Database.h>

#include <string>

namespace veko::devserver::store {

// Creates what is absent and changes nothing that exists. A column added to a CREATE TABLE here
// therefore does not reach a database that already has the table; that takes an ALTER TABLE of its
// own. The statements run in order, and an error throws with the earlier ones kept, unless the
// caller holds a transaction around the call.
void create_assistant_schema(SQLite::Database& db) {
    // Seeded rows have fixed ids, and OR IGNORE skips an id already taken: an edited row keeps its
    // edits, a deleted one returns on the next run. SQLite gives a row inserted without an id the
    // highest id plus one, so after models 1 to 5 the next gets 6, and a sixth catalogue model
    // with that id would be skipped there. Columns the seeds leave out take their defaults, so
    // owner_uid is NULL and the models and roles are public. The roles' model_id points at seeded
    // models 1 and 2, with no foreign key to enforce it.
    db.exec(R"sql(
CREATE TABLE IF NOT EXISTS ai_platforms (
    platform TEXT PRIMARY KEY,
    label    TEXT NOT NULL,
    sort     INTEGER NOT NULL
);

-- type 1: chat, 2: image, 3: audio, 4: video. owner_uid NULL: offered to everybody.
CREATE TABLE IF NOT EXISTS ai_models (
    id           INTEGER PRIMARY KEY,
    owner_uid    TEXT,
    name         TEXT NOT NULL,
    model        TEXT NOT NULL,
    platform     TEXT NOT NULL,
    type         INTEGER NOT NULL DEFAULT 1,
    key_id       INTEGER,
    sort         INTEGER NOT NULL DEFAULT 0,
    status       INTEGER NOT NULL DEFAULT 0,
    temperature  REAL NOT NULL DEFAULT 0.8,
    max_tokens   INTEGER NOT NULL DEFAULT 4096,
    max_contexts INTEGER NOT NULL DEFAULT 10,
    usage_limit  INTEGER NOT NULL DEFAULT 100,
    created_at   INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS ai_model_usage (
    model_id INTEGER NOT NULL,
    uid      TEXT NOT NULL,
    used     INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (model_id, uid)
);

CREATE TABLE IF NOT EXISTS ai_role_categories (
    name TEXT PRIMARY KEY,
    sort INTEGER NOT NULL
);

-- owner_uid NULL: a public role of the server.
CREATE TABLE IF NOT EXISTS ai_roles (
    id             INTEGER PRIMARY KEY,
    owner_uid      TEXT,
    name           TEXT NOT NULL,
    avatar         TEXT NOT NULL DEFAULT '',
    category       TEXT NOT NULL DEFAULT '',
    description    TEXT NOT NULL DEFAULT '',
    system_message TEXT NOT NULL DEFAULT '',
    model_id       INTEGER,
    sort           INTEGER NOT NULL DEFAULT 0,
    created_at     INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS ai_conversations (
    id             INTEGER PRIMARY KEY,
    uid            TEXT NOT NULL,
    title          TEXT NOT NULL,
    pinned         INTEGER NOT NULL DEFAULT 0,
    role_id        INTEGER,
    model_id       INTEGER,
    system_message TEXT NOT NULL DEFAULT '',
    temperature    REAL NOT NULL DEFAULT 0.8,
    max_tokens     INTEGER NOT NULL DEFAULT 4096,
    max_contexts   INTEGER NOT NULL DEFAULT 10,
    created_at     INTEGER NOT NULL,
    updated_at     INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS ai_conversations_by_uid ON ai_conversations(uid);

-- type "user" or "assistant"
CREATE TABLE IF NOT EXISTS ai_messages (
    id              INTEGER PRIMARY KEY,
    conversation_id INTEGER NOT NULL,
    uid             TEXT NOT NULL,
    type            TEXT NOT NULL,
    content         TEXT NOT NULL,
    reasoning       TEXT NOT NULL DEFAULT '',
    created_at      INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS ai_messages_by_conversation ON ai_messages(conversation_id, id);

-- The key itself never leaves the server: every answer masks it.
CREATE TABLE IF NOT EXISTS ai_api_keys (
    id         INTEGER PRIMARY KEY,
    owner_uid  TEXT NOT NULL,
    name       TEXT NOT NULL,
    platform   TEXT NOT NULL,
    api_key    TEXT NOT NULL,
    url        TEXT NOT NULL DEFAULT '',
    status     INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL
);

-- kind "image", "video" or "audio"; finish_at: when the job counts as done.
CREATE TABLE IF NOT EXISTS ai_media (
    id         INTEGER PRIMARY KEY,
    uid        TEXT NOT NULL,
    kind       TEXT NOT NULL,
    prompt     TEXT NOT NULL,
    model      TEXT NOT NULL,
    options    TEXT NOT NULL DEFAULT '{}',
    object_key TEXT NOT NULL,
    fails      INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    finish_at  INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS ai_media_by_uid ON ai_media(uid, kind, id);

-- permission "open", "privacy" (the author only), "partVisible" (uid_list only),
-- "notAnyone" (everybody but uid_list). media_type 0: text, 1: pictures, 2: video.
CREATE TABLE IF NOT EXISTS feeds (
    id         INTEGER PRIMARY KEY,
    uid        TEXT NOT NULL,
    content    TEXT NOT NULL,
    media_type INTEGER NOT NULL DEFAULT 0,
    urls       TEXT NOT NULL DEFAULT '[]',
    permission TEXT NOT NULL DEFAULT 'open',
    uid_list   TEXT NOT NULL DEFAULT '[]',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS feed_likes (
    feed_id    INTEGER NOT NULL,
    uid        TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (feed_id, uid)
);

CREATE TABLE IF NOT EXISTS feed_comments (
    id         INTEGER PRIMARY KEY,
    feed_id    INTEGER NOT NULL,
    uid        TEXT NOT NULL,
    reply_uid  TEXT,
    content    TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS feed_comments_by_feed ON feed_comments(feed_id, id);

INSERT OR IGNORE INTO ai_platforms VALUES
    ('Demo', 'Veko 演示', 1), ('OpenAI', 'OpenAI 兼容接口', 2), ('Ollama', '本地 Ollama', 3);

INSERT OR IGNORE INTO ai_models (id, name, model, platform, type, sort, usage_limit, created_at) VALUES
    (1, '演示助手', 'veko-demo-chat', 'Demo', 1, 1, 200, 0),
    (2, '演示助手（深度思考）', 'veko-demo-reasoner', 'Demo', 1, 2, 50, 0),
    (3, '演示画图', 'veko-demo-image', 'Demo', 2, 3, 30, 0),
    (4, '演示视频', 'veko-demo-video', 'Demo', 4, 4, 10, 0),
    (5, '演示语音', 'veko-demo-audio', 'Demo', 3, 5, 30, 0);

INSERT OR IGNORE INTO ai_role_categories VALUES ('写作', 1), ('编程', 2), ('学习', 3), ('生活', 4);

INSERT OR IGNORE INTO ai_roles (id, name, category, description, system_message, model_id, sort, created_at) VALUES
    (1, '写作助手', '写作', '润色、改写和续写各类文字', '你是一位细心的中文写作助手。', 1, 1, 0),
    (2, '代码审查员', '编程', '指出代码中的问题并给出改进建议', 'You review code carefully and explain why.', 2, 2, 0),
    (3, '英语老师', '学习', '陪你练习英语，纠正语法', 'You are a patient English teacher.', 1, 3, 0),
    (4, '旅行规划师', '生活', '按你的时间和预算安排行程', '你帮用户规划旅行。', 1, 4, 0);
)sql");
}

// Inserts without an id or a conflict rule, so a second call on the same database doubles the
// posts.
void load_demo_feed(SQLite::Database& db, std::int64_t now_ms) {
    constexpr std::int64_t kHour = 60 * 60 * 1000;
    struct Post {
        const char* uid;
        const char* content;
        // Milliseconds before now_ms, so the posts look equally recent whenever the data is
        // loaded: 5 * kHour is 18,000,000 ms.
        std::int64_t age;
    };
    const Post posts[] = {
        {"10002", "周末去爬了香山，红叶正好 🍁", 30 * kHour},
        {"10003", "新买的键盘到了，手感比想象中好。", 5 * kHour},
    };
    for (const auto& p : posts) {
        // Both times are the same, as for a post never edited. The columns left out take the
        // schema's defaults: media_type 0, no urls, permission 'open', which makes these text
        // posts everybody can see.
        execute(db, "INSERT INTO feeds (uid, content, created_at, updated_at) VALUES (?, ?, ?, ?)", std::string(p.uid),
                std::string(p.content), now_ms - p.age, now_ms - p.age);
    }
}

}  // namespace veko::devserver::store
