#include "alidns/webview_live_navigation.hpp"

#include "base/text.hpp"

namespace kiv {
namespace {

std::string beforeFragment(const std::string& url) {
  return url.substr(0, url.find('#'));
}

}  // namespace

WebViewNavState& WebViewNavState::instance() {
  static WebViewNavState state;
  return state;
}

bool WebViewNavState::_urlsMatch(const std::string& a, const std::string& b) {
  return beforeFragment(a) == beforeFragment(b);
}

void WebViewNavState::syncVisit(const std::string& url) {
  if (url.empty() || startsWith(url, "about:") || startsWith(url, "blob:")) return;
  // A page seen behind the current one counts as going back to the nearest such entry.
  for (int i = _visitIndex - 1; i >= 0; --i) {
    if (_urlsMatch(_visitStack[i], url)) {
      _visitIndex = i;
      return;
    }
  }
  // With A, B, C and the index at A, a visit to C moves the index to 2 and keeps B.
  for (int i = _visitIndex + 1; i < static_cast<int>(_visitStack.size()); ++i) {
    if (_urlsMatch(_visitStack[i], url)) {
      _visitIndex = i;
      return;
    }
  }
  if (_visitIndex >= 0 && _urlsMatch(_visitStack[_visitIndex], url)) return;  // a new fragment only
  // The whole list has been searched by now, so no two entries differ by fragment alone. With A,
  // B, C and the index at B, a visit to D leaves A, B, D.
  if (_visitIndex >= 0) _visitStack.resize(_visitIndex + 1);
  _visitStack.push_back(url);
  _visitIndex = static_cast<int>(_visitStack.size()) - 1;
}

void WebViewNavState::updatePage(const std::optional<std::string>& url,
                                 std::shared_ptr<WebView> controller) {
  if (url && !url->empty()) currentPageUrl = url;
  if (controller) currentController = controller;
}

void WebViewNavState::notifyHistoryChanged() {
  if (historyChangedCallback) historyChangedCallback();
}

bool WebViewNavState::canGoForwardFallback() const {
  return _visitIndex >= 0 && _visitIndex < static_cast<int>(_visitStack.size()) - 1;
}

std::optional<std::string> WebViewNavState::fallbackBackUrl() const {
  if (_visitIndex < 1) return std::nullopt;
  return _visitStack[_visitIndex - 1];
}

std::optional<std::string> WebViewNavState::fallbackForwardUrl() const {
  if (!canGoForwardFallback()) return std::nullopt;
  return _visitStack[_visitIndex + 1];
}

void WebViewNavState::stepBack() {
  if (_visitIndex > 0) --_visitIndex;
}

void WebViewNavState::stepForward() {
  if (canGoForwardFallback()) ++_visitIndex;
}

}  // namespace kiv
