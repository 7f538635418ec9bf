/*
 * Turns Markdown files into HTML for the page, with md4c doing the parsing. A command collects the
 * candidate folders, picks a file, reads it as UTF-8 and hands the text to render_markdown
 * together with the folder its images are relative to. Rendering first lifts footnote definitions
 * out and puts private-use markers in their place, then sends the main text and each note body
 * separately through render_fragment, and finally lets FootnoteWriter turn the markers into links
 * and note blocks. render_fragment is where local images become data URLs, link and image schemes
 * are filtered and heading attributes are applied. Errors travel back as text in a Result, while
 * an image that cannot be embedded keeps its source and goes through the scheme filter.
 */
#include "command/markdown_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <md4c-html.h>
#include <md4c.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "common/base64.h"
#include "core/text.h"

#ifndef VEKO_NATIVE_PROJECT_DIR
#error "VEKO_NATIVE_PROJECT_DIR must name the native project's folder"
#endif

namespace veko {
namespace {

namespace fs = std::filesystem;

// Used by both image_sources and to_html, and the two must parse alike: render_fragment pairs the
// n-th parsed image with the n-th <img> in the output. MD_FLAG_NOHTML makes raw HTML come out as
// escaped text, so the literal "<img", "<a" and "<h2>" searched for later are tags written by
// md4c.
constexpr unsigned kParserFlags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS | MD_FLAG_NOHTML;

// ---- files --------------------------------------------------------------------------------------

// The whole file; the error is the system's description.
Result<std::string, std::string> read_bytes(const fs::path& path) {
    // Opened without waiting, then refused unless a regular file: a named pipe or a device would
    // hold the call open for as long as nothing writes to it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return unexpected(std::string(std::strerror(errno)));
    struct stat st {};
    // A directory passes this test on purpose of the condition: the read below then fails on it,
    // and the caller gets the system's own description instead of the text here.
    if (::fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
        ::close(fd);
        return unexpected(std::string("not a regular file"));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::string text;
    char buffer[65536];
    // read may deliver less than the buffer holds, so only a result of 0 ends the file. EINTR
    // means a signal came before any data, and the same read is simply repeated.
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The text is copied before close, which may itself change errno.
            std::string error = std::strerror(errno);
            ::close(fd);
            return unexpected(error);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// The whole file as UTF-8 text.
Result<std::string, std::string> read_text(const fs::path& path) {
    auto bytes = read_bytes(path);
    // Checked here because the renderer and the JSON answer both work on text. Images go through
    // read_bytes directly and skip this check.
    if (bytes && !fw::is_valid_utf8(*bytes)) return unexpected(std::string("stream did not contain valid UTF-8"));
    return bytes;
}

// Whether `path`, with links resolved, names `base` or something below it. A path that does not
// exist is under nothing.
bool lies_under(const fs::path& path, const fs::path& base) {
    // The error_code overloads report a missing path as an error value; the plain ones would throw
    // filesystem_error.
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    if (ec) return false;
    const fs::path real_base = fs::canonical(base, ec);
    if (ec) return false;
    auto b = real_base.begin();
    auto p = real.begin();
    // Compares whole path components, not characters: with base /a/docs, the path /a/docs-old/x
    // fails at "docs-old" against "docs", while /a/docs/x runs through the base and succeeds. The
    // base itself also counts as under it.
    for (; b != real_base.end(); ++b, ++p) {
        if (p == real.end() || *p != *b) return false;
    }
    return true;
}

// "base" joined with "rel": a "/" between them, even for an empty `rel`.
fs::path join(const fs::path& base, std::string_view rel) {
    // Built as a string because the path operator "/" would discard the base when `rel` starts
    // with a slash; here "/a" and "/b" give "/a//b", still below /a. An empty base would yield an
    // absolute path, which image_base_of prevents by answering ".".
    std::string out = base.string();
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(rel);
    return out;
}

// A bare "README.md" has an empty parent path. The "." keeps its images relative to the current
// directory and gives lies_under a folder it can resolve.
fs::path image_base_of(const fs::path& file) {
    fs::path parent = file.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// The extension is compared as written, and whatever is not listed gets image/png. A dot in first
// place does not start an extension, so ".svg" counts as a name without one.
std::string_view mime_of(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return "image/png";
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    if (ext == "svg") return "image/svg+xml";
    return "image/png";
}

// ---- addresses ----------------------------------------------------------------------------------

// The few character references md4c writes into attributes, and numeric ones.
std::string html_unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out.push_back(text[i]);
            continue;
        }
        // Without a closing semicolon the ampersand is ordinary text and is copied alone; the loop
        // then goes on with the very next character.
        const auto semi = text.find(';', i);
        if (semi == std::string_view::npos) {
            out.push_back('&');
            continue;
        }
        std::string_view name = text.substr(i + 1, semi - i - 1);
        static const std::map<std::string_view, char> kNamed = {
            {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
        if (auto it = kNamed.find(name); it != kNamed.end()) {
            out.push_back(it->second);
        } else if (name.size() > 1 && name[0] == '#') {
            const bool hex = name[1] == 'x' || name[1] == 'X';
            // For "&#x6A;" the name is "#x6A", the digits are "6A" in base 16, and the result is
            // "j". Codes from 0x80 up become "?", which is enough for scheme_of because no scheme
            // contains such a character; attribute_text decodes them properly itself.
            unsigned long code = std::strtoul(std::string(name.substr(hex ? 2 : 1)).c_str(), nullptr, hex ? 16 : 10);
            out.push_back(code < 0x80 ? static_cast<char>(code) : '?');
        } else {
            // An unknown name is copied whole, ampersand and semicolon included, so nothing of the
            // address is lost.
            out.append(text.substr(i, semi - i + 1));
        }
        i = semi;
    }
    return out;
}

// The scheme a browser would read from an address (lower case), or empty when it has none.
std::string scheme_of(std::string_view address) {
    // Browsers drop tabs and line breaks anywhere in an address and control characters or spaces
    // before it. Doing the same first means " java\nscript:x" is read as "javascript" and not as
    // an address without a scheme.
    std::string cleaned;
    for (char c : address) {
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (cleaned.empty() && static_cast<unsigned char>(c) <= 0x20) continue;
        cleaned.push_back(c);
    }
    std::string scheme;
    for (char c : cleaned) {
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (c == ':') return scheme;
        // Any character that cannot stand in a scheme, before a colon is met, makes the address
        // relative: "docs/a:b" stops at the slash and yields empty. Digits, "+", "-" and "." are
        // accepted only after a first letter.
        if (!alpha && !(other && !scheme.empty())) return {};
        // Setting bit 0x20 lowers letters and leaves digits, "+", "-" and "." as they are, since
        // those already have that bit.
        scheme.push_back(static_cast<char>(c | 0x20));
    }
    return {};
}

// Takes the value as it stands in the HTML and decodes it first, so a scheme spelled with
// character references is compared in its real form. An empty scheme lets relative addresses and
// "#fragment" links through.
bool allowed_link(std::string_view escaped) {
    const std::string scheme = scheme_of(html_unescape(escaped));
    return scheme.empty() || scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel" ||
           scheme == "asset";
}

// Differs from allowed_link in accepting "data", which embedded pictures need, and in leaving out
// "mailto" and "tel".
bool allowed_image(std::string_view escaped) {
    const std::string scheme = scheme_of(html_unescape(escaped));
    return scheme.empty() || scheme == "http" || scheme == "https" || scheme == "data" || scheme == "asset";
}

// ---- images as the parser sees them -------------------------------------------------------------

// The text of an attribute after the parser's escapes, with character references decoded.
std::string attribute_text(const MD_ATTRIBUTE& attr) {
    std::string out;
    if (!attr.substr_offsets) return std::string(attr.text, attr.size);
    // md4c cuts the attribute into adjoining pieces: piece i runs from offset i to offset i + 1,
    // and the offset equal to attr.size closes the table. Reading i + 1 is therefore valid for
    // each piece the loop enters.
    for (std::size_t i = 0; attr.substr_offsets[i] < attr.size; ++i) {
        const MD_OFFSET begin = attr.substr_offsets[i];
        const MD_OFFSET end = attr.substr_offsets[i + 1];
        std::string_view part(attr.text + begin, end - begin);
        switch (attr.substr_types[i]) {
            case MD_TEXT_NULLCHAR: out += "\xEF\xBF\xBD"; break;
            case MD_TEXT_ENTITY: {
                std::string decoded = html_unescape(part);
                if (part.size() > 2 && part[1] == '#') {
                    // Numeric references beyond ASCII, written out in UTF-8.
                    const bool hex = part[2] == 'x' || part[2] == 'X';
                    // The digits lie between "&#x" or "&#" and the semicolon. For "&#x4E2D;" (8
                    // characters) substr(3, 4) gives "4E2D", which is written below as E4 B8 AD;
                    // for "&#65;" substr(2, 2) gives "65".
                    unsigned long cp =
                        std::strtoul(std::string(part.substr(hex ? 3 : 2, part.size() - (hex ? 4 : 3))).c_str(), nullptr,
                                     hex ? 16 : 10);
                    // Zero, surrogates and values past the last code point have no valid UTF-8
                    // form, so they become the replacement character, the same one used for a null
                    // character above.
                    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
                    decoded.clear();
                    if (cp < 0x80) {
                        decoded.push_back(static_cast<char>(cp));
                    } else if (cp < 0x800) {
                        decoded.push_back(static_cast<char>(0xC0 | (cp >> 6)));
                        decoded.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
                    } else if (cp < 0x10000) {
                        decoded.push_back(static_cast<char>(0xE0 | (cp >> 12)));
                        decoded.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                        decoded.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
                    } else {
                        decoded.push_back(static_cast<char>(0xF0 | (cp >> 18)));
                        decoded.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
                        decoded.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                        decoded.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
                    }
                }
                out += decoded;
                break;
            }
            default: out.append(part); break;
        }
    }
    return out;
}

// The sources of the images the HTML writer turns into <img> elements, in document order: an
// image inside another image's description becomes part of its alt text and is not one.
std::vector<std::string> image_sources(std::string_view markdown) {
    // The parser is run just for the sources, because the HTML holds them percent-encoded: "my
    // pic.png" appears there as "my%20pic.png", which would not name the file on disk.
    struct State {
        std::vector<std::string> sources;
        int nesting = 0;
    } state;
    MD_PARSER parser{};
    parser.flags = kParserFlags;
    // md4c calls these five callbacks without testing for null, so even the idle ones must be set.
    // A non-zero return would abort the parse.
    parser.enter_block = [](MD_BLOCKTYPE, void*, void*) { return 0; };
    parser.leave_block = [](MD_BLOCKTYPE, void*, void*) { return 0; };
    parser.enter_span = [](MD_SPANTYPE type, void* detail, void* user) {
        auto* s = static_cast<State*>(user);
        if (type != MD_SPAN_IMG) return 0;
        // Only an image entered at nesting 0 is recorded. Recording an inner one as well would
        // shift each later index against the <img> elements in the HTML.
        if (s->nesting++ == 0) s->sources.push_back(attribute_text(static_cast<MD_SPAN_IMG_DETAIL*>(detail)->src));
        return 0;
    };
    parser.leave_span = [](MD_SPANTYPE type, void*, void* user) {
        if (type == MD_SPAN_IMG) --static_cast<State*>(user)->nesting;
        return 0;
    };
    parser.text = [](MD_TEXTTYPE, const MD_CHAR*, MD_SIZE, void*) { return 0; };
    md_parse(markdown.data(), static_cast<MD_SIZE>(markdown.size()), &parser, &state);
    return state.sources;
}

// ---- rendering ----------------------------------------------------------------------------------

std::string to_html(std::string_view markdown) {
    std::string html;
    html.reserve(markdown.size() + markdown.size() / 4);
    // md4c delivers the output in pieces, and the callback appends each one to `html` through the
    // user pointer.
    md_html(
        markdown.data(), static_cast<MD_SIZE>(markdown.size()),
        [](const MD_CHAR* text, MD_SIZE size, void* user) { static_cast<std::string*>(user)->append(text, size); },
        &html, kParserFlags, 0);
    return html;
}

// Replaces the value of every `prefix"..."` attribute in `html` by what `change` makes of it
// (its index among them and the escaped value); nullopt drops the attribute.
template <typename Change>
std::string rewrite_attribute(const std::string& html, std::string_view tag_start, std::string_view attribute,
                              Change change) {
    // Matches only when the attribute directly follows the tag name, as in `<img src="`, which is
    // how md4c writes src and href.
    const std::string prefix = std::string(tag_start) + " " + std::string(attribute) + "=\"";
    std::string out;
    out.reserve(html.size());
    std::size_t pos = 0;
    std::size_t index = 0;
    for (;;) {
        const auto at = html.find(prefix, pos);
        // npos is passed along, so a missing tag and a missing closing quote both end in the one
        // branch that copies the rest unchanged.
        const auto value_begin = at == std::string::npos ? at : at + prefix.size();
        const auto value_end = at == std::string::npos ? at : html.find('"', value_begin);
        if (value_end == std::string::npos) {
            out.append(html, pos);
            return out;
        }
        out.append(html, pos, at - pos);
        // The next quote does end the value, because md4c escapes quotes inside it. What `change`
        // returns is inserted as it is and must already be fit for a quoted attribute. The index
        // counts matches from 0 in document order.
        auto value = change(index++, std::string_view(html).substr(value_begin, value_end - value_begin));
        out += tag_start;
        if (value) {
            out.push_back(' ');
            out += attribute;
            out += "=\"";
            out += *value;
            out.push_back('"');
        }
        // The search resumes after the old value in `html`, so replaced text is never scanned
        // again.
        pos = value_end + 1;
    }
}

// Asks for at least one character after the sign; "{#}" or "{.}" therefore stays part of the
// title.
bool is_attribute_token(std::string_view token) {
    return token.size() > 1 && (token.front() == '#' || token.front() == '.');
}

// "<h2>Title {#id .a .b}</h2>" becomes "<h2 id="id" class="a b">Title</h2>".
std::string apply_heading_attributes(const std::string& html) {
    std::string out;
    out.reserve(html.size());
    std::size_t pos = 0;
    for (;;) {
        // Only a bare "<h1>" to "<h6>" is taken; "<hr>" is passed over because its third character
        // is not a digit. The same digit then builds the closing tag to look for.
        auto open = html.find("<h", pos);
        while (open != std::string::npos &&
               !(open + 3 < html.size() && html[open + 2] >= '1' && html[open + 2] <= '6' && html[open + 3] == '>'))
            open = html.find("<h", open + 1);
        if (open == std::string::npos) break;
        const std::string close_tag = std::string("</h") + html[open + 2] + ">";
        const auto close = html.find(close_tag, open);
        if (close == std::string::npos) break;
        out.append(html, pos, open - pos);
        std::string_view inner = std::string_view(html).substr(open + 4, close - open - 4);
        std::string id;
        std::vector<std::string_view> classes;
        bool attributes = false;
        if (const auto brace = inner.rfind('{'); !inner.empty() && inner.back() == '}' && brace != std::string_view::npos) {
            // For "Title {#id .a .b}" the brace is at 6 and the size is 17, so substr(7, 9) gives
            // "#id .a .b" without the braces.
            std::string_view block = inner.substr(brace + 1, inner.size() - brace - 2);
            std::vector<std::string_view> tokens;
            std::size_t i = 0;
            while (i < block.size()) {
                while (i < block.size() && block[i] == ' ') ++i;
                std::size_t j = i;
                while (j < block.size() && block[j] != ' ') ++j;
                if (j > i) tokens.push_back(block.substr(i, j - i));
                i = j;
            }
            // Text arrives escaped, so a quote or an angle bracket means the brace sits inside a tag.
            attributes = !tokens.empty() && std::all_of(tokens.begin(), tokens.end(), is_attribute_token) &&
                         block.find_first_of("<>\"") == std::string_view::npos;
            // One token of another kind leaves the whole block in the title as text. Of several
            // ids the last wins, while classes are collected in the order written.
            if (attributes) {
                for (auto t : tokens) {
                    if (t.front() == '#') id = std::string(t.substr(1));
                    else classes.push_back(t.substr(1));
                }
                inner = inner.substr(0, brace);
                while (!inner.empty() && inner.back() == ' ') inner.remove_suffix(1);
            }
        }
        // Copies "<h2" without its ">", so that the attributes can be put in before the tag is
        // closed.
        out.append(html, open, 3);
        if (attributes) {
            if (!id.empty()) out += " id=\"" + id + "\"";
            if (!classes.empty()) {
                out += " class=\"";
                for (std::size_t k = 0; k < classes.size(); ++k) {
                    if (k) out.push_back(' ');
                    out += classes[k];
                }
                out.push_back('"');
            }
        }
        out.push_back('>');
        out += inner;
        out += close_tag;
        pos = close + close_tag.size();
    }
    out.append(html, pos);
    return out;
}

// One markdown text to HTML: images rewritten, addresses filtered, heading attributes applied.
std::string render_fragment(std::string_view markdown, const fs::path& image_base) {
    // Must be taken from the same markdown that to_html renders, as the lambda below looks a
    // source up by the position of its <img>.
    const std::vector<std::string> sources = image_sources(markdown);
    std::string html = to_html(markdown);
    html = rewrite_attribute(html, "<img", "src", [&](std::size_t index, std::string_view value) {
        if (index < sources.size()) {
            std::string rewritten = rewrite_markdown_image_src(sources[index], image_base);
            // A changed source is a data URL and goes in directly, having nothing to escape. An
            // unchanged one falls through to the filter, which uses the already escaped `value`
            // from the HTML and not the decoded source.
            if (rewritten != sources[index]) return std::optional<std::string>(std::move(rewritten));
        }
        // A refused image keeps an empty src, whereas a refused link below loses its href
        // altogether and remains as plain text in an <a>.
        return std::optional<std::string>(allowed_image(value) ? std::string(value) : std::string());
    });
    html = rewrite_attribute(html, "<a", "href", [](std::size_t, std::string_view value) {
        return allowed_link(value) ? std::optional<std::string>(std::string(value)) : std::nullopt;
    });
    return apply_heading_attributes(html);
}

// ---- footnotes ----------------------------------------------------------------------------------

// Markers that stand in for footnotes while md4c renders: private-use characters it passes on.
constexpr std::string_view kDefOpen = "\xEE\x80\x80";
// The four markers are U+E000 to U+E003 in UTF-8. Each opening one is followed by a decimal note
// index and its closing partner.
constexpr std::string_view kDefClose = "\xEE\x80\x81";
constexpr std::string_view kRefOpen = "\xEE\x80\x82";
constexpr std::string_view kRefClose = "\xEE\x80\x83";

// The two vectors grow together, and the shared position is the index written into the markers. A
// label defined twice keeps both entries; references go to the first.
struct Footnotes {
    std::vector<std::string> labels;  // by definition index
    std::vector<std::string> bodies;  // markdown, references already marked
};

// Counts spaces only. A tab stops the count, which is why extract_footnotes tests for a leading
// tab separately.
std::size_t leading_spaces(std::string_view line) {
    std::size_t n = 0;
    while (n < line.size() && line[n] == ' ') ++n;
    return n;
}

// "\r" counts as blank because split_lines leaves it on the lines of a CRLF file.
bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// "[^label]: text" with at most three spaces before it: the label and the text.
std::optional<std::pair<std::string, std::string>> definition_start(std::string_view line) {
    const std::size_t indent = leading_spaces(line);
    if (indent > 3 || line.substr(indent, 2) != "[^") return std::nullopt;
    const std::size_t label_begin = indent + 2;
    std::size_t i = label_begin;
    while (i < line.size() && line[i] != ']' && line[i] != ' ' && line[i] != '\t') ++i;
    // Rejects an empty label and one broken off by a space or tab. For "  [^a]: x" the label
    // begins at 4, i stops at 5 on "]:", and the text left after trimming is "x".
    if (i == label_begin || line.substr(i, 2) != "]:") return std::nullopt;
    std::string_view rest = line.substr(i + 2);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    return std::make_pair(std::string(line.substr(label_begin, i - label_begin)), std::string(rest));
}

// A line that begins a new block and so ends a footnote paragraph that it would otherwise continue.
bool starts_block(std::string_view line) {
    line.remove_prefix(std::min<std::size_t>(leading_spaces(line), line.size()));
    if (line.empty()) return true;
    const char c = line.front();
    // A leading digit counts as a list number only when "." or ")" is among the first ten
    // characters: "12. x" ends the note, "3 apples" continues it.
    return c == '#' || c == '>' || c == '-' || c == '*' || c == '+' || c == '`' || c == '~' || c == '|' ||
           definition_start(line).has_value() || (c >= '0' && c <= '9' && line.find_first_of(".)") < 10);
}

// Remembers what opened a code block, since the closing line must use the same character and be at
// least as long.
struct Fence {
    char marker = 0;
    std::size_t length = 0;
};

// Whether `line` opens (or, with `open`, closes) a fenced code block.
std::optional<Fence> fence_of(std::string_view line) {
    const std::size_t indent = leading_spaces(line);
    // The second test covers empty lines and lines of up to three spaces, where line[indent] would
    // lie past the end.
    if (indent > 3 || indent >= line.size()) return std::nullopt;
    const char c = line[indent];
    if (c != '`' && c != '~') return std::nullopt;
    std::size_t n = 0;
    while (indent + n < line.size() && line[indent + n] == c) ++n;
    if (n < 3) return std::nullopt;
    return Fence{c, n};
}

// The views point into `text`, which must outlive them. A final newline adds no empty last line:
// "a\n" gives one line, while "a\n\nb" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            if (pos < text.size()) lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

std::string marker(std::string_view open, std::size_t index, std::string_view close) {
    return std::string(open) + std::to_string(index) + std::string(close);
}

// Marks every "[^label]" of a defined label outside fenced code.
std::string mark_references(std::string_view text, const std::map<std::string, std::size_t>& index_of) {
    std::string out;
    std::optional<Fence> fence;
    for (auto line : split_lines(text)) {
        // Outside a block any fence opens one; inside, "```" does not close a block opened with
        // "````" or "~~~". The fence line itself goes past the marking code and is copied
        // unchanged.
        if (auto f = fence_of(line); f && (!fence || (f->marker == fence->marker && f->length >= fence->length))) {
            fence = fence ? std::nullopt : f;
        } else if (!fence) {
            std::string marked;
            std::size_t pos = 0;
            for (;;) {
                auto at = line.find("[^", pos);
                if (at == std::string_view::npos) break;
                auto end = line.find(']', at + 2);
                if (end == std::string_view::npos) break;
                auto it = index_of.find(std::string(line.substr(at + 2, end - at - 2)));
                // For an undefined label or an escaped "\[^", only the text up to and including
                // "[^" is copied and the search goes on right behind it, so a later reference on
                // the line is still found. Inline code is not recognised here; FootnoteWriter
                // restores the original spelling there.
                if (it == index_of.end() || (at > 0 && line[at - 1] == '\\')) {
                    marked.append(line.substr(pos, at + 2 - pos));
                    pos = at + 2;
                    continue;
                }
                marked.append(line.substr(pos, at - pos));
                marked += marker(kRefOpen, it->second, kRefClose);
                pos = end + 1;
            }
            marked.append(line.substr(pos));
            out += marked;
            out.push_back('\n');
            continue;
        }
        out.append(line);
        out.push_back('\n');
    }
    return out;
}

// Takes the footnote definitions out of the text, leaving a marker paragraph where each stood.
std::string extract_footnotes(std::string_view markdown, Footnotes& notes) {
    std::string out;
    std::optional<Fence> fence;
    const auto lines = split_lines(markdown);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (auto f = fence_of(line); f && (!fence || (f->marker == fence->marker && f->length >= fence->length))) {
            fence = fence ? std::nullopt : f;
        } else if (auto def = fence ? std::nullopt : definition_start(line)) {
            std::string body = def->second;
            body.push_back('\n');
            // A definition without text on its own line starts as if after a blank line, so an
            // unindented line below it is not drawn into the note.
            bool last_blank = blank(def->second);
            // Advances the outer index over each line taken, so the main loop resumes behind the
            // note. On a break, line i + 1 has not been consumed and is treated as normal text.
            for (; i + 1 < lines.size(); ++i) {
                std::string_view next = lines[i + 1];
                if (blank(next)) {
                    // A blank line belongs to the note only when an indented line follows it.
                    std::size_t k = i + 1;
                    while (k < lines.size() && blank(lines[k])) ++k;
                    if (k == lines.size() || (leading_spaces(lines[k]) < 4 && lines[k].front() != '\t')) break;
                    body.push_back('\n');
                    last_blank = true;
                } else if (leading_spaces(next) >= 4) {
                    // Removing the indent lets the body be rendered as a document of its own; left
                    // in place, four spaces would make it a code block.
                    body.append(next.substr(4));
                    body.push_back('\n');
                    last_blank = false;
                } else if (next.front() == '\t') {
                    body.append(next.substr(1));
                    body.push_back('\n');
                    last_blank = false;
                } else if (!last_blank && !starts_block(next)) {
                    body.append(next);  // a lazy continuation of the note's paragraph
                    body.push_back('\n');
                } else {
                    break;
                }
            }
            // The blank lines around the marker make it a paragraph by itself, which
            // FootnoteWriter expects to unwrap. The index is the size before the push_back calls
            // below, so this must come first.
            out += "\n" + marker(kDefOpen, notes.labels.size(), kDefClose) + "\n\n";
            notes.labels.push_back(def->first);
            notes.bodies.push_back(std::move(body));
            continue;
        }
        out.append(line);
        out.push_back('\n');
    }
    return out;
}

// Needed for labels, which come straight from the markdown and are put into both text and
// attributes without passing through md4c.
std::string escape_html(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// Writes the footnotes where their markers are: references become numbered links (numbers in
// order of first appearance), definitions become their rendered text.
class FootnoteWriter {
public:
    // Keeps a reference to `notes`, which must outlive the writer. `bodies_html` must hold the
    // rendered note bodies in the same order as the labels.
    FootnoteWriter(const Footnotes& notes, std::vector<std::string> bodies_html)
        : notes_(notes), bodies_(std::move(bodies_html)) {}

    std::string write(std::string_view html) {
        std::string out;
        out.reserve(html.size());
        // These two are local, so a note body written by recursion starts outside tags and code,
        // while the numbering in the members carries on across it. md4c escapes "<" and ">" in
        // text, so the raw characters seen here delimit tags.
        bool in_tag = false;
        int code = 0;
        for (std::size_t i = 0; i < html.size();) {
            const char c = html[i];
            if (c == '<') {
                in_tag = true;
                if (html.substr(i, 5) == "<code") ++code;
                else if (html.substr(i, 6) == "</code" && code > 0) --code;
            } else if (c == '>') {
                in_tag = false;
            }
            std::size_t index = 0, after = 0;
            if (read_marker(html, i, kRefOpen, kRefClose, notes_.labels.size(), index, after)) {
                const std::string& label = notes_.labels[index];
                if (in_tag || code > 0) {
                    out += "[^" + escape_html(label) + "]";  // inside code or an attribute: as written
                } else {
                    // The link target "#label" matches the id given to the definition's block
                    // below. Taking the number here gives it out at the first visible reference.
                    out += "<sup class=\"footnote-reference\"><a href=\"#" + escape_html(label) + "\">" +
                           std::to_string(number(index)) + "</a></sup>";
                }
                i = after;
                continue;
            }
            if (read_marker(html, i, kDefOpen, kDefClose, notes_.labels.size(), index, after)) {
                // The marker's own paragraph goes: the note is a block of its own.
                if (out.ends_with("<p>")) out.resize(out.size() - 3);
                // Moves past the five characters "</p>\n" that belong to the "<p>" just removed
                // from the output.
                if (html.substr(after, 5) == "</p>\n") after += 5;
                const std::string& label = notes_.labels[index];
                out += "<div class=\"footnote-definition\" id=\"" + escape_html(label) +
                       "\"><sup class=\"footnote-definition-label\">" + std::to_string(number(index)) + "</sup>\n";
                // Set before the recursive call and never cleared, so a body is written once at
                // most, and a marker leading back to its own note cannot recurse without end.
                if (!writing_[index]) {
                    writing_[index] = true;
                    out += write(bodies_[index]);
                }
                out += "</div>\n";
                i = after;
                continue;
            }
            out.push_back(c);
            ++i;
        }
        return out;
    }

private:
    // `index` and `after` may be used only when the answer is true; `after` is then the position
    // just behind the closing marker.
    static bool read_marker(std::string_view html, std::size_t i, std::string_view open, std::string_view close,
                            std::size_t count, std::size_t& index, std::size_t& after) {
        if (html.substr(i, open.size()) != open) return false;
        const auto end = html.find(close, i + open.size());
        if (end == std::string_view::npos) return false;
        // Character references can write these characters too: only a note of this text counts.
        const std::string_view digits = html.substr(i + open.size(), end - i - open.size());
        // Nine digits at most, so the value stays below 1,000,000,000 and std::stoul cannot throw
        // for an overflow.
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
            return false;
        }
        index = std::stoul(std::string(digits));
        if (index >= count) return false;
        after = end + close.size();
        return true;
    }

    // emplace leaves an existing entry alone, so a note keeps its first number. The size is read
    // before insertion: if note 4 is met first it becomes 1, and the next new note becomes 2.
    std::size_t number(std::size_t index) {
        auto [it, added] = numbers_.emplace(index, numbers_.size() + 1);
        return it->second;
    }

    const Footnotes& notes_;
    std::vector<std::string> bodies_;
    std::map<std::size_t, std::size_t> numbers_;
    std::map<std::size_t, bool> writing_;
};

}  // namespace

std::string rewrite_markdown_image_src(std::string_view src, const fs::path& image_base) {
    for (std::string_view kept : {"http://", "https://", "data:", "asset://"})
        if (src.starts_with(kept)) return std::string(src);
    // A source with a leading slash is taken as an absolute path, any other as relative to the
    // markdown file's folder; both must pass the folder test below.
    const fs::path path = !src.empty() && src.front() == '/' ? fs::path(src) : join(image_base, src);
    // Only files of the markdown file's own folder travel with the page.
    if (!lies_under(path, image_base)) return std::string(src);
    auto bytes = read_bytes(path);
    // On each failure the source comes back unchanged, and render_fragment relies on that to see
    // that nothing was embedded. An empty source ends here too: it resolves to the folder itself,
    // which cannot be read as a file.
    if (!bytes) return std::string(src);
    return "data:" + std::string(mime_of(path)) + ";base64," + base64::encode(*bytes);
}

std::string render_markdown(std::string_view markdown, const fs::path& image_base) {
    // Text that holds the markers' own characters is rendered without footnotes.
    for (auto m : {kDefOpen, kDefClose, kRefOpen, kRefClose})
        if (markdown.find(m) != std::string_view::npos) return render_fragment(markdown, image_base);

    Footnotes notes;
    std::string text = extract_footnotes(markdown, notes);
    // Without definitions the original text is rendered, not the copy that was rebuilt line by
    // line.
    if (notes.labels.empty()) return render_fragment(markdown, image_base);

    std::map<std::string, std::size_t> index_of;
    for (std::size_t i = 0; i < notes.labels.size(); ++i) index_of.emplace(notes.labels[i], i);  // the first wins
    // Marking has to wait until extraction has seen the whole text, because a reference usually
    // stands before its definition and only defined labels are marked.
    text = mark_references(text, index_of);
    std::vector<std::string> bodies_html;
    // The bodies arrive as raw markdown and get their references marked here, so one note can cite
    // another. The order is kept, as FootnoteWriter looks bodies up by definition index.
    for (auto& body : notes.bodies) bodies_html.push_back(render_fragment(mark_references(body, index_of), image_base));
    return FootnoteWriter(notes, std::move(bodies_html)).write(render_fragment(text, image_base));
}

// `build_base` is fixed at compile time as the parent of the native project's folder. The other
// two stay empty when the app cannot name them, and the lookups then skip them.
MarkdownDirs markdown_dirs(const fw::AppHandle& app) {
    MarkdownDirs dirs;
    dirs.build_base = fs::path(VEKO_NATIVE_PROJECT_DIR).parent_path();
    if (auto resource = app.resource_dir(); resource.ok()) dirs.resource = resource.path;
    if (auto config = app.app_config_dir(); config.ok()) dirs.config = config.path;
    return dirs;
}

Result<std::string, std::string> markdown_file_html(const MarkdownDirs& dirs, const std::string& file_path) {
    fs::path chosen;
    if ((!file_path.empty() && file_path.front() == '/') || file_path.starts_with("http")) {
        chosen = file_path;
    } else {
        // The order decides: the first base in which the file exists wins, so a copy below
        // `build_base` hides one in the resource or config folder.
        std::vector<fs::path> bases{dirs.build_base};
        if (dirs.resource) bases.push_back(*dirs.resource);
        if (dirs.config) bases.push_back(*dirs.config);
        bool found = false;
        for (const auto& base : bases) {
            fs::path candidate = join(base, file_path);
            // A relative path may not climb out of its base, also not through a link.
            if (lies_under(candidate, base)) {
                chosen = std::move(candidate);
                found = true;
                break;
            }
        }
        if (!found) return unexpected("无法找到文件: " + file_path);
    }
    auto text = read_text(chosen);
    if (!text) return unexpected("无法读取文件 " + chosen.string() + ": " + text.error());
    // Images are resolved against the folder of the file that was found, not against the base it
    // was found in.
    return render_markdown(*text, image_base_of(chosen));
}

Result<std::string, std::string> readme_html(const MarkdownDirs& dirs, const std::string& language) {
    // Only the exact value "zh" selects README.md; any other language, "zh-CN" included, gets
    // README.en.md.
    const std::string name = language == "zh" ? "README.md" : "README.en.md";
    std::vector<fs::path> candidates;
    if (dirs.resource) candidates.push_back(*dirs.resource / "docs" / name);
    if (dirs.config) candidates.push_back(*dirs.config / "docs" / name);
    candidates.push_back(dirs.build_base / name);
    for (const auto& path : candidates) {
        // A candidate that is missing, unreadable or not valid UTF-8 is passed over without a
        // message, and the next one is tried. Here `build_base` comes last, unlike in
        // markdown_file_html.
        if (auto text = read_text(path)) return render_markdown(*text, image_base_of(path));
    }
    return unexpected("无法找到 " + name + " 文件");
}

// On success the answer is a single JSON string holding the HTML; a failure passes the error text
// on unchanged.
CommandResult parse_markdown(const std::string& file_path, fw::AppHandle& app) {
    auto html = markdown_file_html(markdown_dirs(app), file_path);
    if (!html) return unexpected(std::move(html).error());
    return OrderedJson(std::move(*html));
}

CommandResult get_readme_html(const std::string& language, fw::AppHandle& app) {
    auto html = readme_html(markdown_dirs(app), language);
    if (!html) return unexpected(std::move(html).error());
    return OrderedJson(std::move(*html));
}

}  // namespace veko
