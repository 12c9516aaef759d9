#include "alidns/webview_image_debug.hpp"

#include <ctime>

#include "base/clock.hpp"
#include "base/kiv_log.hpp"
#include "page_scripts.hpp"

namespace kiv {
namespace {

char letterOf(ImageDebugLevel level) {
  return level == ImageDebugLevel::error ? 'E' : level == ImageDebugLevel::warn ? 'W' : 'I';
}

std::string clockTime(std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  // HH:MM:SS takes 8 characters and a terminator, which fits in 16.
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

}  // namespace

std::string formatExportTime(std::chrono::system_clock::time_point when) {
  // The log's timestamp with a space in place of the "T".
  auto text = formatLogTimestamp(when);
  // The date YYYY-MM-DD fills indexes 0 to 9, so the "T" stands at index 10.
  text[10] = ' ';
  return text;
}

std::string ImageDebugEntry::format() const {
  std::string text =
      "[" + clockTime(time) + "][" + letterOf(level) + "][" + source + "] " + message;
  if (url) text += "\n    url: " + *url;
  return text;
}

WebViewImageDebug& WebViewImageDebug::instance() {
  static WebViewImageDebug log;
  return log;
}

void WebViewImageDebug::log(ImageDebugLevel level, std::string source, std::string message,
                            std::optional<std::string> url) {
  std::string line = "[img-debug][" + source + "] " + message + (url ? " | " + *url : "");
  ring_.push_back({std::chrono::system_clock::now(), level, std::move(source), std::move(message),
                   std::move(url)});
  while (ring_.size() > kCapacity) ring_.pop_front();
  revision.set(revision.value() + 1);
  consolePrint(line);
}

// Counts the errors still in the ring, so the number can fall when old entries are dropped at the
// capacity.
int WebViewImageDebug::failCount() const {
  int count = 0;
  for (const auto& entry : ring_) count += entry.level == ImageDebugLevel::error;
  return count;
}

void WebViewImageDebug::clear() {
  ring_.clear();
  revision.set(revision.value() + 1);
}

std::string WebViewImageDebug::exportText() const {
  return exportTextOf(entries(), failCount(), Clock::wallNow());
}

std::string exportTextOf(const std::vector<ImageDebugEntry>& entries, int failCount,
                         std::chrono::system_clock::time_point at) {
  std::string text = "=== Kestrune 图片加载调试日志 ===\n";
  text += "导出时间: " + formatExportTime(at) + "\n";
  text += "失败条数: " + std::to_string(failCount) +
          " / 总条数: " + std::to_string(entries.size()) + "\n";
  text += "---\n";
  for (const auto& entry : entries) text += entry.format() + "\n";
  return text;
}

}  // namespace kiv

namespace kiv {

ImageDebugView imageDebugView(const WebViewImageDebug& log) {
  ImageDebugView view;
  view.failCount = log.failCount();
  auto entries = log.entries();
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    view.tiles.push_back(
        {static_cast<int>(it->level), "[" + it->source + "] " + it->message, it->url.value_or("")});
  }
  view.exportText = [entries = std::move(entries), fails = view.failCount] {
    return exportTextOf(entries, fails, Clock::wallNow());
  };
  return view;
}

void showImageDebugPanel(UiPort& ui) {
  ui.showImageDebug(imageDebugView(WebViewImageDebug::instance()), true);
}

void followImageDebug(UiPort& ui) {
  WebViewImageDebug::instance().revision.listen(
      [&ui](int) { ui.showImageDebug(imageDebugView(WebViewImageDebug::instance()), false); });
}

std::string httpsImageHookScript() {
  return std::string(embedded::kHttpsImageHook);
}

std::string brokenImageRetryScript() {
  return std::string(embedded::kBrokenImageRetry);
}

}  // namespace kiv
