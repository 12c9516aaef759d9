#include "alidns/kiv_player_push.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <regex>
#include <tuple>

#include "alidns/ali_dns_http_adapter.hpp"
#include "alidns/browser_identity.hpp"
#include "alidns/dns_service.hpp"
#include "alidns/webview_api_normalize.hpp"
#include "alidns/webview_bound_ajax_loader.hpp"
#include "alidns/webview_cookie_header.hpp"
#include "base/clock.hpp"
#include "base/kiv_log.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "platform/web_view_port.hpp"
#include "player_scripts.hpp"

namespace kiv {
namespace asio = boost::asio;

namespace {

// Writes each value in at the last place its placeholder appears (a comment
// above the code may name it too). All places are found before anything is
// written, so a value that happens to contain a placeholder's name stays as is.
const Json* liveUrlsOf(const Json& info) {
  // The pointer leads into info and is valid only while info lives unchanged; a missing or
  // non-array list gives null, which the counters read as 0.
  if (!info.is_object()) return nullptr;
  auto found = info.find("live_urls");
  return found != info.end() && found->is_array() ? &*found : nullptr;
}

// The "url" of the first active entry as text; empty when there is none.
std::string activeStreamUrl(const Json& info) {
  auto entry = findActiveLiveUrl(info);
  if (!entry || !entry->is_object()) return "";
  auto url = entry->find("url");
  // A null url counts as no stream, so the push ends before a script is built.
  if (url == entry->end() || url->is_null()) return "";
  return jsonAsText(*url);
}

// Accepts the number 0 and the text "0"; a missing code, true or "00" marks the answer as failed.
// The type is tested before get_ref, which throws on any other type.
bool isZeroCode(const Json& root) {
  auto code = root.find("code");
  if (code == root.end()) return false;
  if (code->is_number()) return code->get<double>() == 0;
  return code->is_string() && code->get_ref<const std::string&>() == "0";
}

// The match information in one candidate's answer, or nothing when the answer is unusable.
std::optional<Json> candidateInfo(const std::string& url, const std::string& answer) {
  if (answer.empty()) return std::nullopt;
  auto root = parseJson(_normalizeApiBody(url, answer));
  if (!root || !root->is_object() || !isZeroCode(*root)) return std::nullopt;
  auto data = root->find("data");
  if (data == root->end() || !data->is_object()) return std::nullopt;
  Json copy = *data;
  return extractMatchinfo(copy);
}

asio::awaitable<std::string> fetchDetailText(std::shared_ptr<DnsService> dns, std::string url) {
  HttpRequest request;
  request.url = url;
  // Asked for the page, as the page would ask: with its cookies (a logged-in
  // user's match data is theirs) and its browser's identity.
  FetchMetadata fetch{BrowserIdentity::siteRelation(url, dns->targetUrl()), "cors", "empty"};
  request.headers = BrowserIdentity::instance().completed(
      {{"Accept", kApiAccept}, {"Referer", dns->targetUrl()}}, fetch);
  auto cookie = co_await webViewCookieHeader(url);
  if (cookie) request.headers.emplace_back("Cookie", *cookie);
  request.timeout = kMatchDetailReceiveTimeout;
  request.followRedirects = true;
  auto result = co_await dns->aliDnsHttp.get()->send(std::move(request));
  if (!result.ok()) throw std::runtime_error(result.error);
  if (result.response->status > 599)
    throw std::runtime_error("HTTP status " + std::to_string(result.response->status));
  co_return decodeUtf8Lenient(result.response->body);
}

// The second push of a page; it does nothing once its web view is gone.
asio::awaitable<void> pushAgainLater(std::shared_ptr<DnsService> dns, std::weak_ptr<WebView> weak,
                                     std::string mid, std::optional<std::string> pageUrl) {
  auto executor = co_await asio::this_coro::executor;
  Timer delay(executor, kSecondPlayerPushDelay);
  co_await delay.async_wait(asio::use_awaitable);
  auto controller = weak.lock();
  if (!controller) co_return;
  co_await pushPlayerStreamToIframe(dns, controller, mid, pageUrl);
}

}  // namespace

std::optional<PlayerRouteParams> parsePlayerRoute(const std::optional<std::string>& url) {
  if (!url || url->empty()) return std::nullopt;
  // Compiled once, and searched for anywhere in the URL, so a host before the route or a query
  // after it does not matter.
  static const std::regex route(R"(/player/(\d+)/(\d+)/(\d+)/(\d+))");
  std::smatch match;
  if (!std::regex_search(*url, match, route)) return std::nullopt;
  PlayerRouteParams params;
  params.mid = match[4].str();
  // The route's own three numbers come first, then 1, 2 and 3 as fallbacks, each value once:
  // "/player/2/2/5/77" gives mid 77 and the types 2, 5, 1, 3.
  for (std::string type : {match[1].str(), match[2].str(), match[3].str(), std::string("1"),
                           std::string("2"), std::string("3")}) {
    auto& list = params.typeCandidates;
    if (std::find(list.begin(), list.end(), type) == list.end()) list.push_back(std::move(type));
  }
  return params;
}

std::optional<std::string> parsePlayerMidFromUrl(const std::optional<std::string>& url) {
  auto route = parsePlayerRoute(url);
  if (!route) return std::nullopt;
  return route->mid;
}

bool isPlayerStreamPage(const std::optional<std::string>& url) {
  return parsePlayerRoute(url).has_value();
}

// The route's types count only when the route names this same mid. Otherwise the query's type
// leads the default order: "?type=5" gives 5, 2, 1, 3.
std::vector<std::string> _typeCandidatesFor(const std::string& mid,
                                            const std::optional<std::string>& pageUrl) {
  auto route = parsePlayerRoute(pageUrl);
  if (route && route->mid == mid) return route->typeCandidates;
  if (auto page = pageUrl ? Url::parse(*pageUrl) : std::nullopt) {
    for (const auto& [name, value] : page->queryParams()) {
      if (name != "type") continue;
      // Only the first "type" counts, as URLSearchParams.get reads it.
      if (!value.empty()) return {value, "2", "1", "3"};
      // An empty first "type" ends the search as well: "?type=&type=5" falls through to the
      // default 2, 1, 3.
      break;
    }
  }
  return {"2", "1", "3"};
}

// The base is joined as it stands, so it must not end in a slash. Type can come decoded from a
// page's query, hence the encoding: a raw "&" would start another parameter.
std::string _matchDetailApiUrl(const std::string& targetUrl, const std::string& mid,
                               const std::string& type) {
  return targetUrl + "/prod-api/match/detail?mid=" + encodeUriComponent(mid) +
         "&type=" + encodeUriComponent(type) +
         "&isnew=1&pid=4&langtype=zh&test=1&zoneId=Asia%2FManila";
}

int _countActiveLiveUrls(const Json& info) {
  const Json* liveUrls = liveUrlsOf(info);
  if (!liveUrls) return 0;
  return static_cast<int>(std::count_if(liveUrls->begin(), liveUrls->end(), isActiveLiveUrl));
}

// Counts inactive entries too; it serves to rank answers that have equally many active streams.
int _countLiveUrls(const Json& info) {
  const Json* liveUrls = liveUrlsOf(info);
  return liveUrls ? static_cast<int>(liveUrls->size()) : 0;
}

asio::awaitable<std::optional<BestMatchDetail>> _fetchBestMatchDetail(
    std::shared_ptr<DnsService> dns, std::string mid, std::vector<std::string> types) {
  std::optional<BestMatchDetail> best;
  // Starting below zero lets a usable answer without any streams, 0 active of 0, still beat having
  // no answer.
  int bestActive = -1;
  int bestTotal = -1;
  for (const auto& type : types) {
    std::optional<Json> info;
    try {
      std::string url = _matchDetailApiUrl(dns->targetUrl(), mid, type);
      std::string answer = co_await fetchDetailText(dns, url);
      info = candidateInfo(url, answer);
    } catch (const std::exception&) {
      // A failed candidate is skipped without a word; only the outcome is logged.
    }
    if (!info) continue;
    int active = _countActiveLiveUrls(*info);
    int total = _countLiveUrls(*info);
    // More active streams win, then the longer list; a full tie keeps the earlier type. With 0 of
    // 3 for type 2, 0 of 5 for type 1 and 1 of 4 for type 3, the best moves from 2 to 1 to 3. The
    // counts are taken beforehand because info is moved from here.
    if (active > bestActive || (active == bestActive && total > bestTotal)) {
      best = BestMatchDetail{std::move(*info), type};
      bestActive = active;
      bestTotal = total;
    }
    if (active > 0) break;
  }
  co_return best;
}

asio::awaitable<std::optional<Json>> fetchMatchinfoForMid(std::shared_ptr<DnsService> dns,
                                                          std::string mid,
                                                          std::optional<std::string> pageUrl) {
  if (mid.empty()) co_return std::nullopt;
  auto types = _typeCandidatesFor(mid, pageUrl);
  auto best = co_await _fetchBestMatchDetail(dns, mid, types);
  if (!best) {
    kivLogKey("[kiv-bridge] no data mid=" + mid);
    co_return std::nullopt;
  }
  Json info = best->matchinfo;
  _logActiveStream(info);
  // Stays as the text "null" in the log line when the active entry has no url; the match
  // information is returned all the same.
  std::string url = "null";
  if (auto entry = findActiveLiveUrl(info); entry && entry->is_object() && entry->contains("url")) {
    url = jsonAsText((*entry)["url"]);
  }
  kivLogKey("[kiv-bridge] mid=" + mid + " type=" + best->type +
            " active=" + std::to_string(_countActiveLiveUrls(info)) + " url=" + url);
  co_return info;
}

asio::awaitable<bool> pushPlayerStreamToIframe(std::shared_ptr<DnsService> dns,
                                               std::shared_ptr<WebView> controller, std::string mid,
                                               std::optional<std::string> pageUrl) {
  std::string failure;
  try {
    auto info = co_await fetchMatchinfoForMid(dns, mid, pageUrl);
    if (!info) co_return false;
    std::string streamUrl = activeStreamUrl(*info);
    if (streamUrl.empty()) {
      kivLogKey("[kiv-stream] no active stream mid=" + mid);
      co_return false;
    }
    auto& pushed = _pushedStreamByMid();
    if (auto known = pushed.find(mid); known != pushed.end() && known->second == streamUrl)
      co_return true;
    if (!controller) co_return false;
    std::string script = _playerPushScript(dns->settings().playerSiteDomain, mid, streamUrl, *info);
    auto completion = co_await controller->evaluate(std::move(script));
    if (!completion || completion->is_null() || *completion == "no-iframe") co_return false;
    if (*completion == "dedup") co_return true;
    pushed[mid] = streamUrl;
    kivLogKey("[kiv-stream] posted mid=" + mid + " stream=" + jsonAsText(*completion));
    co_return true;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  kivLogKey("[kiv-stream] push failed mid=" + mid + ": " + failure);
  co_return false;
}

asio::awaitable<void> schedulePlayerDataPush(std::shared_ptr<DnsService> dns,
                                             std::shared_ptr<WebView> controller,
                                             std::string pageUrl) {
  co_await installPlayerIframeReadyHook(controller);
  auto mid = parsePlayerMidFromUrl(pageUrl);
  if (!mid || !controller) co_return;
  auto executor = co_await asio::this_coro::executor;
  std::optional<std::string> page = pageUrl;
  std::weak_ptr<WebView> weak = controller;
  spawnDetached(executor, pushPlayerStreamToIframe(dns, controller, *mid, page));
  spawnDetached(executor, pushAgainLater(dns, weak, *mid, page));
}

asio::awaitable<void> installPlayerIframeReadyHook(std::shared_ptr<WebView> controller) {
  if (!controller) co_return;
  std::string script = _playerIframeReadyHookScript();
  co_await controller->evaluate(std::move(script));
}

asio::awaitable<void> pushOnPlayerIframeReady(std::shared_ptr<DnsService> dns,
                                              std::shared_ptr<WebView> controller,
                                              std::string pageUrl) {
  auto mid = parsePlayerMidFromUrl(pageUrl);
  if (!mid) co_return;
  kivLogKey("[kiv-stream] iframeReady mid=" + *mid);
  // A frame that announces itself is a new one: what went to its predecessor is not in it.
  _pushedStreamByMid().erase(*mid);
  std::optional<std::string> page = pageUrl;
  co_await pushPlayerStreamToIframe(dns, controller, *mid, page);
}

// Returns the shared map itself, created on first use, so assigning or erasing through the
// reference affects every later push.
std::map<std::string, std::string>& _pushedStreamByMid() {
  static std::map<std::string, std::string> pushed;
  return pushed;
}

// Each value goes in as a complete JSON literal: mid 77 becomes "77" with its quotes, and quotes
// inside a URL are escaped, so the script text around it stays intact.
std::string _playerPushScript(const std::string& playerSiteDomain, const std::string& mid,
                              const std::string& streamUrl, const Json& info) {
  return fillPlaceholders(embedded::kPlayerPush,
                          {{"MID_VALUE", toJsonText(Json(mid))},
                           {"STREAM_URL_VALUE", toJsonText(Json(streamUrl))},
                           {"INFO_VALUE", toJsonText(info)},
                           {"PLAYER_DOMAIN_VALUE", toJsonText(Json(playerSiteDomain))}});
}

std::string _playerIframeReadyHookScript() {
  return std::string(embedded::kPlayerIframeReadyHook);
}

std::string streamPatchScript(const std::string& playerSiteDomain) {
  return fillPlaceholders(embedded::kStreamPatch,
                          {{"PLAYER_DOMAIN_VALUE", toJsonText(Json(playerSiteDomain))}});
}

}  // namespace kiv
