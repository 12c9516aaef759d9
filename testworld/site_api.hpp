#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "https_server.hpp"

namespace kiv::testworld {

// A 1x1 red PNG.
extern const std::string kPixelPng;

// The site's JSON API, as far as the client's repairs and proxies need it:
//   /prod-api/echo   any method; tells what arrived (method, body, target, headers,
//                    cookies); ?status=N answers with that status
//   /prod-api/upload tells the method, content type and body (in base64) that arrived
//   /prod-api/login  sets two cookies: kiv_sid (HttpOnly, Secure) and kiv_user
//   /im-api/user     a chat user answer
//   /answer          any method; ?status=N, ?body=text and ?cookies=2 (two
//                    Set-Cookie headers) make the answer; empty 200 otherwise;
//                    ?drop=1 drops the connection unanswered
//   /img/<name>.png  a small PNG, ?cache=… and ?vary=… set its Cache-Control
//                    and Vary; /img/missing.png is 404
//   /static/app.js   a script under an image-like path
std::optional<ServerResponse> answerSiteApi(const ServerRequest& request, const SeenRequest& seen);

}  // namespace kiv::testworld
