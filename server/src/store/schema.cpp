/*
 * Builds the database layout in one call: a single SQL script creates the account, room, message,
 * token, conversation and presence tables, then the assistant and social parts add theirs on the
 * same connection. The script's statements use IF NOT EXISTS, so a repeated run leaves existing
 * tables and their rows as they are. For the same reason, a column added to a statement here does
 * not reach a database that already has that table. Rows are tied together by uid, room id and
 * message id.
 */
#include "store/schema.h"

#include "store/assistant_schema.h"
#include "store/social.h"

#include <SQLiteCpp/Database.h>

namespace veko::devserver::store {

// No transaction is opened here. Unless the caller holds one, each statement commits by itself,
// and a failure part way throws with the earlier tables already in place; the next call skips
// those and goes on.
void create_schema(SQLite::Database& db) {
    // friendships refers to rooms before rooms is created, which SQLite accepts because it looks
    // up a REFERENCES target when rows are written, and then only if the connection has foreign
    // keys switched on. The CHECK on friendships compares text, not numbers: '10010' sorts before
    // '9', so code that writes or looks up a pair must order it as strings. UNIQUE (from_uid,
    // client_id) holds per sender, so two users may use the same client id.
    db.exec(R"sql(
CREATE TABLE IF NOT EXISTS meta (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS users (
    uid           TEXT PRIMARY KEY,
    account       TEXT NOT NULL UNIQUE,
    name          TEXT NOT NULL,
    avatar        TEXT NOT NULL DEFAULT '',
    email         TEXT NOT NULL DEFAULT '',
    sex           INTEGER NOT NULL DEFAULT 0,
    resume        TEXT NOT NULL DEFAULT '',
    password_hash TEXT NOT NULL,
    created_at    INTEGER NOT NULL
);

-- One row per pair, smaller uid first.
CREATE TABLE IF NOT EXISTS friendships (
    uid_a      TEXT NOT NULL REFERENCES users(uid),
    uid_b      TEXT NOT NULL REFERENCES users(uid),
    room_id    INTEGER NOT NULL REFERENCES rooms(id),
    created_at INTEGER NOT NULL,
    PRIMARY KEY (uid_a, uid_b),
    CHECK (uid_a < uid_b)
);

-- type 1: group room, 2: one-to-one room
CREATE TABLE IF NOT EXISTS rooms (
    id         INTEGER PRIMARY KEY,
    type       INTEGER NOT NULL,
    name       TEXT NOT NULL DEFAULT '',
    avatar     TEXT NOT NULL DEFAULT '',
    owner_uid  TEXT REFERENCES users(uid),
    created_at INTEGER NOT NULL
);

-- role 1: owner, 2: admin, 3: member
CREATE TABLE IF NOT EXISTS room_members (
    room_id   INTEGER NOT NULL REFERENCES rooms(id),
    uid       TEXT NOT NULL REFERENCES users(uid),
    role      INTEGER NOT NULL DEFAULT 3,
    my_name   TEXT NOT NULL DEFAULT '',
    joined_at INTEGER NOT NULL,
    PRIMARY KEY (room_id, uid)
);
CREATE INDEX IF NOT EXISTS room_members_by_uid ON room_members(uid, room_id);

CREATE TABLE IF NOT EXISTS messages (
    id          INTEGER PRIMARY KEY,
    room_id     INTEGER NOT NULL REFERENCES rooms(id),
    from_uid    TEXT NOT NULL REFERENCES users(uid),
    type        INTEGER NOT NULL,
    body        TEXT,
    send_time   INTEGER NOT NULL,
    update_time INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS messages_by_room ON messages(room_id, id);

-- The sender's own id of a message (its local id), so a send that is repeated stores nothing twice.
CREATE TABLE IF NOT EXISTS message_client_ids (
    msg_id    INTEGER PRIMARY KEY REFERENCES messages(id),
    from_uid  TEXT NOT NULL,
    client_id TEXT NOT NULL,
    UNIQUE (from_uid, client_id)
);

CREATE TABLE IF NOT EXISTS message_marks (
    msg_id    INTEGER NOT NULL REFERENCES messages(id),
    uid       TEXT NOT NULL REFERENCES users(uid),
    mark_type INTEGER NOT NULL,
    PRIMARY KEY (msg_id, uid, mark_type)
);

-- Tokens are kept only as SHA-256 digests. kind 0: access, 1: refresh. An access token names the
-- refresh token issued with it, so that signing out ends both.
CREATE TABLE IF NOT EXISTS tokens (
    digest        TEXT PRIMARY KEY,
    kind          INTEGER NOT NULL,
    uid           TEXT NOT NULL REFERENCES users(uid),
    pair_digest   TEXT,
    client        TEXT NOT NULL DEFAULT '',
    created_at    INTEGER NOT NULL,
    expires_at    INTEGER NOT NULL,
    revoked       INTEGER NOT NULL DEFAULT 0
);

-- Conversations: one row per user and room, with the user's own flags and read position (the
-- newest message id the user has read).
CREATE TABLE IF NOT EXISTS conversations (
    id               INTEGER PRIMARY KEY,
    uid              TEXT NOT NULL REFERENCES users(uid),
    room_id          INTEGER NOT NULL REFERENCES rooms(id),
    hide             INTEGER NOT NULL DEFAULT 0,
    top              INTEGER NOT NULL DEFAULT 0,
    mute             INTEGER NOT NULL DEFAULT 0,
    shield           INTEGER NOT NULL DEFAULT 0,
    remark           TEXT NOT NULL DEFAULT '',
    last_read_msg_id INTEGER NOT NULL DEFAULT 0,
    created_at       INTEGER NOT NULL,
    updated_at       INTEGER NOT NULL,
    UNIQUE (uid, room_id)
);

-- active_status 1: online, 2: offline. last_opt_time: the user's last activity (ms).
CREATE TABLE IF NOT EXISTS user_presence (
    uid           TEXT PRIMARY KEY REFERENCES users(uid),
    active_status INTEGER NOT NULL DEFAULT 2,
    last_opt_time INTEGER NOT NULL,
    loc_place     TEXT NOT NULL DEFAULT ''
);
)sql");
    create_assistant_schema(db);
    // The social tables refer to users and rooms from the script above.
    create_social_schema(db);
}

}  // namespace veko::devserver::store
