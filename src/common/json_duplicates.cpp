/*
 * Parses JSON text through a SAX handler that passes each event on to the library's DOM builder
 * while it tracks the open containers in a stack of frames. A key already seen in its object is
 * recorded with that object's JSON pointer, built from the frames around it. The lookup functions
 * then work on the finished list by comparing pointer texts.
 */
#include "common/json_duplicates.h"

#include <algorithm>

namespace veko::json_dup {
namespace {

// Escapes as JSON pointers require: the key "a/b~c" becomes "/a~1b~0c". Pointers passed to find()
// or below() must be escaped the same way to match.
void append_pointer_token(std::string& out, std::string_view token) {
    out.push_back('/');
    for (char c : token) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out.push_back(c);
    }
}

// The library's DOM builder, plus a record of the keys of every open object within `max_depth`.
class ListingSax {
public:
    ListingSax(Json& root, DuplicateKeys& duplicates, std::size_t max_depth)
        : dom_(root, false), duplicates_(duplicates), max_depth_(max_depth) {}

    bool null() { return value(), dom_.null(); }
    bool boolean(bool v) { return value(), dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return value(), dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return value(), dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const Json::string_t& s) { return value(), dom_.number_float(v, s); }
    bool string(Json::string_t& v) { return value(), dom_.string(v); }
    bool binary(Json::binary_t& v) { return value(), dom_.binary(v); }
    bool start_object(std::size_t n) {
        // Must come before push(): the new object is an element of the enclosing container, whose
        // frame is still on top here.
        value();
        push(true);
        return dom_.start_object(n);
    }
    bool key(Json::string_t& k) {
        Frame& top = frames_[depth_ - 1];
        // Arrays count towards the depth as well, so in {"data":[{...}]} the inner object is at
        // depth 3.
        if (depth_ <= max_depth_) {
            if (std::find(top.keys.begin(), top.keys.end(), k) != top.keys.end()) {
                // The repeat is not added to the seen keys, yet each further repeat is recorded: a
                // key given three times yields two entries.
                duplicates_.push_back({pointer(), k});
            } else {
                top.keys.push_back(k);
            }
        }
        top.key = k;
        return dom_.key(k);
    }
    bool end_object() {
        pop();
        return dom_.end_object();
    }
    bool start_array(std::size_t n) {
        value();
        push(false);
        return dom_.start_array(n);
    }
    bool end_array() {
        pop();
        return dom_.end_array();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string_view what = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (auto close = what.find("] "); !what.empty() && what.front() == '[' && close != std::string_view::npos)
            what.remove_prefix(close + 2);
        // Copied because the view points into the exception's own text. Returning false stops the
        // parse.
        error_ = std::string(what);
        return false;
    }

    const std::optional<std::string>& error() const { return error_; }

private:
    struct Frame {
        bool object = false;
        std::vector<std::string> keys;  // few per record: a linear search beats a set
        std::string key;                // the member being read
        std::size_t next_index = 0;     // elements begun so far
    };

    // A value begins: an array counts its elements.
    void value() {
        if (depth_ > 0 && !frames_[depth_ - 1].object) ++frames_[depth_ - 1].next_index;
    }
    // Frames are kept and reused, so their key lists keep their capacity across records.
    void push(bool object) {
        if (depth_ == frames_.size()) frames_.emplace_back();
        // The reference is taken after emplace_back(), which may move the frames.
        Frame& f = frames_[depth_++];
        f.object = object;
        f.keys.clear();
        f.key.clear();
        f.next_index = 0;
    }
    void pop() { --depth_; }

    // The pointer of the innermost open object.
    std::string pointer() const {
        std::string out;
        // Stops before the innermost frame, since its own key or index lies inside the object
        // being named. With {"data":[{"a":1,"a":2}]} the outer frames give "/data" and "/0".
        for (std::size_t i = 0; i + 1 < depth_; ++i) {
            const Frame& f = frames_[i];
            if (f.object) append_pointer_token(out, f.key);
            else append_pointer_token(out, std::to_string(f.next_index - 1));
        }
        return out;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    DuplicateKeys& duplicates_;
    std::size_t max_depth_;
    std::vector<Frame> frames_;
    std::size_t depth_ = 0;
    std::optional<std::string> error_;
};

}  // namespace

// Adds to the list without clearing it; repeats found before a syntax error stay in it even though
// no value is returned.
Result<Json, std::string> parse(std::string_view text, DuplicateKeys& duplicates, std::size_t max_depth) {
    Json root;
    ListingSax sax(root, duplicates, max_depth);
    Json::sax_parse(text, &sax);
    if (sax.error()) return unexpected(*sax.error());
    return root;
}

const DuplicateKey* find(const DuplicateKeys& duplicates, std::string_view pointer) {
    for (const auto& d : duplicates)
        if (d.object == pointer) return &d;
    return nullptr;
}

DuplicateKeys below(const DuplicateKeys& duplicates, std::string_view prefix) {
    DuplicateKeys out;
    for (const auto& d : duplicates) {
        std::string_view p = d.object;
        // With the prefix "/data/1", "/data/1/x" becomes "/x", "/data/1" itself becomes "" and
        // "/data/10" is dropped by the check for "/". An empty prefix keeps every entry as it is.
        if (p.substr(0, prefix.size()) != prefix) continue;
        p.remove_prefix(prefix.size());
        if (!p.empty() && p.front() != '/') continue;  // "/data2" is not below "/data"
        out.push_back({std::string(p), d.key});
    }
    return out;
}

std::string duplicate_text(const DuplicateKey& duplicate) { return "duplicate field `" + duplicate.key + "`"; }

}  // namespace veko::json_dup
