/*
 * Builds the settings tree from YAML files and environment variables. load_file picks a path,
 * reads the bytes, checks that they are UTF-8, parses them, and has convert and scalar_node turn
 * the result into nodes whose scalars carry normalised text. merge lays one tree over another, and
 * apply_environment writes variables straight into the tree it is given, so a file merged after it
 * would override them. Failures travel as plain text in Result: the conversion helpers leave out
 * the file, and load_file appends " in <path>" once at the top.
 */
#include "configuration/settings_tree.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <tuple>

#include "core/text.h"

namespace veko::settings_tree {

namespace fs = std::filesystem;

Node Node::map(std::string origin) {
    Node n;
    n.kind = Kind::Map;
    n.origin = std::move(origin);
    return n;
}

Node Node::string(std::string text, std::string origin) {
    Node n;
    n.kind = Kind::String;
    n.text = std::move(text);
    n.origin = std::move(origin);
    return n;
}

// Relies on `keys` and `items` having the same length and order. The pointer goes into `items`, so
// it dangles once that vector grows.
const Node* Node::find(std::string_view key) const {
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i] == key) return &items[i];
    return nullptr;
}

Node* Node::find(std::string_view key) {
    return const_cast<Node*>(static_cast<const Node*>(this)->find(key));
}

// Grows `keys` and `items` together, which keeps them parallel and the keys unique. Adding a
// member may reallocate `items`, so references to siblings obtained earlier must not be used
// afterwards. A new member has an empty origin until the caller assigns one.
Node& Node::member(const std::string& key) {
    if (Node* existing = find(key)) return *existing;
    keys.push_back(key);
    items.emplace_back();
    return items.back();
}

