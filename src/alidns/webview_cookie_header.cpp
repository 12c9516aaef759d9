#include "alidns/webview_cookie_header.hpp"

namespace kiv {
namespace {

std::shared_ptr<WebViewCookieSource> currentSource;

}  // namespace

void setWebViewCookieSource(std::shared_ptr<WebViewCookieSource> source) {
  currentSource = std::move(source);
}

boost::asio::awaitable<std::optional<std::string>> webViewCookieHeader(std::string url) {
  auto source = currentSource;
  co_return co_await cookieHeaderFrom(source, std::move(url));
}

boost::asio::awaitable<std::optional<std::string>> cookieHeaderFrom(std::shared_ptr<WebViewCookieSource> source,
                                                                    std::string url) {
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

}  // namespace kiv
