/*
 * Answers requests for a benchmark page and the subresources it links to, with bodies made in
 * memory. The HTML copies the round from its own query into each URL it writes, and the round
 * plays no part in making the other answers. Text bodies pass through one helper that compresses
 * them on request, while images go out as they are. A path that matches nothing gives nullopt,
 * which leaves the request to the caller.
 */
#include "heavy_page.hpp"

#include "base/text.hpp"
#include "site_api.hpp"
#include "site_flow.hpp"

namespace kiv::testworld {
namespace {

constexpr int kImages = 200;
constexpr int kScripts = 10;
constexpr int kStyles = 10;

std::string page(const std::string& round) {
  std::string html = "<!doctype html><title>heavy</title>";
  for (int i = 0; i < kStyles; ++i)
    html +=
        "<link rel=stylesheet href=\"/bench/heavy/" + std::to_string(i) + ".css?r=" + round + "\">";
  html += "<script>window.heavyDone = fetch('/bench/heavy/data.json?r=" + round +
          "').then(r => r.json()).then(j => j.items.length);</script>";
  for (int i = 0; i < kScripts; ++i)
    html += "<script src=\"/bench/heavy/" + std::to_string(i) + ".js?r=" + round + "\"></script>";
  for (int i = 0; i < kImages; ++i)
    html +=
        "<img width=8 height=8 src=\"/bench/heavy/" + std::to_string(i) + ".png?r=" + round + "\">";
  return html;
}

// Whole rules are added until the text reaches the size, so it can run slightly over. Rule 14 gets
// margin 1px and colour #100014; the modulus keeps each colour at six digits.
std::string styles(std::size_t size) {
  std::string css;
  for (int rule = 0; css.size() < size; ++rule)
    css += ".c" + std::to_string(rule) + " { margin: " + std::to_string(rule % 13) +
           "px; color: #" + std::to_string(100000 + rule % 899999) + "; }\n";
  return css;
}

std::string data() {
  std::string json = "{\"items\":[";
  for (int i = 0; json.size() < (1 << 20); ++i) {
    if (i) json += ",";
    json += "{\"id\":" + std::to_string(i) + ",\"name\":\"match " + std::to_string(i) +
            "\",\"league\":\"league " + std::to_string(i % 40) +
            "\",\"live\":" + (i % 3 ? "false" : "true") + "}";
  }
  return json + "]}";
}

ServerResponse textAnswer(const ServerRequest& request, const char* type, std::string body) {
  auto response = textResponse(request, http::status::ok, type, std::move(body));
  response.set(http::field::vary, "Accept-Encoding");
  if (contains(toLower(std::string(request[http::field::accept_encoding])), "gzip")) {
    response.set(http::field::content_encoding, "gzip");
    response.body() = encodeBody("gzip", response.body());
    // textResponse set Content-Length for the plain body, so it must be worked out again after
    // compression.
    response.prepare_payload();
  }
  return response;
}

}  // namespace

std::optional<ServerResponse> answerHeavyPage(const ServerRequest& request) {
  std::string target(request.target());
  auto query = target.find('?');
  std::string path = target.substr(0, query);
  // Without a query the search starts at the target's end and finds nothing, which makes the round
  // "0".
  auto at = target.find("r=", query == std::string::npos ? target.size() : query);
  std::string round = at == std::string::npos ? "0" : target.substr(at + 2);
  // Tested before the prefix check below, which this path would fail for want of a slash after
  // "heavy".
  if (path == "/bench/heavy.html")
    return textAnswer(request, "text/html; charset=utf-8", page(round));
  if (!startsWith(path, "/bench/heavy/")) return std::nullopt;
  if (endsWith(path, ".png")) {
    static const std::string image = kPixelPng + std::string(8 * 1024, '\0');
    return textResponse(request, http::status::ok, "image/png", image);
  }
  if (endsWith(path, ".js"))
    return textAnswer(request, "application/javascript", flowText(60 * 1024));
  if (endsWith(path, ".css")) return textAnswer(request, "text/css", styles(30 * 1024));
  if (path == "/bench/heavy/data.json") {
    static const std::string json = data();
    return textAnswer(request, "application/json", json);
  }
  return std::nullopt;
}

}  // namespace kiv::testworld
