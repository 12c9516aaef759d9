#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kiv {

class WebView;

// The shell's own history of top-level pages. The site's main documents are
// loaded by the shell, so the web view's own back/forward lists are often
// empty or point at blank documents; this history serves back and forward then.
class WebViewNavState {
 public:
  static WebViewNavState& instance();

  void syncVisit(const std::string& url);
  static bool _urlsMatch(const std::string& a, const std::string& b);
  void updatePage(const std::optional<std::string>& url, std::shared_ptr<WebView> controller);
  void notifyHistoryChanged();

  bool canGoBackFallback() const { return _visitIndex > 0; }
  bool canGoForwardFallback() const;
  std::optional<std::string> fallbackBackUrl() const;
  std::optional<std::string> fallbackForwardUrl() const;
  void stepBack();
  void stepForward();

  const std::vector<std::string>& visits() const { return _visitStack; }
  int visitIndex() const { return _visitIndex; }

  std::optional<std::string> currentPageUrl;
  std::weak_ptr<WebView> currentController;
  std::function<void()> historyChangedCallback;

  // A fresh, empty history (the process has one; tests make their own).
  WebViewNavState() = default;

 private:
  std::vector<std::string> _visitStack;
  int _visitIndex = -1;
};

}  // namespace kiv
