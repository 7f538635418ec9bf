// "sql": SQLite databases for pages. A page names a database "sqlite:<file>", a path relative to
// the application's data folder; nothing outside that folder is ever opened.

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>

#include "plugins/common/plugin_util.h"
#include "plugins/plugins.h"

namespace veko::fw::plugins {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "sqlite:";

// Compares whole path components, not characters: with root /data/app, /data/app/x is inside and
// /data/apple is not. The root itself counts as inside. The comparison does not look at the disk,
// so callers resolve links in both paths first.
bool inside(const fs::path& root, const fs::path& path) {
    return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

// One open connection together with the folder its ATTACH statements are held to. It owns the
// handle and cannot be copied, since a second owner would close the same connection twice. The
// authorizer gets a raw pointer to this object, so the object has to stay at one address for as
// long as the connection is open.
class Database {
public:
    Database(sqlite3* db, fs::path root) : db_(db), root_(std::move(root)) {}
    // Also runs for a handle whose opening failed, which SQLite still wants closed; a null handle
    // is accepted.
    ~Database() { sqlite3_close_v2(db_); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Held by the commands for a whole query. It guards vacuuming as well as the connection's
    // change count and last row id, which the next statement would overwrite.
    std::mutex mutex;
    sqlite3* get() const { return db_; }
    // Set while a VACUUM statement runs: the only file it may attach is its own temporary one.
    bool vacuuming = false;

    // Page SQL may read and write this database, but never load code, reach into the library's
    // memory (fts3_tokenizer hands out and takes raw pointers) or open a file outside the data
    // folder. SQLite names an ATTACH's file only when it is a literal; an expression is refused.
    static int authorize(void* self, int action, const char* arg1, const char* arg2, const char*, const char*) {
        // SQLite calls this while it prepares a statement, and again for the ATTACH that VACUUM
        // issues internally while it is being stepped. SQLITE_DENY makes the preparation fail with
        // an error.
        const auto& db = *static_cast<const Database*>(self);
        if (action == SQLITE_FUNCTION && arg2) {
            std::string name(arg2);
            // SQL function names ignore case, so the name is lowered before it is compared:
            // FTS3_Tokenizer is refused like fts3_tokenizer.
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            return name == "fts3_tokenizer" || name == "load_extension" ? SQLITE_DENY : SQLITE_OK;
        }
        if (action != SQLITE_ATTACH) return SQLITE_OK;
        // No file name is known here when the ATTACH uses an expression.
        if (!arg1) return SQLITE_DENY;
        std::string_view file(arg1);
        if (file.empty()) return SQLITE_OK;  // a private temporary database
        // The order of these tests matters. A plain VACUUM attaches an empty name and has already
        // passed above; a name that gets this far during a VACUUM is the target of VACUUM INTO,
        // and is refused even if it is ":memory:" or lies in the data folder.
        if (db.vacuuming) return SQLITE_DENY;  // VACUUM INTO
        if (file == ":memory:") return SQLITE_OK;
        fs::path path(file);
        // A relative name would be resolved against the process's working directory, not the data
        // folder, so it is refused.
        if (!path.is_absolute() || file.rfind("file:", 0) == 0) return SQLITE_DENY;
        path = path.lexically_normal();
        std::error_code ec;
        auto parent = fs::canonical(path.parent_path(), ec);
        // canonical fails for a folder that does not exist, so an ATTACH cannot name a file in a
        // missing folder. A path that ends in a slash has no file name and is refused as well.
        return !ec && path.has_filename() && inside(db.root_, parent) ? SQLITE_OK : SQLITE_DENY;
    }

private:
    sqlite3* db_;
    fs::path root_;
};

// Whether the statement's first word is VACUUM (comments and white space before it skipped).
bool is_vacuum(const char* sql) {
    std::string_view s(sql ? sql : "");
    for (;;) {
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
        if (s.rfind("--", 0) == 0) {
            auto end = s.find('\n');
            // The newline stays for the white space loop to take. An unclosed comment of either
            // kind swallows the rest, which leaves no word to compare.
            s.remove_prefix(end == std::string_view::npos ? s.size() : end);
        } else if (s.rfind("/*", 0) == 0) {
            auto end = s.find("*/", 2);
            s.remove_prefix(end == std::string_view::npos ? s.size() : end + 2);
        } else {
            break;
        }
    }
    if (s.size() < 6) return false;
    for (std::size_t i = 0; i < 6; ++i) {
        if (std::toupper(static_cast<unsigned char>(s[i])) != "VACUUM"[i]) return false;
    }
    // The word must end here: "vacuum;" and a bare "vacuum" count, "vacuum_log" does not.
    return s.size() == 6 || !(std::isalnum(static_cast<unsigned char>(s[6])) || s[6] == '_');
}

[[noreturn]] void sql_error(sqlite3* db, const std::string& what) {
    // The message belongs to the connection and is copied into the exception before unwinding can
    // close it. The handle is null only when SQLite could not allocate one.
    throw PluginArgError(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

void bind(sqlite3_stmt* stmt, sqlite3* db, const Json& values) {
    if (values.is_null()) return;
    if (!values.is_array()) throw PluginArgError("invalid args `values`: expected a list");
    int count = sqlite3_bind_parameter_count(stmt);
    // Too many values is an error, too few is not: SQLite reads parameters that were never bound
    // as NULL.
    if (static_cast<int>(values.size()) > count) {
        throw PluginArgError("the query takes " + std::to_string(count) + " values but " + std::to_string(values.size()) +
                             " were given");
    }
    // SQLite numbers its parameters from 1.
    int i = 1;
    for (const auto& v : values) {
        int rc;
        if (v.is_null()) rc = sqlite3_bind_null(stmt, i);
        else if (v.is_boolean()) rc = sqlite3_bind_int(stmt, i, v.get<bool>() ? 1 : 0);
        else if (v.is_number_integer()) rc = sqlite3_bind_int64(stmt, i, v.get<std::int64_t>());
        else if (v.is_number()) rc = sqlite3_bind_double(stmt, i, v.get<double>());
        else if (v.is_string()) {
            const auto& s = v.get_ref<const std::string&>();
            // SQLITE_TRANSIENT makes SQLite take its own copy. The length is passed in bytes, so a
            // string with a NUL inside is bound whole.
            rc = sqlite3_bind_text(stmt, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        } else {
            // A list or an object is stored as its JSON text, so [1,2] arrives as the five
            // characters "[1,2]". The text dies at the end of this block, before the statement is
            // stepped, which is why SQLite must copy it.
            auto text = v.dump();
            rc = sqlite3_bind_text(stmt, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK) sql_error(db, "failed to bind value " + std::to_string(i));
        ++i;
    }
}

OrderedJson column(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER: return sqlite3_column_int64(stmt, i);
        case SQLITE_FLOAT: return sqlite3_column_double(stmt, i);
        case SQLITE_TEXT: {
            // The text is fetched before its size: fetching may convert the value to UTF-8, and
            // the size has to be that of the converted text.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
        }
        case SQLITE_BLOB: {
            const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
            // A blob reaches the page as a list of numbers from 0 to 255.
            return OrderedJson(std::vector<std::uint8_t>(bytes, bytes + sqlite3_column_bytes(stmt, i)));
        }
        // SQL NULL becomes JSON null.
        default: return nullptr;
    }
}

// Runs every statement of `query` (values bind to the last one); rows of the last statement are
// collected when `rows` is given.
void run(Database& db, const std::string& query, const Json& values, OrderedJson* rows) {
    const char* tail = query.c_str();
    const char* end = query.c_str() + query.size();
    bool ran = false;
    while (tail < end) {
        sqlite3_stmt* stmt = nullptr;
        // Moves tail past the statement it prepared. Each statement is prepared only after the one
        // before it has run, so "CREATE TABLE t(a); INSERT INTO t VALUES(1)" finds its table. No
        // transaction is added around the query: when a later statement fails, the earlier ones
        // stay in effect unless the query opened a transaction itself.
        if (sqlite3_prepare_v2(db.get(), tail, static_cast<int>(end - tail), &stmt, &tail) != SQLITE_OK) {
            sql_error(db.get(), "error returned from database");
        }
        if (!stmt) continue;  // only white space or a comment was left
        // Frees the statement on each way out of this round, including the exceptions thrown
        // below.
        struct Finalize {
            sqlite3_stmt* s;
            ~Finalize() { sqlite3_finalize(s); }
        } finalize{stmt};
        // Only white space and semicolons may follow the last statement. In "DELETE FROM t; SELECT
        // ?1;" the DELETE sees the SELECT after it and gets no values; the SELECT sees nothing and
        // takes them.
        bool last = true;
        for (const char* p = tail; p < end; ++p) {
            if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') {
                last = false;
                break;
            }
        }
        if (last) bind(stmt, db.get(), values);
        int n = sqlite3_column_count(stmt);
        // Clears the flag when the round ends, even by an exception. Left set, it would make the
        // authorizer refuse the page's next ATTACH.
        struct Vacuuming {
            Database& db;
            ~Vacuuming() { db.vacuuming = false; }
        } vacuuming{db};
        // Set between preparing and stepping, because VACUUM attaches its temporary file during
        // the step.
        db.vacuuming = is_vacuum(sqlite3_sql(stmt));
        // Steps to the end even when no one wants the rows, since a statement has its full effect
        // only once it is done.
        for (;;) {
            int rc = sqlite3_step(stmt);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) sql_error(db.get(), "error returned from database");
            if (rows && last) {
                OrderedJson row = OrderedJson::object();
                // Rows are keyed by column name, so of two columns with the same name the later
                // one wins; a query has to rename one with AS to keep both.
                for (int i = 0; i < n; ++i) row[sqlite3_column_name(stmt, i)] = column(stmt, i);
                rows->push_back(std::move(row));
            }
        }
        ran = true;
    }
    // Reached for an empty query, or one of only comments and semicolons.
    if (!ran) throw PluginArgError("error returned from database: the query holds no statement");
}

// Keeps the open databases under the names pages gave them. "load" opens one, "execute" and
// "select" look it up and run SQL on it, and "close" drops it. Two kinds of lock are used and
// never held together: mutex_ for the map, held briefly, and each database's own mutex for the
// length of a query, so a slow query does not block other databases.
class SqlPlugin : public CommandPlugin {
public:
    SqlPlugin() {
        command("load", on_worker([this](const Invocation& call, const CommandScope&) {
            auto name = plugin_args::string(call.args(), "db");
            open(name);
            return OrderedJson(name);
        }));
        command("execute", on_worker([this](const Invocation& call, const CommandScope&) {
            auto db = loaded(plugin_args::string(call.args(), "db"));
            // The lock is declared after db and so is released first; were this the last
            // reference, the mutex would otherwise be destroyed while locked.
            std::lock_guard lock(db->mutex);
            run(*db, plugin_args::string(call.args(), "query"), call.args().value("values", Json()), nullptr);
            // Read under the same lock as the query, so another call cannot change the two numbers
            // in between. The page's execute unpacks them in this order.
            return OrderedJson::array({sqlite3_changes64(db->get()), sqlite3_last_insert_rowid(db->get())});
        }));
        command("select", on_worker([this](const Invocation& call, const CommandScope&) {
            auto db = loaded(plugin_args::string(call.args(), "db"));
            std::lock_guard lock(db->mutex);
            OrderedJson rows = OrderedJson::array();
            run(*db, plugin_args::string(call.args(), "query"), call.args().value("values", Json()), &rows);
            return rows;
        }));
        command("close", on_worker([this](const Invocation& call, const CommandScope&) {
            auto name = plugin_args::optional_string(call.args(), "db");
            std::lock_guard lock(mutex_);
            if (name) {
                // Drops only the map's reference. A query still running holds its own, and the
                // connection closes when that one ends.
                if (!open_.erase(*name)) throw PluginArgError("database " + *name + " not loaded");
            } else {
                open_.clear();
            }
            return OrderedJson(true);
        }));
    }

    std::string name() const override { return "sql"; }

    std::optional<std::string> setup(AppHandle& app, const AppContext&) override {
        app_ = &app;
        return std::nullopt;
    }

    std::string init_script() const override {
        // Database.get sends nothing to the application, so its queries fail with "not loaded"
        // unless the name was loaded before. close without an argument closes this object's own
        // database.
        return R"JS(if (window.__VEKO__) { const i = window.__VEKO__.core.invoke;
  class Database {
    constructor(path) { this.path = path; }
    static async load(path) { return new Database(await i("plugin:sql|load", { db: path })); }
    static get(path) { return new Database(path); }
    async execute(query, bindValues) { const [rowsAffected, lastInsertId] = await i("plugin:sql|execute", { db: this.path, query, values: bindValues || [] });
      return { rowsAffected, lastInsertId }; }
    select(query, bindValues) { return i("plugin:sql|select", { db: this.path, query, values: bindValues || [] }); }
    close(db) { return i("plugin:sql|close", { db: db === undefined ? this.path : db }); }
  }
  window.__VEKO__.sql = { Database }; })JS";
    }

private:
    // The file a name stands for, which must lie below the data folder.
    fs::path data_root() const {
        auto data = app_->app_data_dir();
        if (!data.ok()) throw PluginArgError(data.error);
        std::error_code ec;
        // Makes the folder on first use, since canonical needs an existing path. Its error is not
        // tested on its own: if the folder is still missing, canonical fails and reports that.
        fs::create_directories(data.path, ec);
        auto root = fs::canonical(data.path, ec);
        if (ec) throw PluginArgError("failed to open the application's data folder: " + ec.message());
        return root;
    }

    fs::path file_of(const std::string& name) const {
        if (name.rfind(kPrefix, 0) != 0) {
            throw PluginArgError("invalid database name `" + name + "`: only \"sqlite:<file>\" databases are supported");
        }
        fs::path rel(name.substr(kPrefix.size()));
        // Resolves dots in the name without looking at the disk: "sqlite:a/../b.db" becomes b.db,
        // while "sqlite:a/../../b.db" becomes ../b.db and is refused for its first component. A
        // NUL is refused because SQLite takes a C string and would open the name cut short.
        auto normal = rel.lexically_normal();
        if (rel.empty() || rel.is_absolute() || normal.empty() || *normal.begin() == ".." || normal == "." ||
            name.find('\0') != std::string::npos) {
            throw PluginArgError("invalid database name `" + name + "`: it must name a file inside the application's data folder");
        }
        auto root = data_root();
        std::error_code ec;
        auto path = root / normal;
        fs::create_directories(path.parent_path(), ec);
        if (ec) throw PluginArgError("failed to create the folder of database `" + name + "`: " + ec.message());
        // A link on the way must not lead out of the data folder.
        auto real_parent = fs::canonical(path.parent_path(), ec);
        if (ec || !inside(root, real_parent)) throw PluginArgError("invalid database name `" + name + "`: it leads out of the application's data folder");
        // Built on the resolved folder, so only the last component can still be a link, and
        // SQLITE_OPEN_NOFOLLOW refuses that when the file is opened.
        return real_parent / path.filename();
    }

    void open(const std::string& name) {
        {
            std::lock_guard lock(mutex_);
            // Loading a name twice keeps the first connection.
            if (open_.count(name)) return;
        }
        auto path = file_of(name);
        sqlite3* raw = nullptr;
        int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
        // Takes ownership before the result is tested, so the handle is closed even when opening
        // failed.
        auto db = std::make_shared<Database>(raw, data_root());
        if (rc != SQLITE_OK) sql_error(raw, "failed to open database `" + name + "`");
        // Waits up to 5000 milliseconds for a lock held by another connection before a statement
        // fails as busy.
        sqlite3_busy_timeout(raw, 5000);
        // Defensive mode keeps statements from corrupting the file on purpose (writable schema,
        // raw page writes).
        sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
        sqlite3_set_authorizer(raw, &Database::authorize, db.get());
        std::lock_guard lock(mutex_);
        // The map was unlocked while the file was opened, so another call may have added the name
        // meanwhile. emplace then keeps that entry, and the connection made here is closed on
        // return.
        open_.emplace(name, std::move(db));
    }

    std::shared_ptr<Database> loaded(const std::string& name) {
        std::lock_guard lock(mutex_);
        auto it = open_.find(name);
        if (it == open_.end()) throw PluginArgError("database " + name + " not loaded");
        return it->second;
    }

    AppHandle* app_ = nullptr;
    std::mutex mutex_;
    // Keyed by the name exactly as given: "sqlite:a.db" and "sqlite:./a.db" are two connections to
    // one file.
    std::map<std::string, std::shared_ptr<Database>> open_;
};

}  // namespace

std::shared_ptr<Plugin> sql() { return std::make_shared<SqlPlugin>(); }

}  // namespace veko::fw::plugins
