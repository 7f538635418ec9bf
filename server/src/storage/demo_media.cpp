/*
 * Makes the demo pictures, office files, texts and avatars in code and serves them by key.
 * demo_object reduces a key to a name, finds a Maker in a fixed table or builds one for a known
 * avatar, runs it on first use and keeps the bytes in a map guarded by a mutex. Pictures are
 * painted on a Canvas and then encoded; documents are built as text or package parts and filled up
 * to a given byte size. The generators use no clock or random source, so a name gives the same
 * content each time.
 */
#include "storage/demo_media.h"

#include "storage/media_formats.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>

namespace veko::devserver::storage {
namespace {

using media::Canvas;
using media::Rgb;

// ---- pictures -----------------------------------------------------------------------------------

Canvas whiteboard(int w, int h) {
    Canvas c(w, h, {248, 248, 244});
    c.rect(0, 0, w, 24, {200, 200, 196});
    const std::array<Rgb, 4> ink = {{{30, 90, 200}, {200, 50, 50}, {30, 150, 80}, {60, 60, 60}}};
    // Boxes of a diagram joined by arrows, and some scribbled lines of "text".
    for (int i = 0; i < 4; ++i) {
        // The boxes step right by 360 and alternate between y = 300 and y = 560.
        int x = 140 + i * 360, y = 300 + (i % 2) * 260;
        c.frame(x, y, 260, 150, 6, ink[i]);
        for (int l = 0; l < 3; ++l) c.rect(x + 30, y + 35 + l * 32, 200 - l * 40, 8, ink[3]);
        // Runs from the middle of this box's right side to the middle of the next one's left side:
        // for i = 0 from (400, 375) to (500, 635). The last box has no successor.
        if (i < 3) c.line(x + 260, y + 75, x + 360, 300 + ((i + 1) % 2) * 260 + 75, 5, ink[i]);
    }
    // The remainder varies the line lengths repeatably: 900, 803, 706, 609, 512, 815.
    for (int l = 0; l < 6; ++l) c.rect(160, 880 + l * 45, 900 - (l * 97) % 400, 10, ink[l % 4]);
    c.circle(1350, 980, 120, ink[1]);
    // A smaller disc in the background colour leaves a ring 12 pixels thick.
    c.circle(1350, 980, 108, {248, 248, 244});
    return c;
}

Canvas mountain_view(int w, int h) {
    Canvas c(w, h, {0, 0, 0});
    // The horizon lies at h * 2 / 3, row 910 for the 1365-pixel height used below; sky, ground and
    // the feet of the mountains meet there.
    c.vertical_gradient(0, h * 2 / 3, {70, 130, 220}, {250, 200, 150});
    c.vertical_gradient(h * 2 / 3, h, {60, 110, 60}, {30, 70, 40});
    c.circle(w * 3 / 4, h / 4, 90, {255, 240, 190});
    c.triangle(-200, h * 2 / 3, 600, 300, 1300, h * 2 / 3, {90, 95, 120});
    c.triangle(700, h * 2 / 3, 1400, 380, 2300, h * 2 / 3, {110, 110, 140});
    // The snow caps share their peaks with the mountains, so they must be painted after them.
    c.triangle(520, 420, 600, 300, 680, 420, {245, 245, 250});
    c.triangle(1320, 470, 1400, 380, 1480, 470, {245, 245, 250});
    for (int i = 0; i < 40; ++i) {
        // The remainders scatter the trees in a repeatable way: at 2048 by 1365, i = 10 gives x =
        // 2110 % 2048 = 62 and y = 950 + 970 % 395 = 1130. h / 3 must exceed 60, or the divisor is
        // not positive.
        int x = (i * 211) % w, y = h * 2 / 3 + 40 + (i * 97) % (h / 3 - 60);
        c.triangle(x - 25, y + 60, x, y, x + 25, y + 60, {25 + i % 3 * 10, 80, 35});
    }
    return c;
}

// Horizontal positions follow w, which keeps the form centred, while vertical ones are fixed; on
// the 640 by 400 canvas of the screenshots archive, what lies below row 400 is clipped.
Canvas login_mockup(int w, int h) {
    Canvas c(w, h, {236, 239, 244});
    c.rect(0, 0, w, 40, {52, 58, 70});
    for (int i = 0; i < 3; ++i) c.circle(22 + i * 22, 20, 7, std::array<Rgb, 3>{{{237, 95, 87}, {245, 191, 79}, {98, 197, 84}}}[i]);
    c.rect(w / 2 - 180, 140, 360, 480, {255, 255, 255});
    c.circle(w / 2, 240, 56, {90, 140, 250});
    c.circle(w / 2, 225, 20, {255, 255, 255});
    c.rect(w / 2 - 30, 252, 60, 22, {255, 255, 255});
    c.frame(w / 2 - 140, 340, 280, 48, 2, {200, 205, 215});
    c.frame(w / 2 - 140, 404, 280, 48, 2, {200, 205, 215});
    c.rect(w / 2 - 140, 490, 280, 52, {60, 120, 240});
    c.rect(w / 2 - 40, 510, 80, 12, {255, 255, 255});
    c.rect(w / 2 - 120, 362, 120, 6, {180, 185, 195});
    c.rect(w / 2 - 120, 426, 90, 6, {180, 185, 195});
    return c;
}

Canvas team_lunch(int w, int h) {
    Canvas c(w, h, {120, 80, 50});
    c.rect(120, 160, w - 240, h - 320, {180, 130, 85});
    for (int i = 0; i < 6; ++i) {
        // Two rows of three plates: i % 3 picks the column and i / 3 the row, so i = 4 is at (720,
        // 720).
        int x = 330 + (i % 3) * 390, y = 360 + (i / 3) * 360;
        c.circle(x, y, 120, {250, 250, 250});
        // Painted over the plate, leaving a white rim of 25 pixels.
        c.circle(x, y, 95, std::array<Rgb, 3>{{{230, 160, 60}, {120, 180, 70}, {200, 70, 50}}}[i % 3]);
        c.circle(x + 25, y - 20, 30, {250, 220, 140});
    }
    for (int i = 0; i < 4; ++i) c.circle(520 + i * 260, 540, 40, {140, 190, 230});
    return c;
}

Canvas chart(int w, int h) {
    Canvas c(w, h, {255, 255, 255});
    c.rect(80, 40, 3, h - 120, {60, 60, 60});
    c.rect(80, h - 80, w - 140, 3, {60, 60, 60});
    for (int g = 1; g < 6; ++g) c.rect(84, h - 80 - g * 90, w - 150, 1, {225, 225, 225});
    // Bar heights in pixels, not scaled to h: the tallest, 460, needs h to be at least 540 to show
    // whole and is clipped at the top on a shorter canvas.
    const std::array<int, 8> values = {{180, 240, 210, 320, 380, 300, 420, 460}};
    for (std::size_t i = 0; i < values.size(); ++i) {
        int x = 120 + static_cast<int>(i) * 95;
        // Bars stand on the axis at h - 80, so on a 640-pixel canvas the first one covers rows 380
        // to 559.
        c.rect(x, h - 80 - values[i], 60, values[i], {70 + static_cast<int>(i) * 15, 120, 220});
    }
    // Starts at 1 since each piece joins a bar to its predecessor. 150 + i * 95 is the middle of a
    // 60-pixel bar, and the line runs 20 pixels above the tops.
    for (std::size_t i = 1; i < values.size(); ++i) {
        c.line(150 + (static_cast<int>(i) - 1) * 95, h - 80 - values[i - 1] - 20, 150 + static_cast<int>(i) * 95,
               h - 80 - values[i] - 20, 4, {230, 90, 60});
    }
    return c;
}

Canvas cat(int w, int h) {
    Canvas c(w, h, {250, 235, 210});
    const Rgb fur{230, 150, 70}, dark{60, 40, 30}, pink{240, 150, 160};
    // The ears come before the head disc, which covers their lower parts; eyes, nose and whiskers
    // must follow it.
    c.triangle(190, 330, 250, 110, 380, 250, fur);
    c.triangle(610, 330, 550, 110, 420, 250, fur);
    c.triangle(225, 300, 255, 170, 330, 255, pink);
    c.triangle(575, 300, 545, 170, 470, 255, pink);
    c.circle(400, 450, 250, fur);
    c.circle(310, 410, 42, {255, 255, 255});
    c.circle(490, 410, 42, {255, 255, 255});
    c.circle(315, 415, 22, dark);
    c.circle(495, 415, 22, dark);
    c.triangle(375, 500, 425, 500, 400, 530, pink);
    for (int side : {-1, 1}) {
        // side mirrors the whiskers around x = 400. For side = 1 the first goes from (460, 540) up
        // to (640, 510), the last from (460, 576) down to (640, 590).
        for (int k = 0; k < 3; ++k) c.line(400 + side * 60, 540 + k * 18, 400 + side * 240, 510 + k * 40, 3, dark);
    }
    return c;
}

// An avatar: a coloured disc with a symmetric pattern drawn from the name's hash.
Canvas avatar(const std::string& name, int size = 256) {
    // 32-bit FNV-1a over the bytes of the name; it relies on unsigned arithmetic wrapping around.
    std::uint32_t hash = 2166136261u;
    for (unsigned char ch : name) hash = (hash ^ ch) * 16777619u;
    // Each channel lands in 60 to 209, which keeps the disc darker than the white pattern on it.
    const Rgb background{static_cast<int>(60 + hash % 150), static_cast<int>(60 + (hash >> 8) % 150),
                         static_cast<int>(60 + (hash >> 16) % 150)};
    Canvas c(size, size, {255, 255, 255});
    c.circle(size / 2, size / 2, size / 2, background);
    // The disc is eight cells wide and the five-cell pattern starts one and a half cells in, so at
    // size 256 it spans pixels 48 to 207 and is centred.
    const int cell = size / 8;
    for (int row = 0; row < 5; ++row) {
        for (int col = 0; col < 3; ++col) {
            // Bits 0 to 14 of the hash decide the cells, three for each row; the remaining two
            // columns are mirror images.
            if (!((hash >> (row * 3 + col)) & 1)) continue;
            // Column 0 is repeated at 4 and column 1 at 3; column 2 is its own mirror and is
            // painted twice with the same result.
            for (int mirror : {col, 4 - col}) c.rect(cell * (mirror + 1) + cell / 2, cell * (row + 1) + cell / 2, cell, cell, {255, 255, 255});
        }
    }
    return c;
}

// ---- documents ----------------------------------------------------------------------------------

constexpr const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";

// The two parts every office package starts with: its content types (with `overrides`, the
// <Override> elements of its own parts) and the relation to its main part.
std::vector<std::pair<std::string, std::string>> office_package(const std::string& overrides, const std::string& main) {
    // A PartName in overrides begins with a slash, while main is a target relative to the package
    // root and has none. Callers append their own parts after these two.
    return {
        {"[Content_Types].xml",
         std::string(kXmlHead) +
             "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
             "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
             "<Default Extension=\"xml\" ContentType=\"application/xml\"/>" +
             overrides + "</Types>"},
        {"_rels/.rels",
         std::string(kXmlHead) +
             "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
             "<Relationship Id=\"rId1\" "
             "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
             "Target=\"" +
             main + "\"/></Relationships>"},
    };
}

// `head`, then item(1), item(2)... while they fit, then blanks and `tail`: exactly `room` bytes.
std::string repeated_xml(const std::string& head, const std::string& tail, std::size_t room,
                         const std::function<std::string(int)>& item) {
    std::string body = head;
    for (int n = 1;; ++n) {
        std::string next = item(n);
        // The tail is counted in before an item is accepted. With a head of 100, a tail of 20,
        // items of 300 and room for 1000, two items fit and 280 blanks follow.
        if (body.size() + next.size() + tail.size() > room) break;
        body += next;
    }
    // The comparison guards the unsigned subtraction. If head and tail alone exceed room, no
    // blanks are added and the result is longer than room.
    body.append(room > body.size() + tail.size() ? room - body.size() - tail.size() : 0, ' ');
    return body + tail;
}

// zip_of_size works out how much room the main part has, and the callback fills it with numbered
// paragraphs, so the finished package has size bytes.
std::string requirements_document(std::size_t size) {
    const std::string paragraph =
        "<w:p><w:r><w:t xml:space=\"preserve\">REQ-{n}: 用户可以在聊天窗口中发送图片、文件和语音消息；"
        "发送失败时显示重试按钮。</w:t></w:r></w:p>";
    auto parts = office_package(
        "<Override PartName=\"/word/document.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>",
        "word/document.xml");
    // Left empty on purpose: zip_of_size fills the first empty part it finds, so no part before
    // this one may be empty.
    parts.emplace_back("word/document.xml", "");
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>"
        "<w:p><w:r><w:t>需求说明 v3</w:t></w:r></w:p>";
    const std::string tail = "</w:body></w:document>";
    return media::zip_of_size(parts, size, [&](std::size_t room) {
        return repeated_xml(head, tail, room, [&](int n) {
            std::string p = paragraph;
            // p is a fresh copy, so the template still has its placeholder for the next number.
            // Without {n} in the template, replace would throw.
            return p.replace(p.find("{n}"), 3, std::to_string(n));
        });
    });
}

std::string budget_workbook(std::size_t size) {
    auto parts = office_package(
        "<Override PartName=\"/xl/workbook.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
        "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>",
        "xl/workbook.xml");
    // These parts are linked by name: the sheet's r:id matches the relation's Id, whose Target
    // leads to the worksheet. The worksheet stays empty here because it is the part to be filled.
    std::vector<std::pair<std::string, std::string>> own = {
        {"xl/workbook.xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
         "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
         "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
         "<sheets><sheet name=\"Budget 2024\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" "
         "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
         "Target=\"worksheets/sheet1.xml\"/></Relationships>"},
        {"xl/worksheets/sheet1.xml", ""},
    };
    parts.insert(parts.end(), own.begin(), own.end());
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
        "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
    const std::string tail = "</sheetData></worksheet>";
    return media::zip_of_size(parts, size, [&](std::size_t room) {
        return repeated_xml(head, tail, room, [](int row) {
            // The text cells are inline strings, so the package needs no shared-strings part.
            // Amounts stay within 100 to 5099: row 1 gives 237, row 37 gives 5069 % 5000 + 100 =
            // 169.
            return "<row r=\"" + std::to_string(row) + "\"><c r=\"A" + std::to_string(row) +
                   "\" t=\"inlineStr\"><is><t>Item " + std::to_string(row) + "</t></is></c><c r=\"B" +
                   std::to_string(row) + "\"><v>" + std::to_string(row * 137 % 5000 + 100) + "</v></c></row>";
        });
    });
}

std::string release_notes(std::size_t size) {
    const std::vector<std::string> lines = {
        "Veko 3.0.9 release notes",
        "",
        "- Uploads show their progress block by block.",
        "- The storage view measures a folder and can be cancelled.",
        "- Screen capture works on every monitor layout.",
        "- Many small fixes in the chat window.",
    };
    return media::pdf_of_size(lines, size);
}

// size must be at least the length of head and tail together, since the padding is computed by an
// unsigned subtraction.
std::string hiking_route(std::size_t size) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<gpx version=\"1.1\" creator=\"veko-devserver\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n"
        "  <trk><name>周末徒步路线</name><trkseg>\n";
    const std::string tail = "  </trkseg></trk>\n</gpx>\n";
    for (int i = 0;; ++i) {
        char point[160];
        // Latitude and longitude advance with each point, while the sines bend the track and keep
        // the height between 15 and 65.
        std::snprintf(point, sizeof point, "    <trkpt lat=\"%.6f\" lon=\"%.6f\"><ele>%.1f</ele></trkpt>\n",
                      30.2500 + i * 0.00042 + 0.0003 * std::sin(i / 7.0), 120.1200 + i * 0.00031, 40.0 + 25 * std::sin(i / 11.0));
        // Checked before appending so that the closing tags still fit; the gap, shorter than one
        // point, becomes blanks.
        if (out.size() + std::strlen(point) + tail.size() > size) break;
        out += point;
    }
    out.append(size - out.size() - tail.size(), ' ');
    return out + tail;
}

std::string meeting_notes(std::size_t size) {
    std::string out =
        "会议纪要\n"
        "时间：周四 10:30\n"
        "参与：王小丽、李博文、陈佳琪、赵大伟\n\n"
        "1. 周四发布 3.0.9，周三冻结文案。\n"
        "2. 上传进度条按分片显示，大文件走分片上传。\n"
        "3. 存储页面增加“取消扫描”按钮。\n"
        "4. 周五演示，提前准备演示账号。\n\n"
        "待办：\n"
        "- 补齐翻译文件（陈佳琪）\n"
        "- 更新变更日志（李博文）\n";
    // One byte is kept back for the final newline. A text already as long as size is returned
    // unchanged.
    if (out.size() < size) out.append(size - out.size() - 1, ' ').push_back('\n');
    return out;
}

std::string screenshots_archive(std::size_t size) {
    std::vector<std::pair<std::string, std::string>> parts;
    parts.emplace_back("screenshots/login.png", media::png(login_mockup(640, 400)));
    parts.emplace_back("screenshots/chart.png", media::png(chart(480, 320)));
    // The empty README is the filler: the pictures keep their encoded size and the text takes up
    // the rest.
    parts.emplace_back("screenshots/README.txt", "");
    return media::zip_of_size(parts, size, [](std::size_t room) {
        std::string text = "Screenshots of the login window and the weekly chart.\n";
        text.append(room > text.size() ? room - text.size() : 0, ' ');
        return text;
    });
}

// Pairs a content type with the function that produces the bytes, so that nothing is drawn until
// the object is asked for.
struct Maker {
    std::string type;
    std::function<std::string()> make;
};

// Keys are names from which the number of a files/ key has already been removed. The demo data
// states the same sizes, so a size changed here must change there too.
const std::map<std::string, Maker>& makers() {
    static const std::map<std::string, Maker> table = {
        {"images/whiteboard.jpg", {"image/jpeg", [] { return media::jpeg_of_size(whiteboard(1600, 1200), 384221); }}},
        {"images/mountain-view.jpg", {"image/jpeg", [] { return media::jpeg_of_size(mountain_view(2048, 1365), 812004); }}},
        {"images/login-mockup.png", {"image/png", [] { return media::png_of_size(login_mockup(1280, 800), 204817); }}},
        {"images/team-lunch.jpg", {"image/jpeg", [] { return media::jpeg_of_size(team_lunch(1440, 1080), 451390); }}},
        {"images/chart.png", {"image/png", [] { return media::png_of_size(chart(960, 640), 58230); }}},
        {"images/cat.webp", {"image/webp", [] { return media::webp_of_size(cat(800, 800), 96512); }}},
        {"files/需求说明 v3.docx",
         {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", [] { return requirements_document(245760); }}},
        {"files/release-notes.pdf", {"application/pdf", [] { return release_notes(1048576); }}},
        {"files/徒步路线.gpx", {"application/gpx+xml", [] { return hiking_route(18230); }}},
        {"files/budget-2024.xlsx",
         {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", [] { return budget_workbook(73216); }}},
        {"files/screenshots.zip", {"application/zip", [] { return screenshots_archive(5242880); }}},
        {"files/会议纪要.txt", {"text/plain; charset=utf-8", [] { return meeting_notes(2048); }}},
    };
    return table;
}

// The fixed list keeps arbitrary names from adding entries to the cache in demo_object.
bool known_avatar(const std::string& name) {
    static const std::array<const char*, 7> names = {
        {"alice", "bob", "carol", "dave", "erin", "group-30001", "group-30002"}};
    for (const char* n : names) {
        if (name == n) return true;
    }
    return false;
}

}  // namespace

std::optional<DemoObject> demo_object(const std::string& key) {
    std::string name = key;
    // "files/<number>/<name>": any number names the same file.
    if (name.rfind("files/", 0) == 0) {
        // For files/17/release-notes.pdf the slash is at 8, the number is 17 and the name becomes
        // files/release-notes.pdf. A key without the second slash is refused.
        auto slash = name.find('/', 6);
        if (slash == std::string::npos) return std::nullopt;
        std::string number = name.substr(6, slash - 6);
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        name = "files/" + name.substr(slash + 1);
    }
    const Maker* maker = nullptr;
    // Declared outside the branch because maker may point at it until the function ends.
    Maker avatar_maker;
    if (auto it = makers().find(name); it != makers().end()) {
        maker = &it->second;
    } else if (name.rfind("avatars/", 0) == 0 && name.size() > 12 && name.ends_with(".png") &&
               known_avatar(name.substr(8, name.size() - 12))) {
        // 8 is the length of avatars/ and 12 includes .png: avatars/bob.png has 15 characters, so
        // 3 are taken from position 8.
        const std::string who = name.substr(8, name.size() - 12);
        avatar_maker = Maker{"image/png", [who] { return media::png(avatar(who)); }};
        maker = &avatar_maker;
    }
    if (!maker) return std::nullopt;

    // Drawn once per server run.
    static std::mutex mutex;
    static std::map<std::string, std::string> made;
    // Held while drawing too, so simultaneous requests for one name draw it once; requests for
    // other names wait meanwhile. The returned copy is made before the lock is released.
    std::lock_guard lock(mutex);
    auto it = made.find(name);
    // The cache is keyed by the reduced name, so different numbers share an entry. If make throws,
    // nothing is stored and the next request tries again.
    if (it == made.end()) it = made.emplace(name, maker->make()).first;
    return DemoObject{it->second, maker->type};
}

}  // namespace veko::devserver::storage
