// Media messages in the real program: what another account sends (a text, a picture, a file and a
// voice message) arrives and renders; a file downloads into the user's folder and opens from
// there; a file whose name climbs out of its folder lands under a safe name and is shown in its
// folder instead of being opened.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <memory>
#include <set>
#include <tuple>
#include <cstdio>
#include <vector>
#include <string>

#include "app_flows.h"
#include "server/server_client.h"
#include "support/temp_dir.h"
#include "webdriver.h"

using namespace veko;
using namespace veko::e2e;

namespace {

// Passes media between two accounts: bob acts through plain server requests while alice's window
// is driven in the real program. Towards alice, store_as_bob uploads a file, a chat message
// carries its address, and the page renders, downloads or previews it. Towards bob, the page
// uploads a dropped or pasted file and the test reads the message back from the server. The
// fixture's tests share one server and room 20001, so messages pile up there and are told apart by
// a time tag, a file name or their place at the end. The long history test has its own server.
class Media : public ::testing::Test {
protected:
    // Ready upload addresses let the test store a file as bob with one PUT.
    static void SetUpTestSuite() {
        server_ = std::make_unique<AppServer>(std::vector<std::string>{"--demo", "--storage-provider", "minio"});
    }
    static void TearDownTestSuite() { server_.reset(); }

    // Stores `content` as bob and answers its download address.
    static std::string store_as_bob(servertest::Client& bob, const std::string& name, const std::string& content) {
        // The name goes into the query as it stands, so callers must pass one that needs no URL
        // escaping. The answer holds two addresses, one for the upload and one for reading the
        // file later.
        auto credential = bob.get("system/anyTenant/ossToken?scene=chat&fileName=" + name).data();
        std::string upload = credential["uploadUrl"];
        // The client takes a path relative to its base address. With a base of 21 characters the
        // cut is at index 22, which also drops the slash.
        std::string path = upload.substr(server_->base_url().size() + 1);
        auto reply = bob.send("PUT", path, content, {"Content-Type: application/octet-stream"});
        // ASSERT needs a function returning void, so a failed upload is only recorded here and the
        // address is still returned.
        EXPECT_EQ(reply.status, 200) << reply.body;
        return credential["downloadUrl"];
    }