namespace {

// Length of the UTF-8 sequence that starts at `i`, or 0 when the bytes there are not UTF-8.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    auto seq = fw::utf8_sequence_at(text, i);
    return seq.valid ? seq.length : 0;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// False for empty text, so an empty scalar or a lone "-" is not taken for an integer.
bool all_of(std::string_view s, bool (*pred)(char)) {
    return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A decimal integer literal as plain digits: no "+", no leading zeros, no "-0". Any length is kept
// exactly, so a long numeric key is not rounded.
std::string normalize_decimal_integer(std::string_view literal) {
    // Needs a non-empty literal with an optional sign followed by digits, which scalar_node checks
    // first. "-007" becomes "-7", and "+0" and "-0" both become "0".
    bool negative = literal.front() == '-';
    if (literal.front() == '-' || literal.front() == '+') literal.remove_prefix(1);
    auto first = literal.find_first_not_of('0');
    if (first == std::string_view::npos) return "0";
    return (negative ? "-" : "") + std::string(literal.substr(first));
}

// Gives nullopt when the digits exceed 64 unsigned bits; 0xFFFFFFFFFFFFFFFF still fits and gives
// 18446744073709551615. A plain literal that is too long then fails the float test at its "x" or
// "o" and ends up as a string.
std::optional<std::string> radix_integer(std::string_view digits, int base) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return std::to_string(value);
}

// Beyond this many places either side of the point no value fits a double; such a literal is
// refused rather than written out as an enormous text.
constexpr long kMaxDecimalExponent = 400;

// A YAML 1.2 float literal ([-+]?(.d+|d+(.d*)?)([eE][-+]?d+)?) in plain decimal notation, from its
// own digits: no exponent, no trailing fractional zeros, so 1.0 gives "1" and 1e3 gives "1000".
// nullopt: not a float literal; an empty text: a float that cannot be converted.
std::optional<std::string> normalize_float(std::string_view literal) {
    std::string_view s = literal;
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    std::size_t i = 0;
    std::string digits;
    // Place of the decimal point, counted from the start of `digits`. For "12.50e1" the digits are
    // "1250" and the point moves from 2 to 3; dropping the trailing zero leaves "125" with nothing
    // behind the point, so the result is "125".
    long point = 0;
    while (i < s.size() && is_digit(s[i])) digits += s[i++];
    point = static_cast<long>(digits.size());
    bool had_int = !digits.empty();
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) {
            digits += s[i++];
            had_frac = true;
        }
        // A lone "." has no digit on either side and is left to become a string.
        if (!had_int && !had_frac) return std::nullopt;
    } else if (!had_int) {
        return std::nullopt;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) exp_negative = s[i++] == '-';
        // "1e" and "1e+" lack exponent digits, so they are not floats.
        if (i == s.size()) return std::nullopt;
        long exponent = 0;
        while (i < s.size() && is_digit(s[i])) {
            // The cap keeps a long run of exponent digits from overflowing; anything near it is
            // far past kMaxDecimalExponent anyway.
            exponent = std::min<long>(exponent * 10 + (s[i++] - '0'), 1L << 40);
        }
        point += exp_negative ? -exponent : exponent;
    }
    if (i != s.size()) return std::nullopt;

    auto first = digits.find_first_not_of('0');
    // Zero is settled before the exponent limit, so "0e999" is "0" and not a failure. Unlike the
    // integer path, the sign is kept: "-0.0" gives "-0".
    if (first == std::string::npos) return negative ? "-0" : "0";
    digits.erase(0, first);
    // Dropping leading digits moves the point by the same amount. "0.05" has digits "005" and
    // point 1; after two zeros go, the digits are "5" and the point is -1, which prints as "0.05".
    point -= static_cast<long>(first);
    while (static_cast<long>(digits.size()) > point && digits.back() == '0') digits.pop_back();
    if (point > kMaxDecimalExponent || point < -kMaxDecimalExponent) return std::string();

    std::string out = negative ? "-" : "";
    auto len = static_cast<long>(digits.size());
    // The point lies before the digits, behind them or among them. "1e3" has one digit and point
    // 4, so three zeros are appended; "12.5" has three digits and point 2, so it is split.
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= len) {
        out += digits + std::string(static_cast<std::size_t>(point - len), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

// A sign is accepted before the infinities but not before the NaN spellings. These values have no
// decimal text, so scalar_node fails on them instead of keeping them as strings.
bool is_special_float(std::string_view s) {
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
    return s == ".inf" || s == ".Inf" || s == ".INF";
}

std::string float_failure(std::string_view literal) {
    return fmt::format("Parsing {} as floating point number failed", literal);
}

constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";

// Resolves a scalar by the YAML 1.2 core schema (or its explicit tag). Errors are the text before
// " in <path>".
Result<Node, std::string> scalar_node(const YAML::Node& y, const std::string& origin) {
    const std::string& s = y.Scalar();
    const std::string& tag = y.Tag();
    Node n;
    n.origin = origin;
    auto as_string = [&] {
        n.kind = Node::Kind::String;
        n.text = s;
        return n;
    };
    // yaml-cpp tags quoted scalars "!", so a quoted "123" or "true" stays a string while the bare
    // word is resolved below.
    if (tag == "!" || tag == kTagStr) return as_string();
    if (tag == kTagNull) return n;

    // A tag outside the known ones is treated like no tag, and the text alone decides the kind.
    bool plain = tag == "?" || tag.empty() || (tag != kTagInt && tag != kTagFloat && tag != kTagBool);
    if (plain || tag == kTagBool) {
        if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
            n.kind = Node::Kind::Boolean;
            n.text = (s[0] == 't' || s[0] == 'T') ? "true" : "false";
            return n;
        }
    }
    if (plain || tag == kTagInt) {
        // The sign is removed for the digit test only; the full text goes to
        // normalize_decimal_integer. Hexadecimal and octal take no sign, so "-0x10" remains a
        // string.
        std::string_view body = s;
        if (!body.empty() && (body.front() == '-' || body.front() == '+')) body.remove_prefix(1);
        std::optional<std::string> integer;
        if (all_of(body, is_digit)) {
            integer = normalize_decimal_integer(s);
        } else if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && all_of(std::string_view(s).substr(2), is_hex)) {
            integer = radix_integer(std::string_view(s).substr(2), 16);
        } else if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && all_of(std::string_view(s).substr(2), is_octal)) {
            integer = radix_integer(std::string_view(s).substr(2), 8);
        }
        // Integers must be settled before floats, because normalize_float would also accept "12".
        if (integer) {
            n.kind = Node::Kind::Integer;
            n.text = std::move(*integer);
            return n;
        }
    }
    if (plain || tag == kTagFloat) {
        if (is_special_float(s)) return unexpected(float_failure(s));
        if (auto f = normalize_float(s)) {
            // An empty text marks a float beyond the exponent limit: "1e500" puts the point at
            // 501, over 400, and fails the load.
            if (f->empty()) return unexpected(float_failure(s));
            n.kind = Node::Kind::Float;
            n.text = std::move(*f);
            return n;
        }
        if (tag == kTagFloat) return unexpected(float_failure(s));
    }
    return as_string();
}

