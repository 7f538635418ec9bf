// Markdown files rendered for the page: where they are looked up, the extensions, local images
// carried as data URIs from the file's own folder only, and what never reaches the page.

#include <sys/stat.h>
#include "command/markdown_command.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "command_table.h"
#include "support/database_fixture.h"
#include "support/temp_dir.h"
#include "testing/recording_app_handle.h"

namespace veko {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::write_file;

// The three bases in a temporary folder, each created.
struct Bases {
    // Tests also place files directly under `dir`, beside the three bases, to have something that
    // exists and yet lies outside all of them.
    TempDir dir;
    MarkdownDirs dirs;
    Bases() {
        dirs.build_base = dir / "build";
        dirs.resource = dir / "resource";
        dirs.config = dir / "config";
        for (const auto& d : {dirs.build_base, *dirs.resource, *dirs.config}) fs::create_directories(d);
    }
    // Makes the parent folders first, so a test can name a nested path such as `docs/README.md`
    // without creating `docs` itself.
    void put(const fs::path& path, std::string_view text) {
        fs::create_directories(path.parent_path());
        write_file(path, text);
    }
};

// A plain substring search over the rendered page. A match says nothing about where the part
// stands or how often it occurs, so the parts searched for carry enough surrounding markup to pin
// down one place.
bool contains(const std::string& html, std::string_view part) { return html.find(part) != std::string::npos; }

TEST(MarkdownRender, TheExtensionsAndNothingMore) {
    // The second argument is the folder local images are looked up in. This document has no image,
    // so `.` will do.
    const std::string html = render_markdown(
        "# Title {#top .big .wide}\n\n"
        "| a | b |\n|---|---|\n| 1 | 2 |\n\n"
        "~~struck~~ and \"straight\" quotes -- no dashes[^n].\n\n"
        "- [x] done\n- [ ] open\n\n"
        "[^n]: The note.\n",
        ".");
    // `#top` becomes the id, the two dotted names are joined by a space into one class value, and
    // the braces disappear from the heading text together with the space before them.
    EXPECT_TRUE(contains(html, R"(<h1 id="top" class="big wide">Title</h1>)")) << html;
    EXPECT_TRUE(contains(html, "<table>")) << html;
    EXPECT_TRUE(contains(html, "<td>2</td>")) << html;
    EXPECT_TRUE(contains(html, "<del>struck</del>")) << html;
    // Straight quotes are only escaped and `--` stays two hyphens. Turning on typographic
    // replacement in the renderer would break this check.
    EXPECT_TRUE(contains(html, "&quot;straight&quot; quotes -- no dashes")) << html;
    EXPECT_TRUE(contains(html, R"(class="task-list-item-checkbox" disabled checked>done)")) << html;
    // The visible text is the running number while the link target is the label `n`. The
    // definition checked next carries `id="n"`, which is what makes the link land.
    EXPECT_TRUE(contains(html, R"(<sup class="footnote-reference"><a href="#n">1</a></sup>)")) << html;
    EXPECT_TRUE(contains(html, R"(<div class="footnote-definition" id="n"><sup class="footnote-definition-label">1</sup>)"))
        << html;
    EXPECT_TRUE(contains(html, "<p>The note.</p>")) << html;
}

TEST(MarkdownRender, FootnotesNumberedInOrderOfFirstUseAndLeftAloneInCode) {
    // `[^a]` is defined first but used second. `[^b]` therefore gets number 1 and `[^a]` number 2,
    // which tells numbering by use from numbering by definition.
    const std::string html = render_markdown(
        "B[^b] then A[^a] and B again[^b], `[^a]` in code, [^none] unknown.\n\n"
        "[^a]: Note a\n    goes on.\n\n"
        "[^b]: Note b.\n\n"
        "```\n[^a]\n```\n",
        ".");
    EXPECT_TRUE(contains(html, R"(B<sup class="footnote-reference"><a href="#b">1</a></sup>)")) << html;
    EXPECT_TRUE(contains(html, R"(A<sup class="footnote-reference"><a href="#a">2</a></sup>)")) << html;
    EXPECT_TRUE(contains(html, "<code>[^a]</code>")) << html;
    // A label without a definition is no footnote: its brackets stay in the text as written.
    EXPECT_TRUE(contains(html, "[^none] unknown")) << html;
    EXPECT_TRUE(contains(html, "<pre><code>[^a]\n</code></pre>")) << html;
    // The second line of the note is indented by four spaces. It continues the note's paragraph
    // with the indent removed instead of turning into a code block.
    EXPECT_TRUE(contains(html, "Note a\ngoes on.")) << html;
    // The definition repeats the number its reference was given, so both sides have to draw on the
    // same numbering.
    EXPECT_TRUE(contains(html, R"(id="a"><sup class="footnote-definition-label">2</sup>)")) << html;
}

TEST(MarkdownRender, HeadingBracesThatAreNoAttributesStay) {
    // Braces at the end of a heading are taken as attributes only for entries that start with `#`
    // or `.`; `a, b` has neither, so the text is kept whole.
    EXPECT_TRUE(contains(render_markdown("## Set {a, b}\n", "."), "<h2>Set {a, b}</h2>"));
    // Here the braces do hold a valid id, but they belong to a code span and must be shown
    // literally.
    EXPECT_TRUE(contains(render_markdown("## Code `{#x}`\n", "."), "<h2>Code <code>{#x}</code></h2>"));
}

// A brace inside a tag (an image's alt text, a link's title or text) is no heading attribute: taken
// for one, the tag's own quote would end up in the id and open the rest of the page to attributes
// such as onerror.
TEST(MarkdownRender, HeadingAttributesComeOnlyFromTheHeadingsText) {
    struct Case {
        std::string markdown;
        std::string heading;
    };
    // The first three rows open the brace inside an alt text, a title or a link text and close it
    // in the heading's own text, so no attribute may result. The fourth shows that quotes before a
    // genuine brace do not get in its way. In the fifth the quote within the id stays `&quot;`, so
    // it cannot end the attribute value.
    const Case cases[] = {
        {"# ![{#a](x.png) .b}\n\n[z](/onerror=alert(1)//)\n", R"(<h1><img src="x.png" alt="{#a"> .b}</h1>)"},
        {"# [x](http://a \"{#q\") .c}\n", R"(<h1><a href="http://a" title="{#q">x</a> .c}</h1>)"},
        {"# [{#a](http://a) .b}\n", R"(<h1><a href="http://a">{#a</a> .b}</h1>)"},
        {"# Say \"hi\" {#q .c}\n", R"(<h1 id="q" class="c">Say &quot;hi&quot;</h1>)"},
        {"# A {#a&quot;b}\n", R"(<h1 id="a&quot;b">A</h1>)"},
    };
    for (const auto& c : cases) {
        const std::string html = render_markdown(c.markdown, ".");
        EXPECT_TRUE(contains(html, c.heading)) << c.markdown << "\n" << html;
    }
}

// Character references can write the private characters that stand for footnotes while md4c
// renders; they must neither be read as a footnote that does not exist nor stop the rendering.
TEST(MarkdownRender, ForgedFootnoteMarkersStayText) {
    // The rows vary what stands between the characters: a number far above the single footnote in
    // the document, a letter, a digit run too long for a 64-bit integer, the other pair of
    // characters, and nothing at all.
    const std::string cases[] = {"&#xE002;7&#xE003;", "&#xE002;x&#xE003;", "&#xE002;99999999999999999999999&#xE003;",
                                 "&#xE000;5&#xE001;", "&#xE002;&#xE003;"};
    for (const auto& forged : cases) {
        // Declared outside the macro because the checks below need the result. If rendering
        // throws, the string stays empty and those checks report it as well.
        std::string html;
        EXPECT_NO_THROW(html = render_markdown("a[^n] and " + forged + "\n\n[^n]: note\n", ".")) << forged;
        // The real reference must still be numbered 1, whatever forged characters follow it in the
        // same paragraph.
        EXPECT_TRUE(contains(html, R"(a<sup class="footnote-reference"><a href="#n">1</a></sup> and )")) << forged << html;
        // A link to a bare `#` would mean that a forged number had been accepted and then found no
        // label.
        EXPECT_FALSE(contains(html, "footnote-reference\"><a href=\"#\">")) << forged << html;
        // U+E000 to U+E003 all begin with the bytes EE 80 in UTF-8, so this one check shows for
        // each row that the characters were kept as text.
        EXPECT_TRUE(contains(html, "\xEE\x80")) << forged << html;
    }
}

TEST(MarkdownRender, RawHtmlAndScriptAddressesNeverReachThePage) {
    const std::string html = render_markdown(
        "<script>alert(1)</script>\n\n"
        "<img src=x onerror=alert(2)> [a](javascript:alert(3)) [b](JaVaScRiPt:alert(4)) "
        "[c](java&#115;cript:alert(5)) [d](vbscript:x) [e](data:text/html,<b>) <javascript:alert(6)> "
        "![i](javascript:alert(7))\n\n"
        "[ok1](https://example.com/a?b&c) [ok2](mailto:a@example.com) [ok3](docs/guide.md) [ok4](#part)\n",
        ".");
    EXPECT_FALSE(contains(html, "<script")) << html;
    EXPECT_FALSE(contains(html, "<img src=x")) << html;
    EXPECT_TRUE(contains(html, "&lt;script&gt;alert(1)&lt;/script&gt;")) << html;
    // The searches include `href=` because the address may still appear as visible text, as it
    // does for an autolink. The variant with `&#115;` is covered here too, since it spells the
    // same lower-case scheme once decoded.
    EXPECT_FALSE(contains(html, "href=\"javascript")) << html;
    EXPECT_FALSE(contains(html, "href=\"JaVaScRiPt")) << html;
    EXPECT_FALSE(contains(html, "vbscript:x\"")) << html;
    EXPECT_FALSE(contains(html, "href=\"data:")) << html;
    // A refused link keeps its text in an anchor without `href`; a refused image, checked next,
    // keeps its tag and alt text with an empty `src`.
    EXPECT_TRUE(contains(html, "<a>a</a>")) << html;
    EXPECT_TRUE(contains(html, R"(<img src="" alt="i">)")) << html;
    // The remaining checks guard against refusing too much: web and mail addresses, a relative
    // path and a fragment pass, with only the ampersand escaped.
    EXPECT_TRUE(contains(html, R"(<a href="https://example.com/a?b&amp;c">ok1</a>)")) << html;
    EXPECT_TRUE(contains(html, R"(<a href="mailto:a@example.com">ok2</a>)")) << html;
    EXPECT_TRUE(contains(html, R"(<a href="docs/guide.md">ok3</a>)")) << html;
    EXPECT_TRUE(contains(html, R"(<a href="#part">ok4</a>)")) << html;
}

TEST(MarkdownImages, LocalFilesUnderTheFolderBecomeDataUris) {
    TempDir dir;
    const fs::path folder = dir / "doc";
    fs::create_directories(folder / "img");
    // The contents are short texts, not real images, which keeps the expected base64 easy to work
    // out: `PNG` encodes to `UE5H`. The type in the result therefore cannot come from the bytes.
    write_file(folder / "img" / "logo.png", "PNG");
    write_file(folder / "img" / "photo.JPG", "JPG");
    write_file(folder / "icon.svg", "<svg/>");
    write_file(folder / ".png", "dot");
    write_file(folder / "pic.jpeg", "jp");
    write_file(dir / "outside.png", "secret");
    // The link's name lies inside the folder and its target outside. A comparison of names alone
    // would let it through, so the resolved location has to decide.
    fs::create_symlink(dir / "outside.png", folder / "link.png");

    struct Case {
        std::string src;
        std::string expected;
    };
    // A source that is not embedded comes back unchanged, so the rows with equal columns are the
    // refusals: missing files, places outside the folder, addresses with a scheme in either case,
    // and a directory. An absolute path is accepted as long as it points into the folder.
    const Case cases[] = {
        {"img/logo.png", "data:image/png;base64,UE5H"},
        {"img/photo.JPG", "data:image/png;base64,SlBH"},
        {"icon.svg", "data:image/svg+xml;base64,PHN2Zy8+"},
        {".png", "data:image/png;base64,ZG90"},
        {"pic.jpeg", "data:image/jpeg;base64,anA="},
        {(folder / "img" / "logo.png").string(), "data:image/png;base64,UE5H"},
        {"missing.png", "missing.png"},
        {"../outside.png", "../outside.png"},
        {(dir / "outside.png").string(), (dir / "outside.png").string()},
        {"link.png", "link.png"},
        {"https://example.com/a.png", "https://example.com/a.png"},
        {"data:image/gif;base64,AA", "data:image/gif;base64,AA"},
        {"asset://localhost/a.png", "asset://localhost/a.png"},
        {"HTTP://example.com/a.png", "HTTP://example.com/a.png"},
        {"file:///etc/hostname", "file:///etc/hostname"},
        {"img", "img"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite_markdown_image_src(c.src, folder), c.expected) << c.src;

    // The same rules seen through the whole renderer: the title and alt text survive the
    // rewriting, and a refused path stays in the tag as it was written.
    const std::string html = render_markdown("![logo](img/logo.png \"t\") ![x](../outside.png)", folder);
    EXPECT_TRUE(contains(html, R"(<img src="data:image/png;base64,UE5H" alt="logo" title="t">)")) << html;
    EXPECT_TRUE(contains(html, R"(<img src="../outside.png" alt="x">)")) << html;
}

TEST(ParseMarkdown, LooksUpRelativePathsInTheBasesInOrder) {
    Bases b;
    // Both bases hold a `guide.md` with different headings, so the result shows which one was
    // taken. `only-config.md` exists in the last base alone and proves that the search goes on to
    // the end.
    b.put(b.dirs.build_base / "guide.md", "# build");
    b.put(*b.dirs.resource / "guide.md", "# resource");
    b.put(*b.dirs.config / "only-config.md", "# config");
    EXPECT_TRUE(contains(*markdown_file_html(b.dirs, "guide.md"), "<h1>build</h1>"));
    EXPECT_TRUE(contains(*markdown_file_html(b.dirs, "only-config.md"), "<h1>config</h1>"));

    // Only the exact relative path is tried: `guide.md` at the top of a base does not answer for
    // `docs/guide.md`. The message repeats the path as asked for, not a joined one.
    EXPECT_EQ(markdown_file_html(b.dirs, "docs/guide.md").error(), "无法找到文件: docs/guide.md");
    // Climbing out of a base counts as not there, even when the file exists.
    b.put(b.dir / "secret.md", "# secret");
    EXPECT_EQ(markdown_file_html(b.dirs, "../secret.md").error(), "无法找到文件: ../secret.md");
    fs::create_symlink(b.dir / "secret.md", b.dirs.build_base / "link.md");
    EXPECT_EQ(markdown_file_html(b.dirs, "link.md").error(), "无法找到文件: link.md");

    // Joining an empty path to the first base yields that base with a trailing slash. It exists,
    // so the lookup succeeds and the failure comes from reading it, hence the other message with
    // the full path.
    EXPECT_EQ(markdown_file_html(b.dirs, "").error(),
              "无法读取文件 " + b.dirs.build_base.string() + "/: Is a directory");
    // A named pipe is refused at once instead of waiting for a writer that never comes.
    ASSERT_EQ(::mkfifo((b.dirs.build_base / "pipe.md").c_str(), 0600), 0);
    EXPECT_EQ(markdown_file_html(b.dirs, "pipe.md").error(),
              "无法读取文件 " + (b.dirs.build_base / "pipe.md").string() + ": not a regular file");
    // A lone byte E9 is a letter in Latin-1, but in UTF-8 it starts a three-byte sequence that
    // never follows, so the file is refused instead of being shown garbled.
    b.put(b.dirs.build_base / "latin1.md", "caf\xE9");
    EXPECT_EQ(markdown_file_html(b.dirs, "latin1.md").error(),
              "无法读取文件 " + (b.dirs.build_base / "latin1.md").string() + ": stream did not contain valid UTF-8");
}

TEST(ParseMarkdown, AbsolutePathsAndWebAddressesAreReadAsTheyAre) {
    Bases b;
    // `elsewhere` is no base, so reading this file shows that an absolute path skips the search.
    // Its image is found beside it, because images are resolved against the folder of the file
    // being rendered.
    const fs::path file = b.dir / "elsewhere" / "a.md";
    b.put(file, "![p](p.png)");
    b.put(file.parent_path() / "p.png", "P");
    EXPECT_TRUE(contains(*markdown_file_html(b.dirs, file.string()), "data:image/png;base64,UA=="));
    const fs::path missing = b.dir / "missing.md";
    EXPECT_EQ(markdown_file_html(b.dirs, missing.string()).error(),
              "无法读取文件 " + missing.string() + ": No such file or directory");
    // A web address is not fetched. It is treated as a file path that does not exist and gives the
    // ordinary read error.
    EXPECT_EQ(markdown_file_html(b.dirs, "https://example.com/a.md").error(),
              "无法读取文件 https://example.com/a.md: No such file or directory");
}

TEST(ReadmeHtml, ChineseOnlyForZhAndTheBuildBaseWithoutDocs) {
    Bases b;
    EXPECT_EQ(readme_html(b.dirs, "zh").error(), "无法找到 README.md 文件");
    EXPECT_EQ(readme_html(b.dirs, "en").error(), "无法找到 README.en.md 文件");

    // The build base is searched for the file directly. The copy in its `docs` folder is ignored,
    // which is why the request for `zh` below still fails.
    b.put(b.dirs.build_base / "README.en.md", "# build en");
    b.put(b.dirs.build_base / "docs" / "README.md", "# not looked at");
    EXPECT_TRUE(contains(*readme_html(b.dirs, "en"), "<h1>build en</h1>"));
    EXPECT_EQ(readme_html(b.dirs, "zh").error(), "无法找到 README.md 文件");

    // Both remaining bases now hold the file, under `docs` this time, and the resource folder wins
    // over the config folder.
    b.put(*b.dirs.config / "docs" / "README.md", "# config zh");
    b.put(*b.dirs.resource / "docs" / "README.md", "# resource zh");
    EXPECT_TRUE(contains(*readme_html(b.dirs, "zh"), "<h1>resource zh</h1>"));
    // The comparison is exact: another case, a region suffix or an empty language all get the
    // English file.
    for (const char* other : {"ZH", "zh-CN", ""}) EXPECT_TRUE(contains(*readme_html(b.dirs, other), "build en")) << other;

    // An unreadable candidate is passed over.
    fs::remove(*b.dirs.resource / "docs" / "README.md");
    // A directory with the file's name exists but cannot be read as text. The search moves on to
    // the config folder here, whereas `markdown_file_html` reports the entry it found as an error.
    fs::create_directories(*b.dirs.resource / "docs" / "README.md");
    EXPECT_TRUE(contains(*readme_html(b.dirs, "zh"), "<h1>config zh</h1>"));
}

TEST(MarkdownCommands, AreWiredWithTheApplicationsDirectories) {
    TempDir dir;
    fw::testing::RecordingAppHandle app;
    app.set_resource_dir({dir / "res", ""});
    write_file(dir / "doc.md", "*hi*");
    fs::create_directories(dir / "res" / "docs");
    write_file(dir / "res" / "docs" / "README.md", "# 说明");

    // Sends a command through the handler table as the page would. The inner expectation fails if
    // no handler takes the name, which keeps a missing entry apart from a command that answers
    // with an error.
    auto run = [&](const char* command, Json args) {
        auto answer = std::make_shared<fw::testing::CapturedAnswer>();
        EXPECT_TRUE(invoke_handler(app, fw::testing::make_invocation(command, std::move(args), answer)));
        return *answer->wait();
    };
    auto parsed = run("parse_markdown", {{"filePath", (dir / "doc.md").string()}});
    EXPECT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.value, "<p><em>hi</em></p>\n");
    // The file lies under `docs` of the folder set as resource directory above, so finding it
    // proves that this directory reaches the lookup.
    auto readme = run("get_readme_html", {{"language", "zh"}});
    EXPECT_TRUE(readme.ok);
    EXPECT_EQ(readme.value, "<h1>说明</h1>\n");
    // The number is rejected while the arguments are read, so the message names the key and the
    // command rather than a file.
    auto bad = run("parse_markdown", {{"filePath", 3}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.value, "invalid args `filePath` for command `parse_markdown`: invalid type: integer `3`, expected a string");
}

}  // namespace
}  // namespace veko
