#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http_message.hpp"

namespace kiv {

// What Chromium offers, so that the site answers the shell as it answers the browser.
inline constexpr const char* kAcceptedEncodings = "gzip, deflate, br, zstd";

// The body before the encodings named by a Content-Encoding value (applied in
// the order given, so undone in reverse); none when one is unknown, the bytes
// do not decode, or they grow past `limit` bytes (a small body may hold a huge one).
std::optional<std::string> decodeContent(std::string_view encodings, const std::string& body,
                                         std::size_t limit);

// Decodes the response's body in place, dropping the headers that described
// the encoded one; the failure's text when it cannot be decoded within `limit`.
std::optional<std::string> decodeResponseBody(HttpResponse& response, std::size_t limit);

}  // namespace kiv
