#pragma once
// The object storage of the stand-in server, under the path "oss" of the same listener:
//
//   POST oss/mkblk/<n>                     a block of n bytes (Authorization "UpToken <token>") → {ctx}
//   POST oss/mkfile/<size>/key/<base64>    the blocks' ctx joined by "," → {key, fsize}
//   POST oss                               a multipart form with token, key and file → {key, fsize}
//   PUT  oss/<key>?token=<token>           the object's bytes (a ready upload address)
//   GET  oss/<key>, HEAD oss/<key>         the object, with byte ranges
//
// and the two endpoints of the messaging API that hand out the upload credential and name the
// provider. The keys under "demo/" are the demo data's pictures, files and avatars, drawn here.

#include "api/router.h"
#include "http/message.h"
#include "storage/object_store.h"
#include "storage/upload_token.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace veko::devserver::storage {

struct StorageOptions {
    std::filesystem::path root;
    // "qiniu": block and form uploads with a credential; "minio": ready PUT addresses.
    std::string provider = "qiniu";
    std::int64_t token_ttl_ms = 60 * 60 * 1000;
    // The address clients reach the server at ("http://127.0.0.1:<port>"); upload addresses are
    // built from it, never from a request's Host header.
    std::string public_url;
};

class StorageService {
public:
    explicit StorageService(StorageOptions options);

    // getQiniuToken and storageProvider.
    void add_routes(api::Router& router);

    // Whether a request is for the storage paths.
    static bool handles(const http::Request& request);
    http::Response handle(const http::Request& request);

    // Set once the listener's address is known, before the first request.
    void set_public_url(std::string url) { options_.public_url = std::move(url); }

    // For the listener's body spooler: a file for the body of an upload, nullopt for others.
    std::optional<std::string> spool_target(const http::Request& head);

private:
    http::Response answer(const http::Request& request);
    http::Response mkblk(const http::Request& request, const std::string& length);
    http::Response mkfile(const http::Request& request, const std::string& rest);
    http::Response form_upload(const http::Request& request);
    http::Response put(const http::Request& request, const std::string& key);
    http::Response download(const http::Request& request, const std::string& key);

    StorageOptions options_;
    ObjectStore store_;
    UploadTokens tokens_;
};

}  // namespace veko::devserver::storage
