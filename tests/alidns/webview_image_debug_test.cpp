#include "alidns/webview_image_debug.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"

namespace kiv {
namespace {

TEST(ImageDebugLog, KeepsTheNewestTwoHundredAndCountsFailures) {
  auto& log = WebViewImageDebug::instance();
  int revisions = log.revision.value();
  for (int i = 0; i < 205; ++i) {
    log.log(i % 2 ? ImageDebugLevel::error : ImageDebugLevel::warn, "page",
            "entry " + std::to_string(i), std::nullopt);
  }
  EXPECT_EQ(log.entries().size(), 200u);
  EXPECT_EQ(log.entries().front().message, "entry 5");
  EXPECT_EQ(log.failCount(), 100);
  EXPECT_EQ(log.revision.value(), revisions + 205);
  log.clear();
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(log.failCount(), 0);
}

TEST(ImageDebugLog, ExportsAHeaderAndOneBlockPerEntry) {
  auto& log = WebViewImageDebug::instance();
  log.clear();
  log.log(ImageDebugLevel::error, "page", "页面 img 加载失败", "https://img.example/a.png");
  log.log(ImageDebugLevel::info, "doh", "ok", std::nullopt);
  auto text = log.exportText();
  EXPECT_EQ(text.rfind("=== Kestrune 图片加载调试日志 ===\n导出时间: ", 0), 0u);
  EXPECT_NE(text.find("\n失败条数: 1 / 总条数: 2\n---\n["), std::string::npos);
  EXPECT_NE(text.find("][E][page] 页面 img 加载失败\n    url: https://img.example/a.png\n"),
            std::string::npos);
  EXPECT_NE(text.find("][I][doh] ok\n"), std::string::npos);
  auto view = imageDebugView(log);
  // A copy made later carries the time of the copy.
  Clock::freeze();
  Clock::advance(std::chrono::hours(2));
  auto copied = view.exportText();
  EXPECT_NE(copied.find("导出时间: " + formatExportTime(Clock::wallNow())), std::string::npos)
      << copied;
  EXPECT_EQ(copied.substr(copied.find("\n失败条数")), text.substr(text.find("\n失败条数")));
  ASSERT_EQ(view.tiles.size(), 2u);
  EXPECT_EQ(view.tiles[0].text, "[doh] ok") << "newest first";
  EXPECT_EQ(view.tiles[1].url, "https://img.example/a.png");
}

TEST(ImageDebugLog, ExportTimeShowsMicrosecondsOnlyWhenPresent) {
  // The formatted time depends on the process's time zone, so it is fixed here; tzset makes the
  // change take effect.
  setenv("TZ", "UTC", 1);
  tzset();
  using namespace std::chrono;
  auto at = sys_days{2026y / 12 / 14} + 14h + 17min + 17s + 123ms;
  EXPECT_EQ(formatExportTime(at), "2026-12-14 14:17:17.123");
  EXPECT_EQ(formatExportTime(at + 456us), "2026-12-14 14:17:17.123456");
}

}  // namespace
}  // namespace kiv