std::string render_key(const YAML::Node& key) {
    if (key.IsNull()) return "null";
    // Flow style renders a list or map used as a key in compact inline form, to suit an error
    // text.
    YAML::Emitter out;
    out << YAML::Flow << key;
    return out.c_str();
}

// Recurses depth first and stops at the first error. Every node, however deep, gets the same
// origin.
Result<Node, std::string> convert(const YAML::Node& y, const std::string& origin) {
    switch (y.Type()) {
        case YAML::NodeType::Scalar: return scalar_node(y, origin);
        case YAML::NodeType::Sequence: {
            Node n;
            n.kind = Node::Kind::List;
            n.origin = origin;
            for (const auto& item : y) {
                auto child = convert(item, origin);
                if (!child) return child;
                n.items.push_back(std::move(*child));
            }
            return n;
        }
        case YAML::NodeType::Map: {
            Node n = Node::map(origin);
            for (const auto& entry : y) {
                if (!entry.first.IsScalar())
                    return unexpected(fmt::format("Cannot parse {} because it is an unsupported hash key type",
                                                  render_key(entry.first)));
                // Keys go through the same resolution as values, so 0x10 and 16 name one member,
                // "16", and 1.0 becomes "1".
                auto key = scalar_node(entry.first, origin);
                if (!key) return key;
                // A scalar key tagged as null resolves to a Null node, which has no text to serve
                // as a name.
                if (!key->is_scalar())
                    return unexpected(fmt::format("Cannot parse {} because it is an unsupported hash key type",
                                                  entry.first.Scalar()));
                auto value = convert(entry.second, origin);
                if (!value) return value;
                // A repeated key: the later entry wins.
                n.member(key->text) = std::move(*value);
            }
            return n;
        }
        // Null and undefined YAML nodes become a Null node that still knows its origin.
        default: {
            Node n;
            n.origin = origin;
            return n;
        }
    }
}

bool is_file(const fs::path& p) {
    // With the error code, a path that cannot be examined counts as no file instead of throwing.
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Which file is read for `name`; errors are the loader's texts.
Result<fs::path, std::string> resolve(const fs::path& name) {
    // An existing file with the exact name decides the outcome: if its extension is wrong, the
    // load fails without trying the longer names. The comparison is case-sensitive, so ".YAML" is
    // refused.
    if (is_file(name)) {
        auto ext = name.extension().string();
        if (ext == ".yaml" || ext == ".yml") return name;
        return unexpected(fmt::format("configuration file \"{}\" is not of a supported file format", name.string()));
    }
    for (const char* ext : {".yaml", ".yml"}) {
        // The extension is appended, not substituted: "settings.prod" is tried as
        // "settings.prod.yaml".
        fs::path candidate = name.string() + ext;
        if (is_file(candidate)) return candidate;
    }
    return unexpected(fmt::format("configuration file \"{}\" not found", name.string()));
}

Result<std::string, std::string> read_text(const fs::path& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return unexpected(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
    std::string text;
    char buf[16384];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, file.get())) > 0) text.append(buf, got);
    // fread returns 0 both at the end of the file and on an error; this tells the two apart, so a
    // partial text is not parsed.
    if (std::ferror(file.get()))
        return unexpected(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
    if (!fw::is_valid_utf8(text))
        return unexpected(fmt::format("cannot read {}: the file is not valid UTF-8", path.string()));
    return text;
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out = "\"";
    // Steps over whole UTF-8 sequences, or one byte where none is valid, so a stray 0xFF is
    // written as \xFF and scanning resumes right behind it.
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = utf8_sequence_length(text, i);
        if (len == 0) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        if (text[i] == '"' || text[i] == '\\') out += '\\';
        out.append(text.substr(i, len));
        i += len;
    }
    out += '"';
    return out;
}

std::string describe(const Node& node) {
    switch (node.kind) {
        case Node::Kind::Null: return "unit value";
        case Node::Kind::String: return "string " + settings_tree::quoted(node.text);
        case Node::Kind::Integer: return fmt::format("integer `{}`", node.text);
        // normalize_float drops an empty fraction, so 1.0 is stored as "1"; ".0" is put back here
        // to tell it from an integer.
        case Node::Kind::Float:
            return fmt::format("floating point `{}{}`", node.text,
                               node.text.find('.') == std::string::npos ? ".0" : "");
        case Node::Kind::Boolean: return fmt::format("boolean `{}`", node.text);
        case Node::Kind::List: return "sequence";
        case Node::Kind::Map: return "map";
    }
    return "unit value";
}

