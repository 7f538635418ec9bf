// veko-assetgen: turns a built web application (a folder of files) into the program's asset table:
// every file Brotli-compressed into one blob, a perfect-hash table over the paths, the script
// hashes, and a C++ source that defines the table and one accessor function.
//
//   veko-assetgen --input <dir> --cpp <out.cpp> --blob <out.bin> --function <name>
//                 [--cache <dir>] [--jobs <n>]
//
// Outputs are rewritten only when their content changes, so an unchanged web build recompiles
// nothing. With --cache, compressed files are kept by content digest: the slowest Brotli setting
// then runs only for files that changed since the last build.

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "perfect_hash.h"
#include "scheme/assets_table.h"

namespace fs = std::filesystem;

namespace {

struct Options {
    fs::path input;
    fs::path cpp;
    fs::path blob;
    std::string function;
    fs::path cache;
    unsigned jobs = 0;
};

struct Asset {
    std::string key;  // "/static/js/index-ab12cd34.js"
    fs::path file;
    std::vector<std::uint8_t> plain;
    std::vector<std::uint8_t> compressed;
};

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

bool valid_identifier(const std::string& s) {
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail("option " + arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--input") o.input = value();
        else if (arg == "--cpp") o.cpp = value();
        else if (arg == "--blob") o.blob = value();
        else if (arg == "--function") o.function = value();
        else if (arg == "--cache") o.cache = value();
        else if (arg == "--jobs") o.jobs = static_cast<unsigned>(std::stoul(value()));
        else fail("unknown option " + arg);
    }
    if (o.input.empty() || o.cpp.empty() || o.blob.empty() || o.function.empty())
        fail("usage: veko-assetgen --input <dir> --cpp <out.cpp> --blob <out.bin> --function <name> "
             "[--cache <dir>] [--jobs <n>]");
    if (!valid_identifier(o.function)) fail("--function must be a C++ identifier: " + o.function);
    return o;
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string extension_of(const std::string& key) {
    auto name = key.substr(key.rfind('/') + 1);
    auto dot = name.rfind('.');
    if (dot == std::string::npos) return {};
    std::string ext = name.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

bool already_compressed(const std::string& ext) {
    static const char* kinds[] = {"png", "jpg", "jpeg", "gif", "webp", "avif", "mp3", "mp4", "webm",
                                  "ogg", "m4a", "woff2", "woff", "zip", "gz", "br"};
    return std::any_of(std::begin(kinds), std::end(kinds), [&](const char* k) { return ext == k; });
}

BrotliEncoderMode mode_for(const std::string& ext) {
    static const char* text[] = {"js", "mjs", "css", "html", "htm", "svg", "json", "map", "txt", "md", "xml"};
    if (std::any_of(std::begin(text), std::end(text), [&](const char* k) { return ext == k; }))
        return BROTLI_MODE_TEXT;
    if (ext == "ttf" || ext == "otf" || ext == "woff2") return BROTLI_MODE_FONT;
    return BROTLI_MODE_GENERIC;
}

// Files that are compressed already gain nothing from the slowest setting, which would cost most
// of the build's time on them.
int quality_for(const std::string& ext) {
    return already_compressed(ext) ? 5 : BROTLI_MAX_QUALITY;
}

std::vector<std::uint8_t> brotli_compress(const std::vector<std::uint8_t>& plain, const std::string& ext) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()));
    if (out.empty()) out.resize(plain.size() + 1024);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(quality_for(ext), BROTLI_DEFAULT_WINDOW, mode_for(ext), plain.size(), plain.data(),
                               &size, out.data()))
        fail("Brotli compression failed");
    out.resize(size);
    return out;
}

std::vector<std::uint8_t> sha256(const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (!EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr)) fail("SHA-256 failed");
    digest.resize(size);
    return digest;
}

