/*
 * Builds canned answers to the site's API requests, each one whole in memory. answerSiteApi offers
 * the request to answerMatchDetail first, then compares the path, cut off before its query, with
 * fixed routes, and gives nullopt when none fits so that the caller can go on to its own. The
 * helpers read their options from the raw query text through queryValue, for which a missing
 * option and an empty one are the same. An exception, from a status that is no number or from
 * drop=1, passes through answerSiteApi to its caller.
 */
#include "site_api.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/text.hpp"
#include "match_detail_api.hpp"

namespace kiv::testworld {
namespace {}  // namespace

// A 1x1 red PNG.
const std::string kPixelPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00"
    "\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf"
    "\xc0\xf0\x1f\x00\x05\x00\x01\xff\x89\x99\x3d\x1d\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60"
    "\x82",
    70);

namespace {

// Takes the text from the first `name=` to the next `&`, without percent-decoding it. For
// "/answer?status=404&body=hi", status starts at 15 and ends before the `&` at 18, giving "404";
// body has no `&` after it, so the length becomes huge and substr stops at the end of the string,
// giving "hi".
std::string queryValue(const std::string& target, const std::string& name) {
  auto at = target.find(name + "=");
  if (at == std::string::npos) return "";
  auto start = at + name.size() + 1;
  return target.substr(start, target.find('&', start) - start);
}

ServerResponse echo(const ServerRequest& request, const SeenRequest& seen,
                    const std::string& target) {
  // A header the request lacks reads as an empty string, so the client can't tell it from an empty
  // one; the cookie is brought to the same form by hand.
  nlohmann::json body{{"method", std::string(request.method_string())},
                      {"body", request.body()},
                      {"host", seen.host},
                      {"contentType", std::string(request[http::field::content_type])},
                      {"referer", std::string(request[http::field::referer])},
                      {"accept", std::string(request[http::field::accept])},
                      {"custom", std::string(request["X-Kiv-Test"])},
                      {"target", target},
                      {"cookie", seen.cookie.value_or("")}};
  auto status = queryValue(target, "status");
  // The status changes only the status line: the JSON body goes out with an error code too.
  auto code = status.empty() ? http::status::ok : static_cast<http::status>(std::stoi(status));
  return textResponse(request, code, "application/json;charset=UTF-8", body.dump());
}

// An answer made to order (also under the API prefix): `status` (200 unless given) with the text
// `body` (none unless given), and with `cookies=2` two Set-Cookie headers; `drop=1` drops the
// connection instead, after the request has arrived.
ServerResponse answerToOrder(const ServerRequest& request, const std::string& target) {
  if (queryValue(target, "drop") == "1") throw std::runtime_error("dropped unanswered, as asked");
  auto status = queryValue(target, "status");
  ServerResponse response{static_cast<http::status>(status.empty() ? 200 : std::stoi(status)),
                          request.version()};
  auto body = queryValue(target, "body");
  if (!body.empty()) {
    response.set(http::field::content_type, "text/plain");
    response.body() = body;
  }
  // insert adds a header beside one of the same name, where set would replace it and leave only
  // the second cookie.
  if (queryValue(target, "cookies") == "2") {
    response.insert(http::field::set_cookie, "first=1; Path=/");
    response.insert(http::field::set_cookie, "second=2; Path=/");
  }
  response.keep_alive(request.keep_alive());
  // Works out Content-Length from the body, so it has to come after the body is set.
  response.prepare_payload();
  return response;
}

// The pixel, with the caching headers the query asks for (`cache`, `vary`,
// `aged` for its Age, `expires`: "past" for one long gone), and with `cookie` a Set-Cookie.
ServerResponse pixel(const ServerRequest& request, const std::string& target) {
  auto response = textResponse(request, http::status::ok, "image/png", kPixelPng);
  auto cache = queryValue(target, "cache");
  auto vary = queryValue(target, "vary");
  auto age = queryValue(target, "aged");
  auto expires = queryValue(target, "expires");
  auto cookie = queryValue(target, "cookie");
  if (!cache.empty()) response.set(http::field::cache_control, cache);
  if (!vary.empty()) response.set(http::field::vary, vary);
  if (!age.empty()) response.set(http::field::age, age);
  // Only the word "past" counts here; any other value adds no Expires header.
  if (expires == "past") response.set(http::field::expires, "Thu, 01 Jan 1970 00:00:00 GMT");
  // Without Path=/ the browser would tie the cookie to /img, the folder of the requested path.
  if (!cookie.empty()) response.insert(http::field::set_cookie, cookie + "; Path=/");
  return response;
}

// Bytes as they arrived, whatever they are: an upload's multipart body is no text.
ServerResponse echoBytes(const ServerRequest& request) {
  // dump() throws on strings that are not valid UTF-8, so the raw body goes into the JSON as
  // base64.
  nlohmann::json body{{"method", std::string(request.method_string())},
                      {"contentType", std::string(request[http::field::content_type])},
                      {"body", encodeBase64(request.body())}};
  return textResponse(request, http::status::ok, "application/json", body.dump());
}

// A login: a session cookie only the browser sees and one the page may read.
ServerResponse login(const ServerRequest& request) {
  auto response =
      textResponse(request, http::status::ok, "application/json", R"({"code":0,"data":{"uid":7}})");
  // With no Max-Age this cookie ends with the browser session, while the second one lasts an hour.
  response.insert(http::field::set_cookie, "kiv_sid=s1; Path=/; Secure; HttpOnly; SameSite=Lax");
  response.insert(http::field::set_cookie, "kiv_user=u7; Path=/; Max-Age=3600");
  return response;
}

}  // namespace

std::optional<ServerResponse> answerSiteApi(const ServerRequest& request, const SeenRequest& seen) {
  if (auto detail = answerMatchDetail(request)) return detail;
  std::string target(request.target());
  std::string path = target.substr(0, target.find('?'));
  if (path == "/prod-api/echo") return echo(request, seen, target);
  if (path == "/prod-api/upload") return echoBytes(request);
  if (path == "/prod-api/bytes") {
    std::string bytes;
    // Every byte value once, zero included, 256 bytes in all. The counter is an int because an
    // 8-bit one would wrap around before reaching 256.
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    return textResponse(request, http::status::ok, "application/x-protobuf", bytes);
  }
  if (path == "/prod-api/login") return login(request);
  if (path == "/im-api/user") {
    return textResponse(request, http::status::ok, "application/json",
                        R"({"code":0,"data":{"uid":7}})");
  }
  if (path == "/answer" || path == "/prod-api/answer") return answerToOrder(request, target);
  // Has to stand before the pattern below, which this path fits as well.
  if (path == "/img/missing.png")
    return textResponse(request, http::status::not_found, "text/plain", "none");
  // "/img/" and ".png" take 9 characters, so a longer path has at least one for the name:
  // "/img/a.png" has 10 and passes, "/img/.png" has 9 and doesn't. The length check also keeps
  // size() - 4 from going below zero.
  if (path.rfind("/img/", 0) == 0 && path.size() > 9 && path.substr(path.size() - 4) == ".png") {
    return pixel(request, target);
  }
  if (path == "/static/app.js") {
    return textResponse(request, http::status::ok, "application/javascript; charset=utf-8",
                        "window.app = 1;");
  }
  return std::nullopt;
}

}  // namespace kiv::testworld
