#pragma once

#include <optional>

#include "https_server.hpp"

namespace kiv::testworld {

// A page as heavy as a real match listing: /bench/heavy.html?r=R holds 200
// images of 8 KB, 10 scripts of 60 KB and 10 styles of 30 KB, and fetches 1 MB
// of JSON; `window.heavyDone` resolves to the JSON's item count. Text is
// gzipped when the request offers it, as a site's server does. R makes every
// URL of a round its own, so no cache answers.
std::optional<ServerResponse> answerHeavyPage(const ServerRequest& request);

}  // namespace kiv::testworld