std::string base64(const std::vector<std::uint8_t>& data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string hex(const std::vector<std::uint8_t>& data) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : data) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::vector<Asset> collect(const fs::path& root) {
    if (!fs::is_directory(root)) fail("input folder not found: " + root.string());
    std::vector<Asset> assets;
    for (const auto& entry : fs::recursive_directory_iterator(root, fs::directory_options::follow_directory_symlink)) {
        if (!entry.is_regular_file()) continue;
        auto rel = entry.path().lexically_relative(root).generic_string();
        assets.push_back(Asset{"/" + rel, entry.path(), {}, {}});
    }
    std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.key < b.key; });
    if (std::none_of(assets.begin(), assets.end(), [](const Asset& a) { return a.key == "/index.html"; }))
        fail("the input has no index.html: " + root.string());
    return assets;
}

void write_file(const fs::path& path, const std::string_view content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    auto tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out) fail("cannot write " + tmp.string());
    }
    fs::rename(tmp, path);
}

// Compressed files by digest of the plain content and the settings that shaped them.
class CompressionCache {
public:
    explicit CompressionCache(fs::path dir) : dir_(std::move(dir)) {
        if (!dir_.empty()) fs::create_directories(dir_);
    }

    std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& plain, const std::string& ext) {
        if (dir_.empty()) return brotli_compress(plain, ext);
        auto name = hex(sha256(plain)) + "-q" + std::to_string(quality_for(ext)) + "-m" +
                    std::to_string(static_cast<int>(mode_for(ext))) + ".br";
        auto path = dir_ / name;
        {
            std::lock_guard lock(mutex_);
            used_.insert(name);
        }
        if (fs::exists(path)) {
            auto cached = read_file(path);
            // A damaged entry is simply made again.
            if (veko::fw::brotli_decompress(cached, plain.size()) == plain) return cached;
        }
        auto out = brotli_compress(plain, ext);
        write_file(path, std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
        return out;
    }

    // Removes the entries this run did not use, so the cache holds one build's files.
    void prune() {
        if (dir_.empty()) return;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            if (!used_.count(entry.path().filename().string())) fs::remove(entry.path());
        }
    }

private:
    fs::path dir_;
    std::mutex mutex_;
    std::set<std::string> used_;
};

void compress_all(std::vector<Asset>& assets, unsigned jobs, CompressionCache& cache) {
    // Largest first, so one big file does not start last and hold up the end.
    std::vector<std::size_t> order(assets.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (auto& a : assets) a.plain = read_file(a.file);
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return assets[a].plain.size() > assets[b].plain.size(); });
    std::atomic<std::size_t> next{0};
    std::vector<std::string> errors(jobs);
    auto worker = [&](unsigned id) {
        try {
            for (std::size_t i; (i = next.fetch_add(1)) < order.size();) {
                auto& a = assets[order[i]];
                a.compressed = cache.compress(a.plain, extension_of(a.key));
            }
        } catch (const std::exception& e) {
            errors[id] = e.what();
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < jobs; ++t) threads.emplace_back(worker, t);
    for (auto& t : threads) t.join();
    for (const auto& e : errors)
        if (!e.empty()) fail(e);
}

std::string cpp_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c >= 0x7f || c == '?') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

