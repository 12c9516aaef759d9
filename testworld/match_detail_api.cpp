/*
 * Serves canned match details from a table keyed by match id and type, both compared as text. The
 * table is built on the first lookup and then only read. A request must first pass a check of its
 * headers; after that, an unknown pair still gets status 200, with an error code in the JSON.
 */
#include "match_detail_api.hpp"

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "world.hpp"

namespace kiv::testworld {
namespace {

using Json = nlohmann::ordered_json;

std::string streamUrl(const std::string& name) {
  return std::string("https://") + kCdnHost + "/live/" + name + ".flv";
}

// Status is a Json so that entries can carry it as a number or as text; the table uses both 1 and
// "1".
Json entry(Json status, const std::string& name) {
  return Json{{"status", std::move(status)}, {"url", streamUrl(name)}};
}

// The site wraps the match in "matchinfo" inside "data"; the client lifts it.
std::string detail(const std::string& mid, Json liveUrls, Json code = 0) {
  // The id goes out as a number, so mid must start with digits or std::stoi throws.
  Json matchinfo{{"id", std::stoi(mid)},
                 {"home", "Red"},
                 {"away", "Blue"},
                 {"live_urls", std::move(liveUrls)}};
  Json body{
      {"code", std::move(code)}, {"msg", "ok"}, {"data", {{"matchinfo", std::move(matchinfo)}}}};
  return body.dump();
}

// Alternates the number 0 and the text "2" as status: a count of 3 for "700-a" gives 700-a-0 with
// 0, 700-a-1 with "2" and 700-a-2 with 0.
Json inactive(int count, const std::string& mid) {
  Json list = Json::array();
  for (int i = 0; i < count; ++i)
    list.push_back(entry(i % 2 == 0 ? Json(0) : Json("2"), mid + "-" + std::to_string(i)));
  return list;
}

const std::map<std::pair<std::string, std::string>, std::string>& answers() {
  static const auto table = [] {
    std::map<std::pair<std::string, std::string>, std::string> out;
    Json withStreamId = entry("1", "456");
    withStreamId["streamId"] = 9001;
    out[{"456", "1"}] = detail("456", Json::array({entry(0, "456-old"), withStreamId}));
    for (const char* mid : {"457", "458", "459", "460", "462"})
      out[{mid, "1"}] = detail(mid, Json::array({entry(1, mid)}));
    out[{"500", "1"}] = R"({"code":1,"msg":"no match"})";
    out[{"500", "2"}] = R"({"code":0,"data":"none"})";
    out[{"500", "3"}] = "";
    out[{"500", "4"}] = "<html>busy</html>";
    out[{"600", "2"}] = detail("600", inactive(2, "600"));
    out[{"600", "1"}] = detail("600", Json::array({entry(0, "600-x"), entry(1, "600")}));
    out[{"600", "3"}] = detail("600", Json::array({entry(1, "600-hd")}));
    out[{"700", "1"}] = detail("700", inactive(3, "700-a"));
    out[{"700", "2"}] = detail("700", inactive(5, "700-b"), "0");
    // Ties with type 2 at five entries; the -b and -c in the URLs tell the two lists apart.
    out[{"700", "3"}] = detail("700", inactive(5, "700-c"));
    return out;
  }();
  return table;
}

std::string queryValue(const std::string& target, const std::string& name) {
  auto query = target.find('?');
  if (query == std::string::npos) return "";
  // Each step stands on the '?' or an '&' and compares the whole name right after it, so "type"
  // does not match "subtype=". In "?mid=456&type=1" the second step finds type and returns "1".
  // Values are not percent-decoded.
  for (auto at = query; at != std::string::npos; at = target.find('&', at + 1)) {
    if (target.compare(at + 1, name.size() + 1, name + "=") == 0) {
      auto start = at + 1 + name.size() + 1;
      // For the last parameter find() gives npos, and the huge count left after subtracting is cut
      // to the end of the string by substr.
      return target.substr(start, target.find('&', start) - start);
    }
  }
  return "";
}

}  // namespace

std::optional<ServerResponse> answerMatchDetail(const ServerRequest& request) {
  std::string target(request.target());
  if (target.substr(0, target.find('?')) != "/prod-api/match/detail") return std::nullopt;
  std::string referer(request[http::field::referer]);
  std::string accept(request[http::field::accept]);
  if (referer.rfind("https://", 0) != 0 || accept.find("application/json") == std::string::npos) {
    return textResponse(request, http::status::forbidden, "application/json",
                        R"({"code":403,"msg":"refused"})");
  }
  // A missing parameter reads as an empty string, which no key contains, so it ends up as an
  // unknown match.
  auto found = answers().find({queryValue(target, "mid"), queryValue(target, "type")});
  if (found == answers().end()) {
    return textResponse(request, http::status::ok, "application/json",
                        R"({"code":1,"msg":"unknown match"})");
  }
  // Only the HTML body goes out as 502; the empty body and the odd JSON keep status 200.
  auto status =
      found->second.rfind("<html>", 0) == 0 ? http::status::bad_gateway : http::status::ok;
  return textResponse(request, status, "application/json;charset=UTF-8", found->second);
}

}  // namespace kiv::testworld
