#include <algorithm>
#include <map>

#include "base/text.hpp"
#include "platform/cdp/cdp_protocol.hpp"
#include "platform/cdp/chromium_web_view.hpp"

// History and cookies.
namespace kiv {
namespace asio = boost::asio;

namespace {

// Network.setCookie's parameters for one cookie an answer from `url` set.
Json setCookieParams(const std::string& url, const SetCookie& cookie) {
  Json params = {{"name", cookie.name}, {"value", cookie.value},   {"url", url},
                 {"path", cookie.path}, {"secure", cookie.secure}, {"httpOnly", cookie.httpOnly}};
  if (!cookie.domain.empty()) params["domain"] = cookie.domain;
  if (cookie.expires) params["expires"] = *cookie.expires;
  if (!cookie.sameSite.empty()) params["sameSite"] = cookie.sameSite;
  if (!cookie.priority.empty()) params["priority"] = cookie.priority;
  return params;
}

// The blank document a web view starts on is not a page to go back to.
bool isBlankEntry(const Json& entry) {
  auto url = entry.value("url", std::string());
  return startsWith(url, "about:") || startsWith(url, "data:");
}

// The nearest real history entry in the direction of `step`, or -1.
int nearestEntry(const Json& history, int step) {
  const Json& list = history["entries"];
  for (int index = history.value("currentIndex", 0) + step;
       index >= 0 && index < static_cast<int>(list.size()); index += step) {
    if (!isBlankEntry(list[index])) return index;
  }
  return -1;
}

std::string cookieKey(const Json& cookie) {
  return cookie.value("name", std::string()) + '\n' + cookie.value("domain", std::string()) + '\n' +
         cookie.value("path", std::string());
}

}  // namespace

asio::awaitable<std::optional<Json>> ChromiumWebView::history() {
  try {
    co_return co_await connection_->call(cdp::kPageGetNavigationHistory, Json::object(),
                                         sessionId_);
  } catch (const CdpError&) {
    co_return std::nullopt;
  }
}

asio::awaitable<void> ChromiumWebView::goBy(int step) {
  auto self = shared_from_this();
  auto entries = co_await history();
  if (!entries) co_return;
  int index = nearestEntry(*entries, step);
  if (index < 0) co_return;
  Json params = {{"entryId", (*entries)["entries"][index]["id"]}};
  co_await connection_->call(cdp::kPageNavigateToHistoryEntry, params, sessionId_);
}

asio::awaitable<void> ChromiumWebView::goBack() {
  co_await goBy(-1);
}

asio::awaitable<void> ChromiumWebView::goForward() {
  co_await goBy(1);
}

asio::awaitable<bool> ChromiumWebView::canGoBack() {
  auto entries = co_await history();
  co_return entries&& nearestEntry(*entries, -1) >= 0;
}

asio::awaitable<bool> ChromiumWebView::canGoForward() {
  auto entries = co_await history();
  co_return entries&& nearestEntry(*entries, 1) >= 0;
}

// Chromium lists a URL's cookies in no set order. A browser sends longer paths
// first, then older cookies first: the order of the whole store's list.
asio::awaitable<std::vector<std::pair<std::string, std::string>>> ChromiumWebView::cookiesFor(
    std::string url) {
  auto self = shared_from_this();
  Json query = {{"urls", Json::array({url})}};
  auto forUrl = co_await connection_->call(cdp::kNetworkGetCookies, query, sessionId_);
  auto matching = forUrl.value("cookies", Json::array());
  if (matching.size() > 1) {
    auto everything =
        co_await connection_->call(cdp::kNetworkGetAllCookies, Json::object(), sessionId_);
    std::map<std::string, std::size_t> age;
    for (const auto& cookie : everything.value("cookies", Json::array()))
      age.emplace(cookieKey(cookie), age.size());
    auto rank = [&](const Json& cookie) {
      auto found = age.find(cookieKey(cookie));
      auto pathLength = cookie.value("path", std::string()).size();
      return std::pair(-static_cast<long>(pathLength),
                       found == age.end() ? age.size() : found->second);
    };
    std::stable_sort(matching.begin(), matching.end(),
                     [&](const Json& a, const Json& b) { return rank(a) < rank(b); });
  }
  std::vector<std::pair<std::string, std::string>> cookies;
  for (const auto& cookie : matching) {
    cookies.emplace_back(cookie.value("name", std::string()), cookie.value("value", std::string()));
  }
  co_return cookies;
}

asio::awaitable<void> ChromiumWebView::storeCookies(std::string url,
                                                    std::vector<SetCookie> cookies) {
  auto self = shared_from_this();
  for (const auto& cookie : cookies) {
    // Chromium refuses what a browser would refuse (a foreign domain, Secure
    // over http, SameSite=None without Secure); the others still count.
    try {
      Json params = setCookieParams(url, cookie);  // a named local: see addUserScript
      auto stored = co_await connection_->call(cdp::kNetworkSetCookie, params, sessionId_);
      if (!stored.value("success", true)) {
        kivLogKey("[kiv-webview] cookie refused: " + cookie.name + " for " + url);
      }
    } catch (const CdpError& e) {
      kivLogKey("[kiv-webview] cookie refused: " + cookie.name + " for " + url + ": " + e.what());
    }
  }
}

}  // namespace kiv
