#pragma once
// Key pairs and signatures made with the `minisign` tool, as a release would be signed.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/base64.h"
#include "support/temp_dir.h"

namespace veko::testsupport {

class MinisignKey {
public:
    MinisignKey() {
        ok_ = run("minisign -G -W -f -p " + quoted(dir_ / "key.pub") + " -s " + quoted(dir_ / "key.sec"));
    }
    bool ok() const { return ok_; }

    // The public-key file as configurations carry it: Base64 of its text.
    std::string public_key_base64() const { return base64::encode(file_text(dir_ / "key.pub")); }
    std::string public_key_file() const { return file_text(dir_ / "key.pub"); }

    // The signature file of `bytes` ("legacy": over the bytes themselves, not their digest) with
    // `comment` as its trusted comment (empty: the tool's own), as release descriptions carry it:
    // Base64 of its text. Empty when signing failed.
    std::string sign_base64(const std::string& bytes, bool legacy = false, const std::string& comment = {}) const {
        auto text = sign(bytes, legacy, comment);
        return text.empty() ? text : base64::encode(text);
    }
    // A release's signature: its trusted comment names the version and the platform.
    std::string sign_release_base64(const std::string& bytes, const std::string& version,
                                    const std::string& platform = "linux-x86_64", bool legacy = false) const {
        return sign_base64(bytes, legacy, "version:" + version + " platform:" + platform);
    }
    std::string sign(const std::string& bytes, bool legacy = false, const std::string& comment = {}) const {
        auto message = dir_ / "message";
        { std::ofstream(message, std::ios::binary) << bytes; }
        auto signature = dir_ / "message.minisig";
        std::filesystem::remove(signature);
        if (!run("minisign -S -W " + std::string(legacy ? "-l " : "") + (comment.empty() ? "" : "-t " + quoted(comment) + " ") + "-s " + quoted(dir_ / "key.sec") + " -m " +
                 quoted(message) + " -x " + quoted(signature))) {
            return {};
        }
        return file_text(signature);
    }

private:
    static std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }
    static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1 </dev/null").c_str()) == 0; }

    TempDir dir_;
    bool ok_ = false;
};

}  // namespace veko::testsupport
