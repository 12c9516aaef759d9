#include "site_api.hpp"

#include <nlohmann/json.hpp>

#include "match_detail_api.hpp"

namespace kiv::testworld {
namespace {

// A 1x1 red PNG.
const std::string kPixelPng("\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\xf0\x1f\x00\x05\x00\x01\xff\x89\x99\x3d\x1d\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82", 70);

std::string queryValue(const std::string& target, const std::string& name) {
  auto at = target.find(name + "=");
  if (at == std::string::npos) return "";
  auto start = at + name.size() + 1;
  return target.substr(start, target.find('&', start) - start);
}

ServerResponse echo(const ServerRequest& request, const SeenRequest& seen, const std::string& target) {
  nlohmann::json body{{"method", std::string(request.method_string())},
                      {"body", request.body()},
                      {"host", seen.host},
                      {"contentType", std::string(request[http::field::content_type])},
                      {"referer", std::string(request[http::field::referer])},
                      {"accept", std::string(request[http::field::accept])},
                      {"custom", std::string(request["X-Kiv-Test"])}};
  auto status = queryValue(target, "status");
  auto code = status.empty() ? http::status::ok : static_cast<http::status>(std::stoi(status));
  return textResponse(request, code, "application/json;charset=UTF-8", body.dump());
}

}  // namespace

std::optional<ServerResponse> answerSiteApi(const ServerRequest& request, const SeenRequest& seen) {
  if (auto detail = answerMatchDetail(request)) return detail;
  std::string target(request.target());
  std::string path = target.substr(0, target.find('?'));
  if (path == "/prod-api/echo") return echo(request, seen, target);
  if (path == "/im-api/user") {
    return textResponse(request, http::status::ok, "application/json", R"({"code":0,"data":{"uid":7}})");
  }
  if (path == "/img/missing.png") return textResponse(request, http::status::not_found, "text/plain", "none");
  if (path.rfind("/img/", 0) == 0 && path.size() > 9 && path.substr(path.size() - 4) == ".png") {
    return textResponse(request, http::status::ok, "image/png", kPixelPng);
  }
  if (path == "/static/app.js") {
    return textResponse(request, http::status::ok, "application/javascript; charset=utf-8", "window.app = 1;");
  }
  return std::nullopt;
}

}  // namespace kiv::testworld