    static std::unique_ptr<AppServer> server_;
};
std::unique_ptr<AppServer> Media::server_;

// Signs in as alice through the form and opens room 20001; false when a step did not come.
bool open_room_as_alice(const Session& session, std::chrono::seconds list_timeout = 30s) {
    sign_in_by_typing(session, "alice", "Alice@123");
    if (expect_home(session).empty()) return false;
    if (wait_for(session, "document.querySelector(\"[data-testid='home-overlay']\") === null && "
                          "document.querySelector(\"[data-room-id='20001']\") !== null",
                 list_timeout) != true)
        return false;
    click(session, "[data-testid='session-list'] [data-room-id='20001']");
    // A drawn message shows that the room is really open, so what is sent, dropped or pasted
    // afterwards meets a list that is already in place.
    return wait_for(session, "document.querySelector(\"[data-testid='message-list'] [data-msg-id]\") !== null") == true;
}

// Makes a recording handler the desktop's default for text files and folders in the program's
// environment, so opening and revealing leave a line in `log` instead of starting anything.
void record_openings(const std::filesystem::path& home, const std::filesystem::path& log) {
    namespace fs = std::filesystem;
    // These are the places where the XDG rules look for handlers and for default choices, once the
    // program's data and config folders point below this home.
    fs::create_directories(home / "data" / "applications");
    fs::create_directories(home / "config");
    const fs::path script = home / "record-open.sh";
    // The script appends one line per argument, so earlier openings stay in the log. The stream is
    // a temporary that closes at the end of the statement, so the script is complete before it can
    // be run. The log path stands in single quotes and must not contain one itself.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log.string() << "'\n";
    // The desktop entry starts the script directly, which needs the execute permission.
    fs::permissions(script, fs::perms::owner_all);
    // %u hands over one item per start, either as a path or as a file address, so searches in the
    // log should look for part of the path and not for a whole line.
    std::ofstream(home / "data" / "applications" / "veko-record-open.desktop")
        << "[Desktop Entry]\nType=Application\nName=Record\nNoDisplay=true\nExec=" << script.string()
        << " %u\nMimeType=text/plain;inode/directory;\n";
    // The entry's MimeType only says what the handler can open; this list makes it the one that is
    // chosen.
    std::ofstream(home / "config" / "mimeapps.list")
        << "[Default Applications]\ntext/plain=veko-record-open.desktop\ninode/directory=veko-record-open.desktop\n";
}

// What the recording handler was given so far, waiting up to `timeout` for `needle`.
std::string wait_for_log(const std::filesystem::path& log, const std::string& needle, std::chrono::seconds timeout = 20s) {
    // The steady clock keeps the wait at its length even if the system time is changed meanwhile.
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::string text;
    while (std::chrono::steady_clock::now() < until) {
        // The whole log is read again on each pass. Until the handler has run for the first time
        // the file does not exist, and the text is simply empty.
        std::ifstream in(log);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (text.find(needle) != std::string::npos) break;
        std::this_thread::sleep_for(200ms);
    }
    // After a timeout this is whatever was logged, so callers must search for their text again;
    // they can also print it to show what happened instead.
    return text;
}

TEST_F(Media, MessagesOfEveryKindArriveRenderDownloadAndOpenSafely) {
    testsupport::TempDir home;
    const std::filesystem::path log = home.path() / "opened.log";
    // The handler has to be in place before the program starts, so that its first look for a
    // default application already finds it.
    record_openings(home.path(), log);
    AppRun app(home.path());
    ASSERT_TRUE(app.ok()) << app.error();
    const Session& session = app.session;
    // The room is open before bob sends, so his messages arrive live and not with the first sync.
    ASSERT_TRUE(open_room_as_alice(session));

    servertest::Client bob(server_->base_url());
    bob.sign_in("bob", "Bob@123");
    const std::string notes = store_as_bob(bob, "notes.txt", "meeting notes\n");
    // Opening a desktop entry can run the command in its Exec line, which is why this kind of file
    // must be shown in its folder and not opened.
    const std::string launcher = store_as_bob(bob, "x.desktop", "[Desktop Entry]\nType=Application\nExec=touch /tmp/owned\n");
    const std::string picture = server_->base_url() + "/oss/demo/images/chart.png";
    // The time in the message ids and the text keeps them distinct from others in the shared room.
    const std::string tag = std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    // The ASSERT inside the lambda leaves only the lambda, so after a refused message the test
    // goes on and fails again where that message is awaited.
    auto send = [&](int type, const servertest::Json& body, const std::string& id) {
        auto reply = bob.post("im/chat/msg", {{"id", id + tag}, {"roomId", "20001"}, {"msgType", type}, {"body", body}});
        ASSERT_EQ(reply.code(), 200) << reply.body;
    };
    send(1, {{"content", "media e2e " + tag}}, "t");
    send(3, {{"url", picture}, {"width", 960}, {"height", 640}, {"size", 58230}}, "i");
    // The voice message borrows the text file's address: nothing is played here, and only the
    // drawn bubble with its 3 seconds is checked.
    send(5, {{"url", notes}, {"second", 3}, {"size", 14}}, "v");
    send(4, {{"url", notes}, {"fileName", "notes.txt"}, {"size", 14}}, "f");
    // The file is stored under a plain name; only the fileName in the message climbs, so the
    // receiving program has to cut it down itself.
    send(4, {{"url", launcher}, {"fileName", "../../.config/autostart/x.desktop"}, {"size", 60}}, "d");

    const std::string list = "document.querySelector(\"[data-testid='message-list']\")";
    EXPECT_EQ(wait_for(session, list + ".innerText.includes('media e2e " + tag + "')"), true) << "the text did not arrive";
    EXPECT_EQ(wait_for(session, list + ".querySelector(\"[data-testid='voice-bubble']\")?.innerText.includes('3')"), true)
        << "the voice message did not render";
    EXPECT_EQ(wait_for(session, "Array.from(" + list + ".querySelectorAll(\"[data-testid='image-bubble'] img, [data-testid='image-bubble'] canvas\")).length > 0"),
              true)
        << "the picture did not render";

    // The climbing name is shown as its last part only.
    const std::string card = "Array.from(" + list + ".querySelectorAll(\"[data-testid='file-bubble']\"))";
    // startsWith is what tells the cases apart: the full climbing name also contains x.desktop,
    // but a card that begins with it shows the last part alone.
    EXPECT_EQ(wait_for(session, card + ".some(c => c.innerText.includes('notes.txt')) && " + card +
                                    ".some(c => c.innerText.trim().startsWith('x.desktop'))"),
              true)
        << wait_for(session, card + ".map(c => c.innerText).join(' | ')", 1s);

    // A document downloads into userData/<uid>/<room>/ and opens from there.
    session.execute(card + ".filter(c => c.innerText.includes('notes.txt')).pop().querySelector('.file__main').click()");
    std::string opened = wait_for_log(log, "notes.txt");
    EXPECT_NE(opened.find("/userData/10001/20001/notes.txt"), std::string::npos) << "not opened from the user's folder: " << opened;
    // The file is read back through the page's own commands, so the folder is resolved by the
    // program and not guessed by the test.
    auto on_disk = wait_for(session, "(async () => { const dir = await bridge.invoke('plugin:path|resolve_directory', { directory: 'appData' });"
                                     " return bridge.invoke('plugin:fs|read_text_file', { path: dir + '/userData/10001/20001/notes.txt' }) })()");
    EXPECT_EQ(on_disk, "meeting notes\n");

    // The launcher lands in the same folder under its safe name and is shown in its folder, never opened.
    session.execute(card + ".filter(c => c.innerText.trim().startsWith('x.desktop')).pop().querySelector('.file__main').click()");
    // The download is awaited on its own first, so a missing file is reported apart from a folder
    // that was not shown.
    EXPECT_EQ(wait_for(session, "(async () => { const dir = await bridge.invoke('plugin:path|resolve_directory', { directory: 'appData' });"
                                " return bridge.invoke('plugin:fs|exists', { path: dir + '/userData/10001/20001/x.desktop' }) })()"),
              true)
        << "the launcher did not land in the room's folder";
    // The line break matters. Opening notes.txt already logged a path through this folder, and
    // only a line that ends with the folder itself proves that the folder was shown.
    opened = wait_for_log(log, "/userData/10001/20001\n");
    EXPECT_NE(opened.find("/userData/10001/20001\n"), std::string::npos) << "the folder was not shown: " << opened;
    // A wrong opening could follow the folder by a moment, so it gets time to reach the log.
    std::this_thread::sleep_for(1s);
    // The text is not expected, so this wait normally runs its full second and then returns the
    // whole log for the check below.
    opened = wait_for_log(log, "x.desktop", 1s);
    EXPECT_EQ(opened.find("x.desktop"), std::string::npos) << "the launcher was opened: " << opened;
    EXPECT_EQ(wait_for(session, "(async () => { const dir = await bridge.invoke('plugin:path|resolve_directory', { directory: 'appData' });"
                                " return bridge.invoke('plugin:fs|exists', { path: dir + '/../../.config/autostart/x.desktop' }) })()", 1s),
              false)
        << "the climbing name left the room's folder";

    // Previewing shows the file; previewing another while the window is open switches to it.
    const std::string main_window = session.wait_for_window("home", 5s);
    // The first button among the card's actions is the one that previews, and pop takes the newest
    // card with that name.
    session.execute(card + ".filter(c => c.innerText.includes('notes.txt')).pop().querySelector('.file__actions button').click()");
    std::string preview = session.wait_for_window("previewFile", 30s);
    ASSERT_FALSE(preview.empty()) << "the preview window did not open";
    ASSERT_TRUE(session.switch_to(preview));
    EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-testid='preview-file']\")?.innerText.includes('meeting notes')"), true)
        << wait_for(session, "document.body.innerText", 1s);
    // The cards are in the home window's page, so the session returns there for the second click.
    ASSERT_TRUE(session.switch_to(main_window));
    session.execute(card + ".filter(c => c.innerText.trim().startsWith('x.desktop')).pop().querySelector('.file__actions button').click()");
    // The first handle is used again on purpose: if a second window had opened instead, this one
    // would still show the notes and the check would fail.
    ASSERT_TRUE(session.switch_to(preview));
    // The new name alone is not enough, since the old content could still stand below it; both
    // conditions have to hold at the same moment.
    EXPECT_EQ(wait_for(session, "(() => { const t = document.querySelector(\"[data-testid='preview-file']\")?.innerText ?? '';"
                                " return t.includes('x.desktop') && !t.includes('meeting notes') })()"),
              true)
        << "the open preview kept the first file: " << wait_for(session, "document.body.innerText", 1s);
}

