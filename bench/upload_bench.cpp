// Uploads of one large file to veko-devserver's object storage over loopback, both paths, each
// against curl sending the same file to the same endpoint in the same run:
//   block upload: qiniu_upload_resumable vs one curl process posting the 4 MiB blocks over one
//                 connection (--next), then the join;
//   PUT upload:   upload_file_put vs curl -T.
// Prints the rate of every round, the medians, our rate over curl's, and this process's peak
// memory after a small and after the large uploads (it must not grow with the file's size).
//
//   upload_bench [--size-mib 200] [--rounds 3]

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "command/upload_command.h"
#include "common/base64.h"
#include "im_request_client.h"
#include "log/log.h"
#include "support/devserver_process.h"
#include "support/temp_dir.h"
#include "testing/recording_app_handle.h"

namespace {

using namespace veko;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Ends the process with status 1 and does not return, so code after a failed check can use the
// result without another test.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "upload_bench: %s\n", what.c_str());
    std::exit(1);
}

// Takes the element at index size / 2 after sorting a copy: the middle one of 3 rounds, but the
// upper of the two middle ones for an even count, so the third smallest of 4. No values give 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// This is a high-water mark that never falls, so it has to be read after the small uploads and
// before the large ones to tell them apart. RUSAGE_SELF leaves out child processes, so curl's
// memory is not counted. Linux gives the value in KiB.
long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Inside single quotes the shell interprets nothing, so only the quote itself needs care: it
// closes the string, adds an escaped quote and opens the string again. The text it's becomes
// 'it'\''s'.
std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The fixed seed gives the same bytes in every run. Data goes out through one buffer of 2^17 words
// of 8 bytes, 1 MiB, so the size of the file does not add to this process's memory peak.
void write_random_file(const fs::path& path, std::size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> chunk(1 << 17);
    for (std::size_t done = 0; done < bytes;) {
        for (auto& w : chunk) w = rng();
        // Trims the last write when the size is not a multiple of the buffer.
        std::size_t n = std::min(bytes - done, chunk.size() * 8);
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
        done += n;
    }
}

// Cuts the file into numbered parts, returned in file order, which the join later depends on. Only
// one block is in memory at a time.
std::vector<fs::path> split_blocks(const fs::path& file, const fs::path& dir) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> block(upload::kBlockSize);
    std::vector<fs::path> parts;
    // A short last block makes read fail although bytes arrived, so gcount decides whether there
    // is still something to write. With 4 MiB blocks, 201 MiB gives 50 full parts and one of 1
    // MiB; the next read gets nothing and ends the loop.
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
        parts.push_back(dir / ("part" + std::to_string(parts.size())));
        // The temporary stream is closed at the end of the statement, so the part is complete on
        // disk before anyone asks for its size.
        std::ofstream(parts.back(), std::ios::binary).write(block.data(), in.gcount());
    }
    return parts;
}

struct Credential {
    std::string token;
    std::string domain;
};

// Signs in first and puts the returned token on the client before it asks for the upload
// credential. Each reply is tested twice, once for an error and once for an empty result, before
// its fields are read.
Credential credential(const std::string& base_url) {
    Settings settings;
    settings.backend = {base_url, "", "veko_pc", "veko_pc_secret"};
    auto client = create_request_client(settings);
    if (!client) fail(client.error());
    auto signed_in = client->request(UrlKind::Login, OrderedJson{{"account", "alice"}, {"password", "Alice@123"}});
    if (!signed_in || !*signed_in) fail("sign-in failed");
    client->token = (**signed_in).at("token").get<std::string>();
    auto reply = client->request(UrlKind::GetQiniuToken, std::nullopt, Json{{"scene", "bench"}});
    if (!reply || !*reply) fail("no upload credential");
    return {(**reply).at("token").get<std::string>(), (**reply).at("domain").get<std::string>()};
}

