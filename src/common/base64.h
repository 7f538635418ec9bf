#pragma once
// Base64 (RFC 4648): the standard alphabet, padded with "=", no line breaks.

#include <string>
#include <string_view>

namespace veko {

std::string base64_encode(std::string_view bytes);

}  // namespace veko
