#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "https_server.hpp"

namespace kiv::testworld {

// The site's JSON API, as far as the client's repairs and proxies need it:
//   /prod-api/echo   any method; tells what arrived (method, body, headers);
//                    ?status=N answers with that status
//   /im-api/user     a chat user answer
//   /img/<name>.png  a small PNG; /img/missing.png is 404
//   /static/app.js   a script under an image-like path
std::optional<ServerResponse> answerSiteApi(const ServerRequest& request, const SeenRequest& seen);

}  // namespace kiv::testworld
