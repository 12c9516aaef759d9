#include "alidns/webview_cookie_header.hpp"

#include "base/clock.hpp"
#include "base/kiv_log.hpp"
#include "base/text.hpp"

namespace kiv {
namespace {

std::shared_ptr<WebViewCookieSource> currentSource;

}  // namespace

void setWebViewCookieSource(std::shared_ptr<WebViewCookieSource> source) {
  currentSource = std::move(source);
}

boost::asio::awaitable<std::optional<std::string>> webViewCookieHeader(std::string url) {
  // The local copy keeps this source alive across the suspension, even if another is registered
  // meanwhile.
  auto source = currentSource;
  co_return co_await cookieHeaderFrom(source, std::move(url));
}

boost::asio::awaitable<std::optional<std::string>> cookieHeaderFrom(
    std::shared_ptr<WebViewCookieSource> source, std::string url) {
  if (!source) co_return std::nullopt;
  std::vector<std::pair<std::string, std::string>> cookies;
  try {
    cookies = co_await source->cookiesFor(url);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  if (cookies.empty()) co_return std::nullopt;
  std::string header;
  for (const auto& [name, value] : cookies) {
    if (!header.empty()) header += "; ";
    header += name + "=" + value;
  }
  co_return header;
}

boost::asio::awaitable<void> storeWebViewCookies(std::string url, HeaderList responseHeaders) {
  auto source = currentSource;
  std::vector<SetCookie> cookies;
  for (const auto& [name, value] : responseHeaders) {
    if (toLower(name) != "set-cookie") continue;
    auto cookie = parseSetCookie(value, url, Clock::wallNow());
    if (cookie) cookies.push_back(std::move(*cookie));
  }
  if (!source || cookies.empty()) co_return;
  try {
    co_await source->storeCookies(url, std::move(cookies));
  } catch (const std::exception& e) {
    kivLogKey(std::string("[kiv-webview] cookies not stored for ") + url + ": " + e.what());
  }
}

}  // namespace kiv
