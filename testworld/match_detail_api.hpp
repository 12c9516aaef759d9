#pragma once

#include <optional>

#include "https_server.hpp"

namespace kiv::testworld {

// The site's match detail API, /prod-api/match/detail?mid=..&type=.., with a
// canned answer per match id and type. Like the real site, it refuses callers
// that do not send the site's Referer and a JSON Accept.
//   456 to 460 / type 1          one active stream (456's with a stream id)
//   500 / 1..4                    code 1, a text "data", an empty body, not JSON
//   600 / 2, 1, 3                 two inactive streams; one active; one active
//   700 / 1, 2, 3                 no active stream, 3, 5 and 5 entries (2's code is "0")
//   anything else                 code 1
std::optional<ServerResponse> answerMatchDetail(const ServerRequest& request);

}  // namespace kiv::testworld
