#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/observable.hpp"
#include "platform/ui_port.hpp"

namespace kiv {

enum class ImageDebugLevel { info, warn, error };

struct ImageDebugEntry {
  std::chrono::system_clock::time_point time;
  ImageDebugLevel level;
  std::string source;
  std::string message;
  std::optional<std::string> url;

  std::string format() const;
};

// The in-memory log of image-load events, shown by the image-debug panel.
// Lives on the core thread; never written to disk.
class WebViewImageDebug {
 public:
  static constexpr std::size_t kCapacity = 200;
  static WebViewImageDebug& instance();

  void log(ImageDebugLevel level, std::string source, std::string message,
           std::optional<std::string> url);
  std::vector<ImageDebugEntry> entries() const { return {ring_.begin(), ring_.end()}; }
  int failCount() const;
  void clear();
  std::string exportText() const;

  Observable<int> revision{0};

 private:
  WebViewImageDebug() = default;
  std::deque<ImageDebugEntry> ring_;
};

// The panel's copy of the log, newest entry first.
ImageDebugView imageDebugView(const WebViewImageDebug& log);
// Opens the panel; while it stays open it follows the log (see followImageDebug).
void showImageDebugPanel(UiPort& ui);
// Keeps an open panel up to date with every change of the log.
void followImageDebug(UiPort& ui);

// The page scripts: http images moved to https (once per document), and a
// single retry of every broken image (at every load stop).
std::string httpsImageHookScript();
std::string brokenImageRetryScript();

// Local time as YYYY-MM-DD HH:MM:SS.mmm, with microseconds only when not zero.
std::string formatExportTime(std::chrono::system_clock::time_point when);
// The export of these entries (oldest first), stamped with `at`.
std::string exportTextOf(const std::vector<ImageDebugEntry>& entries, int failCount,
                         std::chrono::system_clock::time_point at);

}  // namespace kiv