TEST_F(Media, DroppedPicturesAndFilesAreUploadedAndSent) {
    testsupport::TempDir home;
    AppRun app(home.path());
    ASSERT_TRUE(app.ok()) << app.error();
    const Session& session = app.session;

    servertest::Client bob(server_->base_url());
    bob.sign_in("bob", "Bob@123");
    auto png = bob.send("GET", "oss/demo/images/chart.png", "");
    ASSERT_EQ(png.status, 200);
    const auto picture = home.path() / "chart.png";
    const auto notes = home.path() / "plan.txt";
    // Binary mode keeps the picture's bytes unchanged. Both temporary streams close at once, so
    // the files are complete on disk before the program is told of them.
    std::ofstream(picture, std::ios::binary) << png.body;
    std::ofstream(notes) << "the plan\n";

    // Dropped files go to the open room, so the room must be there before the drag events.
    ASSERT_TRUE(open_room_as_alice(session));

    // The window's own drag events, as the desktop sends them when files are dropped on it.
    auto dropped = wait_for(session, "(async () => { await bridge.invoke('plugin:event|emit', { event: 'veko://drag-enter', payload: {} });"
                                     " await new Promise(r => setTimeout(r, 200));"
                                     " await bridge.invoke('plugin:event|emit', { event: 'veko://drag-drop', payload: { paths: ['" +
                                         picture.string() + "', '" + notes.string() + "'] } }); return true })()");
    // This only says that both events were emitted; whether anything was uploaded and sent is
    // checked below.
    ASSERT_EQ(dropped, true);

    // Both end as sent under server ids, and the other side receives them with their addresses.
    auto sent = wait_for(session,
                         "(() => { const rows = Array.from(document.querySelectorAll(\"[data-testid='message-list'] [data-msg-id]\"));"
                         " const img = rows.find(r => r.querySelector(\"[data-testid='image-bubble']\") && r.querySelector('.msg__line--own'));"
                         " const file = rows.find(r => r.innerText.includes('plan.txt'));"
                         " return img && file && /^\\d+$/.test(img.dataset.msgId) && /^\\d+$/.test(file.dataset.msgId) &&"
                         " !img.querySelector('.msg__state') && !file.querySelector('.msg__state') })()",
                         40s);
    ASSERT_EQ(sent, true) << wait_for(session, "document.querySelector(\"[data-testid='message-list']\").innerText.slice(-300)", 1s);

    bool image_seen = false;
    bool file_seen = false;
    // One request is enough: alice's rows already carry numeric server ids at this point, so the
    // server holds both messages.
    for (const auto& record : bob.post("im/chat/msg/list").data()) {
        const auto& message = record["message"];
        if (message["roomId"] != "20001") continue;
        const auto& body = message["body"];
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix: the address must point into the server's storage. Types 3 and 4 are the picture
        // and file numbers that are also used for sending.
        if (message["type"] == 3 && body.value("url", "").rfind(server_->base_url() + "/oss/", 0) == 0) image_seen = true;
        if (message["type"] == 4 && body.value("fileName", "") == "plan.txt") {
            file_seen = true;
            // A path on the sender's disk is useless to the other side and would disclose the
            // names of the user's folders.
            EXPECT_FALSE(body.contains("path") || body.contains("localPath")) << "a local path was sent: " << body.dump();
            // Fetching by the address in the message proves that the bytes were uploaded, not just
            // that a file name was sent.
            auto stored = bob.send("GET", body.value("url", "").substr(server_->base_url().size() + 1), "");
            EXPECT_EQ(stored.body, "the plan\n");
        }
    }
    EXPECT_TRUE(image_seen) << "the picture did not reach the server with its address";
    EXPECT_TRUE(file_seen) << "the file did not reach the server";
}