Result<Node, std::string> load_file(const fs::path& name) {
    auto path = resolve(name);
    if (!path) return unexpected(std::move(path).error());
    auto text = read_text(*path);
    if (!text) return unexpected(std::move(text).error());
    const std::string where = path->string();

    std::vector<YAML::Node> documents;
    try {
        documents = YAML::LoadAll(*text);
    } catch (const YAML::Exception& e) {
        return unexpected(fmt::format("{} in {}", e.what(), where));
    }
    if (documents.size() > 1)
        return unexpected(fmt::format("Got {} YAML documents, expected 1 in {}", documents.size(), where));
    // A text without any document counts as an empty map, so merging it adds no keys.
    if (documents.empty()) return Node::map(where);

    auto root = convert(documents.front(), where);
    if (!root) return unexpected(fmt::format("{} in {}", root.error(), where));
    if (root->kind != Node::Kind::Map)
        return unexpected(fmt::format("invalid type: {}, expected a map in {}", describe(*root), where));
    return root;
}

// A null or a list in `incoming` also replaces what was there; lists are not joined.
void merge(Node& into, Node incoming) {
    if (incoming.kind != Node::Kind::Map) {
        into = std::move(incoming);
        return;
    }
    // A map laid over a scalar, list or null discards the old value first. The reference from
    // member stays valid during the recursive call, which only changes that child.
    if (into.kind != Node::Kind::Map) into = Node::map(incoming.origin);
    for (std::size_t i = 0; i < incoming.keys.size(); ++i) merge(into.member(incoming.keys[i]), std::move(incoming.items[i]));
}

Result<void, std::string> apply_environment(Node& tree, const char* const* environment) {
    struct Override {
        std::string key;  // lower-cased, "__" not yet replaced
        std::string name;
        std::string value;
    };
    // Variables are all collected before the tree is touched, so a failing value leaves the tree
    // as it was. A null `environment` gives no overrides.
    std::vector<Override> overrides;
    for (auto entry = environment; entry && *entry; ++entry) {
        std::string_view line(*entry);
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = line.substr(0, eq);
        if (!fw::is_valid_utf8(name)) continue;
        // A bare "APP_" has no path and is skipped. The rest is lower-cased while tree lookups are
        // exact, so a variable reaches only keys without ASCII capitals.
        if (name.size() <= 4 || lower_ascii(name.substr(0, 4)) != "app_") continue;
        std::string key = lower_ascii(name.substr(4));
        std::string_view value = line.substr(eq + 1);
        // Checked after the prefix test, so undecodable data in unrelated variables does not stop
        // the load.
        if (!fw::is_valid_utf8(value))
            return unexpected(fmt::format("env variable {} contains non-Unicode data: {}", settings_tree::quoted(key), settings_tree::quoted(value)));
        overrides.push_back({std::move(key), std::string(name), std::string(value)});
    }
    // The environment has no order of its own; this one makes a section variable land before the
    // key variables inside it.
    std::sort(overrides.begin(), overrides.end(),
              [](const Override& a, const Override& b) { return std::tie(a.key, a.name) < std::tie(b.key, b.name); });

    const std::string origin(kEnvironmentOrigin);
    // When two names differ only in case, the later in byte order wins: "app_port" is applied
    // after "APP_PORT".
    for (auto& o : overrides) {
        std::vector<std::string> path;
        std::size_t start = 0;
        // Runs up to and including the end so that the last piece is stored too. A "." separates
        // levels just as "__" does: "db__host.name" gives "db", "host", "name", while "a___b"
        // gives "a" and "_b". At least one piece results, which path.back() below needs.
        for (std::size_t i = 0; i <= o.key.size();) {
            if (i == o.key.size() || o.key.compare(i, 2, "__") == 0 || o.key[i] == '.') {
                path.push_back(o.key.substr(start, i - start));
                if (i == o.key.size()) break;
                i += o.key[i] == '.' ? 1 : 2;
                start = i;
            } else {
                ++i;
            }
        }
        Node* at = &tree;
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            Node& next = at->member(path[i]);
            // A freshly added null, or a text set by a section variable, gives way to a map here,
            // losing its old value.
            if (next.kind != Node::Kind::Map) next = Node::map(origin);
            at = &next;
        }
        // The value is stored as a String even when it looks like a number, and it replaces a
        // whole section if the path names one.
        at->member(path.back()) = Node::string(std::move(o.value), origin);
    }
    return {};
}

}  // namespace veko::settings_tree
