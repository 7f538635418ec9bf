/*
 * Walks from the working directory up towards the home folder for a ".env" file and copies its
 * setting keys into the process environment. load_from_working_directory fixes both ends of the
 * walk, find picks the file, and apply feeds it line by line through parse_line, which hands the
 * part after "=" to parse_value and expand. Parsing touches no global state, because variables
 * come in through a lookup callback; apply backs it with getenv, so a line can use what earlier
 * lines set. setenv can race with getenv in other threads, so this belongs before any are started.
 */
#include "env_file.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "core/text.h"

namespace veko::env_file {
namespace {

namespace fs = std::filesystem;
using Lookup = std::function<std::optional<std::string>(const std::string&)>;

bool is_key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9') || c == '.'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Carriage returns count as blanks because apply splits at "\n" only, so a file with CRLF endings
// leaves one at the end of each line.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (is_blank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Expands "$NAME" / "${NAME}" at s[i] == '$'; returns false on an unterminated "${".
bool expand(std::string_view s, std::size_t& i, std::string& out, const Lookup& lookup) {
    // On success i ends just past the reference and the value is appended without being scanned
    // again, so a "$" inside it stays literal. An unbraced name stops at a dot: "$HOST.local"
    // looks up HOST, leaves i at 5, and ".local" is then copied as plain text. Braces take any
    // characters up to "}".
    std::size_t j = i + 1;
    std::string name;
    if (j < s.size() && s[j] == '{') {
        auto close = s.find('}', j + 1);
        if (close == std::string_view::npos) return false;
        name = std::string(s.substr(j + 1, close - j - 1));
        i = close + 1;
    } else {
        while (j < s.size() && (is_key_char(s[j]) && s[j] != '.')) ++j;
        if (j == i + 1) {  // a lone "$" stands for itself
            out += '$';
            ++i;
            return true;
        }
        name = std::string(s.substr(i + 1, j - i - 1));
        i = j;
    }
    if (auto value = lookup(name)) out += *value;
    return true;
}

// Parses the value part; nullopt when malformed.
std::optional<std::string> parse_value(std::string_view v, const Lookup& lookup) {
    v = trim(v);
    std::string out;
    if (v.empty()) return out;
    if (v.front() == '\'') {
        auto close = v.find('\'', 1);
        if (close == std::string_view::npos) return std::nullopt;
        auto rest = trim(v.substr(close + 1));
        // After the closing quote only blanks or a comment may follow; 'a'b is malformed rather
        // than joined.
        if (!rest.empty() && rest.front() != '#') return std::nullopt;
        return std::string(v.substr(1, close - 1));
    }
    if (v.front() == '"') {
        std::size_t i = 1;
        while (i < v.size()) {
            char c = v[i];
            if (c == '"') {
                auto rest = trim(v.substr(i + 1));
                if (!rest.empty() && rest.front() != '#') return std::nullopt;
                return out;
            }
            if (c == '\\') {
                if (i + 1 >= v.size()) return std::nullopt;
                char e = v[i + 1];
                switch (e) {
                    case 'n': out += '\n'; break;
                    case 't': out += '\t'; break;
                    case 'r': out += '\r'; break;
                    case '\\': out += '\\'; break;
                    case '"': out += '"'; break;
                    case '\'': out += '\''; break;
                    case '$': out += '$'; break;
                    default: return std::nullopt;
                }
                i += 2;
                continue;
            }
            if (c == '$') {
                if (!expand(v, i, out, lookup)) return std::nullopt;
                continue;
            }
            out += c;
            ++i;
        }
        return std::nullopt;  // unterminated
    }
    // Unquoted: ends at a comment that follows white space.
    std::size_t i = 0;
    while (i < v.size()) {
        char c = v[i];
        // A "#" inside a word belongs to the value: "a#b" stays whole, while "a #b" stops at the
        // "#" and the blank before it is dropped after the loop, giving "a".
        if (c == '#' && i > 0 && is_blank(v[i - 1])) break;
        if (c == '"' || c == '\'') return std::nullopt;
        if (c == '\\') {
            if (i + 1 >= v.size()) return std::nullopt;
            out += v[i + 1];
            i += 2;
            continue;
        }
        if (c == '$') {
            if (!expand(v, i, out, lookup)) return std::nullopt;
            continue;
        }
        out += c;
        ++i;
    }
    while (!out.empty() && is_blank(out.back())) out.pop_back();
    return out;
}

}  // namespace

ParsedLine parse_line(std::string_view line, const Lookup& lookup) {
    auto s = trim(line);
    if (s.empty() || s.front() == '#') return {};
    if (s.substr(0, 7) == "export " || s.substr(0, 7) == "export\t") s = trim(s.substr(7));
    // A bare "export " prefix leaves nothing to name and ends here, whereas "export=1" has no
    // blank after the word and is an ordinary key.
    if (s.empty() || !is_key_start(s.front())) return {LineKind::Malformed, {}};
    std::size_t k = 1;
    while (k < s.size() && is_key_char(s[k])) ++k;
    std::string key(s.substr(0, k));
    auto rest = s.substr(k);
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    if (rest.empty() || rest.front() != '=') return {LineKind::Malformed, {}};
    auto value = parse_value(rest.substr(1), lookup);
    if (!value) return {LineKind::Malformed, {}};
    return {LineKind::Entry, {std::move(key), std::move(*value)}};
}

bool is_setting_key(std::string_view key) {
    // The prefix alone is not a key: "APP_" is refused and "app_x" accepted.
    if (key.size() <= 4) return false;
    for (std::size_t i = 0; i < 4; ++i) {
        if (std::toupper(static_cast<unsigned char>(key[i])) != "APP_"[i]) return false;
    }
    return true;
}

bool is_trusted(const fs::path& file) {
    // Another user who can write the file, or the folder it lies in, could choose our settings.
    struct stat f {}, d {};
    if (::stat(file.c_str(), &f) != 0 || ::stat(file.parent_path().c_str(), &d) != 0) return false;
    if (f.st_uid != ::geteuid()) return false;
    // The two modes are joined so that one write bit in either is enough to refuse: 0644 in a 0755
    // folder passes, 0664 or a 0775 folder does not.
    return ((f.st_mode | d.st_mode) & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<fs::path> find(const fs::path& start, const fs::path& stop) {
    fs::path dir = start;
    for (;;) {
        auto candidate = dir / ".env";
        std::error_code ec;
        auto status = fs::status(candidate, ec);
        // A missing file may also be reported through ec, so that one error lets the walk go on.
        if (ec && ec != std::errc::no_such_file_or_directory) return std::nullopt;
        if (!ec && fs::is_regular_file(status) && is_trusted(candidate)) return candidate;
        // Tested after the candidate, so the stop folder itself is still searched. The paths are
        // compared as text, which is why the caller normalises the home path.
        if (!stop.empty() && dir == stop) return std::nullopt;
        // The root is its own parent; without this test the loop would not end there.
        if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
        dir = dir.parent_path();
    }
}

void apply(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    Lookup lookup = [](const std::string& name) -> std::optional<std::string> {
        if (const char* v = std::getenv(name.c_str())) return std::string(v);
        return std::nullopt;
    };
    std::string line;
    while (std::getline(in, line)) {
        auto parsed = parse_line(line, lookup);
        if (parsed.kind == LineKind::Malformed) return;
        // Other keys are parsed but not stored, so a later "$NAME" does not see them.
        if (parsed.kind == LineKind::Skip || !is_setting_key(parsed.entry.key)) continue;
        const char* existing = std::getenv(parsed.entry.key.c_str());
        // A key given twice therefore keeps its first value, as long as that is valid UTF-8.
        if (existing && fw::is_valid_utf8(existing)) continue;
        ::setenv(parsed.entry.key.c_str(), parsed.entry.value.c_str(), 1);
    }
}

void load_from_working_directory() {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (ec) return;
    fs::path home;
    if (const char* h = std::getenv("HOME"); h && *h == '/') {
        home = h;
    } else if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) {
        home = pw->pw_dir;
    }
    home = home.lexically_normal();
    // The root and an empty path also lack a file name and are left as they are.
    if (!home.has_filename() && home != home.root_path()) home = home.parent_path();  // "/home/u/"
    if (auto file = find(cwd, home)) apply(*file);
}

}  // namespace veko::env_file
