#pragma once
// What the updater reads from the update service and the release feed: versions, release
// descriptions, and which addresses it may use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace veko::fw::updater {

// A semantic version ("v" in front allowed).
struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // pre-release identifiers
    std::string text;              // as written, without the "v"
};
std::optional<Version> parse_version(std::string_view text);
// Precedence: <0, 0, >0. Build metadata does not count.
int compare(const Version& a, const Version& b);

struct Release {
    Version version;
    std::string platform;  // the description's entry this release was read for
    std::string notes;
    std::string date;  // RFC 3339 as given; empty when the description has none
    std::string url;
    std::string signature;
    Json raw;
};

// A release description, the feed's ({version, notes, pub_date, platforms: {"<platform>": {url,
// signature}}}) or an update service's answer ({version, notes, pub_date, url, signature}). Not
// valid (an error text): no version, no address or signature for `platform`, a malformed date.
std::optional<Release> parse_release(const Json& body, const std::string& platform, std::string& error);

// "{{current_version}}", "{{target}}" and "{{arch}}" in an endpoint, replaced.
std::string substitute(std::string url, std::string_view current_version, std::string_view target,
                       std::string_view arch);

// Updates come over https (and, when `allow_loopback_http`, over http from this machine); an error
// text for any other address.
std::optional<std::string> check_transport(const std::string& url, bool allow_loopback_http = false);
bool is_loopback_http(const std::string& url);

bool valid_rfc3339(std::string_view text);

// The signature's trusted comment must name the release it was made for ("version:<v>" and
// "platform:<target-arch>" among its words): the signature over the bytes alone would let an old
// signed package be announced as a newer version. An error text when it does not.
std::optional<std::string> check_signed_release(std::string_view trusted_comment, const Release& release);

}  // namespace veko::fw::updater