// The addresses of the pictures in room 20001 as the server keeps them.
std::set<std::string> pictures_in_room(servertest::Client& client) {
    // As a set, two readings can be compared by address, and a picture sent twice under the same
    // address counts once.
    std::set<std::string> urls;
    for (const auto& record : client.post("im/chat/msg/list").data()) {
        const auto& message = record["message"];
        if (message["roomId"] == "20001" && message["type"] == 3) urls.insert(message["body"].value("url", ""));
    }
    return urls;
}

// A picture on the clipboard pasted into the composer goes out as a picture message, and the
// other account receives it with its stored address.
TEST_F(Media, APastedPictureIsSentAndTheOtherSideReceivesIt) {
    testsupport::TempDir home;
    AppRun app(home.path());
    ASSERT_TRUE(app.ok()) << app.error();
    const Session& session = app.session;

    servertest::Client bob(server_->base_url());
    bob.sign_in("bob", "Bob@123");
    auto png = bob.send("GET", "oss/demo/images/chart.png", "");
    ASSERT_EQ(png.status, 200);

    ASSERT_TRUE(open_room_as_alice(session));

    // Read before pasting, because the room may already hold pictures from the demo data or other
    // tests, and only an address missing here counts as the pasted one.
    const auto before = pictures_in_room(bob);
    // The desktop clipboard holds the picture, as after copying it in another program.
    const auto file = home.path() / "copied.png";
    std::ofstream(file, std::ios::binary) << png.body;
    // A clipboard belongs to one X display, and the program may run on another display than the
    // test, so the name is taken from the program's own environment.
    const std::string display = program_env(home.path(), "DISPLAY");
    ASSERT_FALSE(display.empty()) << "the program's display was not found";
    // xclip serves the selection from the background until the display goes.
    ASSERT_EQ(std::system(("DISPLAY=" + display + " xclip -selection clipboard -t image/png -i '" + file.string() + "'").c_str()), 0);
    // The paste is done with a real click and real keys, since a paste event made by a script
    // would not read the desktop clipboard.
    const std::string field = session.find("[data-testid='composer'] textarea");
    ASSERT_FALSE(field.empty());
    ASSERT_TRUE(session.click(field));
    // The escape \x89 ends before v only because v is not a hex digit; a letter from a to f in its
    // place would be read as part of the escape.
    ASSERT_TRUE(session.type(field, "\xEE\x80\x89v\xEE\x80\x80"));  // Control+V, then release the modifiers

    // Bob receives it, and alice's window shows it as sent.
    std::string stored;
    // The server is asked every 200 ms, for up to 40 seconds, until an address turns up that was
    // not there before; if none does, stored stays empty.
    for (auto until = std::chrono::steady_clock::now() + 40s; stored.empty() && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(200ms)) {
        for (const auto& url : pictures_in_room(bob)) {
            if (!before.count(url)) stored = url;
        }
    }
    // The pasted picture is the newest message, so only the last row counts. It must be alice's
    // own, carry a numeric server id and have no state mark left.
    auto shown = wait_for(session,
                          "(() => { const rows = Array.from(document.querySelectorAll(\"[data-testid='message-list'] [data-msg-id]\"));"
                          " const last = rows[rows.length - 1];"
                          " return !!last && !!last.querySelector(\"[data-testid='image-bubble']\") && !!last.querySelector('.msg__line--own') &&"
                          " /^\\d+$/.test(last.dataset.msgId) && !last.querySelector('.msg__state') })()");
    EXPECT_EQ(shown, true) << wait_for(session, "Array.from(document.querySelectorAll(\"[data-testid='message-list'] [data-msg-id]\")).pop()?.outerHTML", 1s);
    // This must stop the test: an empty or foreign address fails the prefix check, and without it
    // the substr below could start past the end and throw.
    ASSERT_EQ(stored.rfind(server_->base_url() + "/oss/", 0), 0u) << "bob did not receive the picture: " << stored;
    auto fetched = bob.send("GET", stored.substr(server_->base_url().size() + 1), "");
    EXPECT_EQ(fetched.status, 200);
    // The first 8 bytes are the PNG signature. Comparing no more than that allows for the picture
    // being encoded again on its way through the clipboard.
    EXPECT_EQ(fetched.body.substr(0, 8), png.body.substr(0, 8)) << "what bob receives is not the pasted picture";

    // The field's own menu pastes text at the caret.
    ASSERT_EQ(std::system(("printf '明天见' | DISPLAY=" + display + " xclip -selection clipboard").c_str()), 0);
    // Setting the value from a script does not notify the page, so an input event follows. The
    // text has three characters, which puts the caret at 3, its end; the menu event bubbles so
    // that handlers further up receive it too.
    session.execute("const f = document.querySelector(\"[data-testid='composer'] textarea\"); f.value = '好的，'; f.dispatchEvent(new Event('input'));"
                    " f.focus(); f.setSelectionRange(3, 3);"
                    " f.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 200, clientY: 600 }));");
    click_text(session, ".n-dropdown-option-body", "粘贴");
    // Three typed characters followed by the three pasted ones show that the paste went in at the
    // caret and did not replace the draft.
    EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-testid='composer'] textarea\").value === '好的，明天见'"), true)
        << wait_for(session, "document.querySelector(\"[data-testid='composer'] textarea\").value", 1s);
}