// Wall-clock time of one call. For the curl variants it therefore includes starting the shell and
// curl. A failed upload ends the process inside the call, so no time is returned for it.
double seconds(const std::function<void()>& run) {
    auto t0 = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t size_mib = 200;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--size-mib") size_mib = std::stoul(argv[i + 1]);
        else if (arg == "--rounds") rounds = std::stoi(argv[i + 1]);
        else fail("unknown argument " + arg);
    }
    log::Config quiet;
    // Log lines on standard output would mix with the printed results.
    quiet.to_stdout = false;
    log::init(quiet);

    testsupport::DevServerProcess server({"--demo"});
    const Credential cred = credential(server.base_url());
    testsupport::TempDir dir;
    const fs::path small = dir / "small.bin", large = dir / "large.bin";
    write_random_file(small, 20u << 20);
    write_random_file(large, size_mib << 20);
    fs::create_directories(dir / "parts");
    const auto parts = split_blocks(large, dir / "parts");
    const double mib = static_cast<double>(size_mib);

    fw::testing::RecordingAppHandle app;
    // The upload functions take a progress channel; this one drops what it receives, so reporting
    // adds little to the measured time.
    fw::Channel progress(1, [](std::uint32_t, std::uint64_t, const OrderedJson&) {});
    auto ours_blocks = [&](const fs::path& file) {
        upload::ResumableArgs args{file.string(), {}, cred.token, cred.domain, std::string("bench"), {}, {}, false};
        auto r = upload::qiniu_upload_resumable(app, args, progress);
        if (!r) fail("block upload: " + r.error());
    };
    auto ours_put = [&](const fs::path& file, const std::string& key) {
        auto r = upload::upload_file_put(app, cred.domain + "/" + key + "?token=" + cred.token, file.string(), {},
                                         {{"Content-Type", "application/octet-stream"}}, progress);
        if (!r) fail("PUT upload: " + r.error());
    };

    // Warm-up with a small file: the peak memory after it is the floor.
    ours_blocks(small);
    ours_put(small, "bench/small.bin");
    // Both upload paths have run once by now, and the test files have been written and split. What
    // that preparation cost is thus part of this figure as well as of the later one.
    const long rss_small = peak_rss_kib();

    // curl's block upload: one process, one connection, the blocks in order; then the join.
    const fs::path config = dir / "curl-blocks.cfg";
    {
        std::ofstream cfg(config);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            // Options in a curl config apply to one transfer up to "next", which is why the
            // headers are repeated for every block. The separator goes between transfers, not
            // before the first.
            if (i) cfg << "next\n";
            // The path carries the real size of the part, so a short last block is announced
            // correctly. The empty Expect header further down stops curl from asking for a
            // 100-continue before it sends the body.
            cfg << "url = \"" << cred.domain << "/mkblk/" << fs::file_size(parts[i]) << "\"\n"
                << "data-binary = \"@" << parts[i].string() << "\"\n"
                << "header = \"Authorization: UpToken " << cred.token << "\"\n"
                << "header = \"Content-Type: application/octet-stream\"\n"
                << "header = \"Expect:\"\nsilent\n";
        }
    }
    // The replies of all blocks land in one output file, in block order because curl runs the
    // transfers one after another. The ctx values are picked out in that order and joined with
    // commas, so a1 and b2 become "a1,b2", the body of the join request. Both commands are within
    // the timed call.
    auto curl_blocks = [&](int round) {
        const fs::path out = dir / "curl-blocks.out";
        std::string cmd = "curl -K " + shell_quoted(config.string()) + " > " + shell_quoted(out.string());
        if (std::system(cmd.c_str()) != 0) fail("curl block upload failed");
        std::ifstream in(out);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        std::regex ctx("\"ctx\":\"([0-9a-f]+)\"");
        std::string joined;
        for (std::sregex_iterator it(text.begin(), text.end(), ctx), end; it != end; ++it) {
            joined += (joined.empty() ? "" : ",") + (*it)[1].str();
        }
        // The key contains a slash and travels as one path segment, so it is encoded with the
        // URL-safe alphabet. The round number gives each round its own object.
        const std::string key = base64::encode("bench/curl-blocks-" + std::to_string(round), base64::Alphabet::UrlSafe);
        std::string join = "curl -s -o /dev/null -H 'Expect:' -H 'Content-Type: text/plain' -H " +
                           shell_quoted("Authorization: UpToken " + cred.token) + " --data-binary " + shell_quoted(joined) + " " +
                           shell_quoted(cred.domain + "/mkfile/" + std::to_string(fs::file_size(large)) + "/key/" + key);
        if (std::system(join.c_str()) != 0) fail("curl join failed");
    };
    auto curl_put = [&](int round) {
        std::string cmd = "curl -s -o /dev/null -H 'Expect:' -H 'Content-Type: application/octet-stream' -T " +
                          shell_quoted(large.string()) + " " +
                          shell_quoted(cred.domain + "/bench/curl-put-" + std::to_string(round) + "?token=" + cred.token);
        if (std::system(cmd.c_str()) != 0) fail("curl PUT failed");
    };

    std::vector<double> ours_b, curl_b, ours_p, curl_p;
    for (int round = 0; round < rounds; ++round) {
        // Size over time gives MiB/s: 200 MiB in 0.5 s is 400. The four uploads of a round follow
        // each other directly, so a slow spell of the machine tends to touch both sides of the
        // comparison.
        ours_b.push_back(mib / seconds([&] { ours_blocks(large); }));
        curl_b.push_back(mib / seconds([&] { curl_blocks(round); }));
        ours_p.push_back(mib / seconds([&] { ours_put(large, "bench/put-" + std::to_string(round)); }));
        curl_p.push_back(mib / seconds([&] { curl_put(round); }));
        std::printf("round %d: blocks %.0f MiB/s (curl %.0f), PUT %.0f MiB/s (curl %.0f)\n", round + 1, ours_b.back(),
                    curl_b.back(), ours_p.back(), curl_p.back());
    }
    const long rss_large = peak_rss_kib();

    std::printf("\n%zu MiB over loopback, median of %d rounds\n", size_mib, rounds);
    // The ratio divides the two medians and is not the median of the rounds' ratios; above 1 means
    // our upload is faster than curl.
    std::printf("  block upload  %7.0f MiB/s   curl %7.0f MiB/s   ratio %.2f\n", median(ours_b), median(curl_b),
                median(ours_b) / median(curl_b));
    std::printf("  PUT upload    %7.0f MiB/s   curl %7.0f MiB/s   ratio %.2f\n", median(ours_p), median(curl_p),
                median(ours_p) / median(curl_p));
    // The 20 MiB in this text is written out by hand and has to follow the size given to the small
    // file.
    std::printf("  peak memory of this process: %ld KiB after 20 MiB uploads, %ld KiB after %zu MiB uploads\n",
                rss_small, rss_large, size_mib);
    return 0;
}
