// Time to the live match's first video frame, from asking for the site's front
// page (which plays its featured match): the client's shell, whose Chromium
// reaches every host through the connect proxy and finds the CDN through DoH,
// against plain Chromium with every host written into its resolver rules by
// hand. Both sides are warm (a first round is not counted) and rounds alternate
// which side goes first. Prints the medians and the goal, <= 1.1x + 50 ms.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "alidns/dns_service.hpp"
#include "browser_bench.hpp"
#include "my_app/web_shell_page.hpp"
#include "support/recording_ui.hpp"
#include "windows_webview_environment.hpp"

namespace {

using namespace kiv;
using Millis = std::chrono::duration<double, std::milli>;
constexpr int kRounds = 9;
constexpr const char* kFrontPage = "https://www.kivsite.test/";

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct LiveBench : bench::Bench {
  LiveBench() : bench::Bench("kestrune-live-match-bench", {.featuredMatch = true}) {}

  // Loads the front page and waits for its player frame's first frame: milliseconds.
  double firstFrameMillis(WebView& webView) {
    run(webView.loadUrl("about:blank"));
    bool framed = false;
    auto shellsOwn = webView.onConsoleMessage;
    webView.onConsoleMessage = [&](ConsoleLevel level, const std::string& text) {
      if (text.rfind("player first frame ", 0) == 0) framed = true;
      if (shellsOwn) shellsOwn(level, text);
    };
    auto start = std::chrono::steady_clock::now();
    run(webView.loadUrl(kFrontPage));
    context.restart();
    auto limit = start + std::chrono::seconds(20);
    while (!framed) {
      if (std::chrono::steady_clock::now() > limit)
        throw std::runtime_error("no first frame within 20 s");
      context.run_one_for(std::chrono::milliseconds(5));
    }
    double millis = Millis(std::chrono::steady_clock::now() - start).count();
    webView.onConsoleMessage = shellsOwn;
    return millis;
  }
};

std::vector<std::string> handWrittenRules(const testworld::World& world) {
  const auto& site = world.siteAddress();
  return {"--host-resolver-rules=MAP www.kivsite.test " + site + ",MAP " + testworld::kPlayerHost +
          " " + site + ",MAP " + testworld::kCdnHost + " " + world.cdnAddress()};
}

}  // namespace

int main() {
  LiveBench bench;
  auto plainBrowser = bench.launch(handWrittenRules(bench.world));
  auto plain = bench.run(plainBrowser->createWebView());

  Preferences preferences(bench.folder / "prefs.json");
  auto dns = bench.bootstrappedDns(preferences);
  test::RecordingUi ui;
  EnvironmentOptions options;
  options.dataRoot = bench.folder / "client";
  options.headless = true;
  options.processEnvironment = {{"HOME", (bench.folder / "home").string()}};
  WebViewEnvironmentHost environment(bench.context.get_executor(), *dns, options);
  auto shell = std::make_shared<WebShellPage>(bench.context.get_executor(), ui, dns, environment);
  shell->start();
  bench.context.restart();
  while (!dns->shellPageLoaded) bench.context.run_one();
  auto client = shell->webView();

  bench.firstFrameMillis(*plain);
  bench.firstFrameMillis(*client);
  std::vector<double> plainTimes, clientTimes;
  for (int round = 0; round < kRounds; ++round) {
    if (round % 2 == 0) plainTimes.push_back(bench.firstFrameMillis(*plain));
    clientTimes.push_back(bench.firstFrameMillis(*client));
    if (round % 2 == 1) plainTimes.push_back(bench.firstFrameMillis(*plain));
  }
  double plainMedian = median(plainTimes), clientMedian = median(clientTimes);
  std::printf("first video frame of the front page's live match (median of %d):\n", kRounds);
  std::printf("  plain Chromium, every host in its rules: %.0f ms\n", plainMedian);
  std::printf("  the client, CDN through DoH and the connect proxy: %.0f ms\n", clientMedian);
  std::printf("  ratio %.2f; goal <= 1.1x + 50 ms = %.0f ms: %s\n", clientMedian / plainMedian,
              plainMedian * 1.1 + 50, clientMedian <= plainMedian * 1.1 + 50 ? "met" : "missed");
  shell->dispose();
  bench.run(plainBrowser->close());
  if (environment.webViewEnvironment) bench.run(environment.webViewEnvironment->close());
  return 0;
}