// A one-page PDF that says `text`, with a correct cross-reference table.
std::string small_pdf(const std::string& text) {
    // The text lands inside a PDF string in parentheses, so it must not contain a backslash or an
    // unbalanced parenthesis. It is drawn at 36 points, 72 from the left edge and 700 up from the
    // bottom of a page 792 high.
    const std::string content = "BT /F1 36 Tf 72 700 Td (" + text + ") Tj ET";
    // The order is part of the format here: the entry at index i becomes object i + 1, and
    // references such as 2 0 R count on that.
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // The offset is taken before the object is appended, so it points at the object's first
        // byte. The header line is 9 bytes long, which puts object 1 at offset 9.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    // The table has one entry more than there are objects, because entry 0 heads the list of free
    // ones: five objects give the range 0 6.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (auto at : offsets) {
        // A table entry must be exactly 20 bytes: ten digits, a space, five digits, a space, the
        // letter n, a space and a line break. The 21st byte holds the terminating null. Offset 9
        // is written as 0000000009.
        char line[21];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", at);
        pdf += line;
    }
    // Size counts entry 0 as well, so it is 6 for five objects, and startxref gives the byte where
    // the table begins.
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

std::string fixture(const std::string& name) {
    // A file that cannot be opened gives an empty string and no error, so callers have to check
    // the result.
    std::ifstream in(std::string(VEKO_SOURCE_DIR) + "/tests/e2e/fixtures/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A PDF file message previews as drawn pages, a Word document as its text and a workbook as a
// table; a presentation offers open and reveal instead.
TEST_F(Media, DocumentsPreviewInTheWindowAndAnUnreadableKindOffersOpenAndReveal) {
    testsupport::TempDir home;
    AppRun app(home.path());
    ASSERT_TRUE(app.ok()) << app.error();
    const Session& session = app.session;
    ASSERT_TRUE(open_room_as_alice(session));

    servertest::Client bob(server_->base_url());
    bob.sign_in("bob", "Bob@123");
    const std::string pdf = small_pdf("Quarterly plan");
    const std::string report = store_as_bob(bob, "plan.pdf", pdf);
    const std::string slides = store_as_bob(bob, "deck.pptx", "PK\x03\x04 not really a deck");
    const std::string docx = fixture("minutes.docx");
    const std::string xlsx = fixture("budget.xlsx");
    // Fails if either fixture could not be read, before an empty file is uploaded and shows up as
    // a puzzling preview.
    ASSERT_FALSE(docx.empty() || xlsx.empty());
    const std::string minutes = store_as_bob(bob, "minutes.docx", docx);
    const std::string budget = store_as_bob(bob, "budget.xlsx", xlsx);
    const std::string tag = std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    // The size is spelled as std::size_t because all tuples in the list must have the same type; a
    // plain number would make one of them hold an int, and the list would not compile.
    for (const auto& [id, url, name, size] : {std::tuple{"p", report, "plan.pdf", pdf.size()}, std::tuple{"s", slides, "deck.pptx", std::size_t{26}},
                                              std::tuple{"w", minutes, "minutes.docx", docx.size()}, std::tuple{"x", budget, "budget.xlsx", xlsx.size()}}) {
        auto reply = bob.post("im/chat/msg", {{"id", id + tag}, {"roomId", "20001"}, {"msgType", 4},
                                              {"body", {{"url", url}, {"fileName", name}, {"size", size}}}});
        ASSERT_EQ(reply.code(), 200) << reply.body;
    }
    const std::string card = "Array.from(document.querySelectorAll(\"[data-testid='message-list'] [data-testid='file-bubble']\"))";
    ASSERT_EQ(wait_for(session, card + ".some(c => c.innerText.includes('plan.pdf')) && " + card + ".some(c => c.innerText.includes('deck.pptx'))"),
              true);

    // The home window's handle is kept because each further preview starts from a card in that
    // window.
    const std::string main_window = session.wait_for_window("home", 5s);
    session.execute(card + ".filter(c => c.innerText.includes('plan.pdf')).pop().querySelector('.file__actions button').click()");
    std::string preview = session.wait_for_window("previewFile", 30s);
    ASSERT_FALSE(preview.empty()) << "the preview window did not open";
    ASSERT_TRUE(session.switch_to(preview));
    // The page is drawn: a canvas of the page's shape with dark text pixels on it.
    auto drawn = wait_for(session, R"JS((() => {
        const canvas = document.querySelector("[data-testid='preview-pages'] canvas[data-page='1']");
        if (!canvas || canvas.width === 0) return null;
        const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
        let dark = 0;
        for (let k = 0; k < pixels.length; k += 4) if (pixels[k + 3] > 0 && pixels[k] < 100) dark++;
        return dark > 200 ? { ratio: canvas.width / canvas.height, dark } : null;
    })())JS", 30s);
    // The script answers null until more than 200 dark, visible pixels are on the canvas, so a
    // blank page does not pass as drawn.
    ASSERT_TRUE(drawn.is_object()) << wait_for(session, "document.querySelector(\"[data-testid='preview-file']\")?.innerText", 1s);
    // The page is 612 by 792, a ratio of about 0.773. The tolerance absorbs rounding to whole
    // pixels, while a page turned on its side, at about 1.29, would fail.
    EXPECT_NEAR(drawn["ratio"].get<double>(), 612.0 / 792.0, 0.02);

    const std::string shown = "document.querySelector(\"[data-testid='preview-file']\")?.innerText ?? ''";
    ASSERT_TRUE(session.switch_to(main_window));
    session.execute(card + ".filter(c => c.innerText.includes('minutes.docx')).pop().querySelector('.file__actions button').click()");
    ASSERT_TRUE(session.switch_to(preview));
    EXPECT_EQ(wait_for(session, "(" + shown + ").includes('周五发布新版本')", 30s), true) << wait_for(session, shown, 1s);

    ASSERT_TRUE(session.switch_to(main_window));
    session.execute(card + ".filter(c => c.innerText.includes('budget.xlsx')).pop().querySelector('.file__actions button').click()");
    ASSERT_TRUE(session.switch_to(preview));
    // Rows are joined by a bar and runs of white space become one space, so the whole table is
    // compared as one text. The leading 1 and 2 are row numbers, followed by the cells.
    EXPECT_EQ(wait_for(session, "Array.from(document.querySelectorAll(\"[data-testid='preview-sheets'] tr\")).map(r => r.innerText.replace(/\\s+/g, ' ').trim()).join('|') === '1 Item Cost|2 Servers 1250'", 30s),
              true)
        << wait_for(session, shown, 1s);

    ASSERT_TRUE(session.switch_to(main_window));
    session.execute(card + ".filter(c => c.innerText.includes('deck.pptx')).pop().querySelector('.file__actions button').click()");
    ASSERT_TRUE(session.switch_to(preview));
    // The notice and the open button must both be there, and no drawn pages may remain from the
    // PDF shown earlier in this same window.
    EXPECT_EQ(wait_for(session, "(() => { const t = document.querySelector(\"[data-testid='preview-file']\")?.innerText ?? '';"
                                " return t.includes('暂不支持预览此类文件') && t.includes('打开') && !document.querySelector(\"[data-testid='preview-pages']\") })()"),
              true)
        << wait_for(session, "document.querySelector(\"[data-testid='preview-file']\")?.innerText", 1s);
}