std::string generate_source(const Options& o, const std::vector<Asset>& assets, const veko::tools::PerfectHash& phf,
                            const std::vector<std::size_t>& offsets, const std::vector<std::string>& script_hashes,
                            const std::string& blob_digest) {
    auto blob_path = fs::absolute(o.blob).lexically_normal().string();
    if (blob_path.find_first_of("\"\\\n") != std::string::npos) fail("unsupported character in blob path " + blob_path);
    const std::string symbol = "veko_asset_blob_" + o.function;

    std::vector<std::size_t> at_slot(assets.size());
    for (std::size_t i = 0; i < assets.size(); ++i) at_slot[phf.slot_of[i]] = i;

    std::ostringstream s;
    s << "// Generated by veko-assetgen from " << fs::absolute(o.input).lexically_normal().generic_string()
      << "; do not edit.\n"
         "#include <array>\n#include <cstdint>\n#include <string_view>\n\n"
         "#include \"scheme/assets_table.h\"\n\n"
         "// The compressed files come straight from the blob file through the assembler: as a byte array\n"
         "// in this source they would take minutes and gigabytes to compile. The digest keeps this source\n"
         "// (and so any compiler cache's key) changing whenever the blob does.\n"
         "__asm__(\n"
         "    \".section .rodata." << symbol << ",\\\"a\\\",@progbits\\n\"\n"
         "    \".balign 16\\n\"\n"
         "    \".globl " << symbol << "\\n\"\n"
         "    \".hidden " << symbol << "\\n\"\n"
         "    \".type " << symbol << ", @object\\n\"\n"
         "    \"" << symbol << ":\\n\"\n"
         "    \".incbin \\\"" << blob_path << "\\\"  /* sha256 " << blob_digest << " */\\n\"\n"
         "    \".size " << symbol << ", . - " << symbol << "\\n\"\n"
         "    \".previous\\n\");\n\n"
         "extern \"C\" __attribute__((visibility(\"hidden\"))) const std::uint8_t " << symbol << "[];\n\n"
         "namespace {\n\n"
         "constexpr std::uint64_t kKey = 0x" << std::hex << phf.key << std::dec << "ull;\n\n"
         "constexpr std::array<veko::fw::DisplacementPair, " << phf.displacements.size() << "> kDisplacements{{\n";
    for (const auto& d : phf.displacements) s << "    {" << d.d1 << "u, " << d.d2 << "u},\n";
    s << "}};\n\n"
         "constexpr std::array<veko::fw::StoredAsset, " << assets.size() << "> kEntries{{\n";
    for (auto i : at_slot) {
        const auto& a = assets[i];
        s << "    {" << cpp_string(a.key) << ", " << offsets[i] << "u, " << a.compressed.size() << "u, "
          << a.plain.size() << "u},\n";
    }
    s << "}};\n\n"
         "constexpr std::array<std::string_view, " << script_hashes.size() << "> kScriptHashes{{\n";
    for (const auto& h : script_hashes) s << "    " << cpp_string(h) << ",\n";
    s << "}};\n\n"
         "}  // namespace\n\n"
         "const veko::fw::AssetTable& " << o.function << "() {\n"
         "    static const veko::fw::StaticAssetTable table(\n"
         "        veko::fw::AssetTableData{kKey, kDisplacements, kEntries, " << symbol << ", kScriptHashes});\n"
         "    return table;\n"
         "}\n";
    return s.str();
}

// Replaces the file only when its content differs, keeping its time stamp otherwise.
void write_if_changed(const fs::path& path, const std::string& content) {
    if (fs::exists(path) && fs::file_size(path) == content.size()) {
        auto old = read_file(path);
        if (std::equal(old.begin(), old.end(), content.begin(), content.end(),
                       [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }))
            return;
    }
    write_file(path, content);
}

int run(int argc, char** argv) {
    auto o = parse_options(argc, argv);
    unsigned jobs = o.jobs ? o.jobs : std::max(1u, std::min(6u, std::thread::hardware_concurrency()));

    auto assets = collect(o.input);
    CompressionCache cache(o.cache);
    compress_all(assets, jobs, cache);
    cache.prune();
    std::vector<std::string_view> paths;
    for (const auto& a : assets) paths.push_back(a.key);
    auto phf = veko::tools::build_perfect_hash(paths);

    std::string blob;
    std::vector<std::size_t> offsets;
    std::vector<std::string> script_hashes;
    std::size_t plain_total = 0;
    for (const auto& a : assets) {
        offsets.push_back(blob.size());
        blob.append(a.compressed.begin(), a.compressed.end());
        plain_total += a.plain.size();
        if (extension_of(a.key) == "js") script_hashes.push_back("'sha256-" + base64(sha256(a.plain)) + "'");
    }
    auto blob_digest = hex(sha256(std::vector<std::uint8_t>(blob.begin(), blob.end())));

    write_if_changed(o.blob, blob);
    write_if_changed(o.cpp, generate_source(o, assets, phf, offsets, script_hashes, blob_digest));
    std::cout << "veko-assetgen: " << assets.size() << " files, " << plain_total << " bytes plain, " << blob.size()
              << " bytes stored, " << script_hashes.size() << " script hashes, " << phf.displacements.size()
              << " displacement pairs\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "veko-assetgen: " << e.what() << "\n";
        return 1;
    }
}