// A long chat history is scrolled through its pages while the page keeps only the results near
// the view.
TEST(LongHistory, ScrollingThroughManyResultsKeepsFewRowsInThePage) {
    // The large history gets a server of its own, so the shared one keeps its small demo rooms and
    // the other tests stay quick.
    AppServer server({"--messages", "3000"});
    testsupport::TempDir home;
    AppRun app(home.path());
    ASSERT_TRUE(app.ok()) << app.error();
    const Session& session = app.session;
    // The first sync has far more messages to bring in here, so the conversation list gets twice
    // the default time.
    ASSERT_TRUE(open_room_as_alice(session, 60s));
    click(session, "[data-testid='chat-header-actions'] [data-action='history']");
    const std::string history = session.wait_for_window("chat-history", 30s);
    ASSERT_FALSE(history.empty()) << "the chat history did not open";
    ASSERT_TRUE(session.switch_to(history));
    // The script below looks up the list once and does not wait for it, so the first results must
    // be drawn before it starts.
    ASSERT_EQ(wait_for(session, "document.querySelector(\"[data-testid='history-results'] [data-msg-id]\") !== null", 20s), true);

    // Each step counts the drawn rows, notes their ids and jumps to the end, which asks for the
    // next page. It stops at 1000 distinct ids, or once the height has stayed the same for 41
    // steps, about two seconds at 50 ms each, so a slow page does not end it early.
    auto scrolled = session.execute_async(R"JS(
        const done = arguments[0];
        const list = document.querySelector("[data-testid='history-results']");
        const seen = new Set();
        let most = 0, still = 0, last = -1;
        (function step() {
          most = Math.max(most, list.querySelectorAll('[data-msg-id]').length);
          for (const row of list.querySelectorAll('[data-msg-id]')) seen.add(row.dataset.msgId);
          list.scrollTop = list.scrollHeight;
          list.dispatchEvent(new Event('scroll'));
          still = list.scrollHeight === last ? still + 1 : 0;
          last = list.scrollHeight;
          if (still > 40 || seen.size >= 1000) return done({ most, seen: seen.size });
          setTimeout(step, 50);
        })();
    )JS")
                        .value();
    ASSERT_TRUE(scrolled.is_object()) << scrolled.dump();
    // This bound and the next work together: 300 distinct results with at most 80 in the page at
    // once are possible only if rows are removed while others load. A list that keeps its rows
    // breaks the second bound, and one that stops loading breaks the first.
    EXPECT_GE(scrolled["seen"].get<int>(), 300) << "the history did not page through a long room: " << scrolled.dump();
    EXPECT_LE(scrolled["most"].get<int>(), 80) << "results far from the view stay in the page: " << scrolled.dump();
}

}  // namespace
