// The web view layer's costs in real headless Chromium: loading a page of 200
// images with every request paused and continued against interception off,
// the round trip of a fulfilled 100 KB answer through the pipe, and a 1 MB
// upload sent by the shell's bound host loader against Chromium sending it.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "alidns/webview_bound_host_loader.hpp"
#include "browser_bench.hpp"

namespace {

using namespace kiv;
using bench::Bench;
namespace asio = boost::asio;
using Millis = std::chrono::duration<double, std::milli>;
// Each side of a comparison gets this many samples. They are taken in turns, so a slow spell of
// the machine falls on all sides rather than on one.
constexpr int kRounds = 8;

// Takes its samples by value, so sorting leaves the caller's order alone. An even count gives the
// upper of the two middle values, not their mean: with 8 samples it is index 4, the fifth
// smallest. The list must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Milliseconds until the page's 1 MB binary POST has its (short) answer.
double uploadMillis(Bench& bench, ChromiumWebView& webView, int round) {
  auto start = std::chrono::steady_clock::now();
  // The round number makes each URL different. The body is 1 << 20 = 1048576 bytes built inside
  // the page, so only the short script crosses to the browser, though building the body is timed
  // too.
  auto sent = bench.run(webView.evaluate(
      "fetch('/prod-api/answer?body=stored&n=" + std::to_string(round) +
      "', {method: 'POST', body: new Blob([new Uint8Array(1 << 20).fill(7)])}).then(r => r.status)"));
  // A failed upload is only reported; its time still enters the median, so a printed failure makes
  // that run's figures doubtful.
  if (!sent || *sent != 200) std::printf("upload %d failed: %s\n", round, sent ? sent->dump().c_str() : "no answer");
  return Millis(std::chrono::steady_clock::now() - start).count();
}

// The interceptor below holds the loader by reference. The loader is declared before the views, so
// it outlives them.
void compareUploads(Bench& bench, ChromiumBrowser& browser) {
  Preferences preferences(bench.folder / "prefs.json");
  auto dns = bench.bootstrappedDns(preferences);
  WebViewBoundHostLoader loader(dns);
  auto plain = bench.run(browser.createWebView());
  auto shell = bench.run(browser.createWebView());
  bench.run(shell->setInterceptor({{"*", ""}}, [&](InterceptedRequest request) { return loader.load(request); }));
  // Paused and continued: what Chromium's pause costs by itself.
  auto paused = bench.run(browser.createWebView());
  bench.run(paused->setInterceptor({{"*", ""}}, [](InterceptedRequest) -> asio::awaitable<std::optional<CustomResponse>> {
    co_return std::nullopt;
  }));
  // The upload script fetches a relative path, so each view needs a page of the site loaded first.
  for (auto* view : {plain.get(), shell.get(), paused.get()}) {
    bench.loadMillis(*view, "https://www.kivsite.test/layer/plain.html");
  }
  std::vector<double> byChromium, byShell, byPausedChromium;
  // Three numbers per round keep the views' URLs apart: round 0 uses 0, 1 and 2, round 7 uses 21,
  // 22 and 23.
  for (int i = 0; i < kRounds; ++i) {
    byChromium.push_back(uploadMillis(bench, *plain, 3 * i));
    byShell.push_back(uploadMillis(bench, *shell, 3 * i + 1));
    byPausedChromium.push_back(uploadMillis(bench, *paused, 3 * i + 2));
  }
  // A ratio above 1 means the shell is slower: 30 ms against 20 ms prints 1.50.
  std::printf("1 MB upload sent by Chromium: %.1f ms, by the shell: %.1f ms (medians of %d), ratio %.2f\n",
              median(byChromium), median(byShell), kRounds, median(byShell) / median(byChromium));
  std::printf("1 MB upload paused and continued, then sent by Chromium: %.1f ms\n", median(byPausedChromium));
}

}  // namespace

int main() {
  Bench bench("kestrune-webview-bench");
  auto browser = bench.launch();
  auto plain = bench.run(browser->createWebView());
  auto paused = bench.run(browser->createWebView());
  bench.run(paused->setInterceptor({{"*", ""}},
                                   [](InterceptedRequest) -> asio::awaitable<std::optional<CustomResponse>> {
                                     co_return std::nullopt;
                                   }));
  std::string page = "https://www.kivsite.test/bench/many.html";
  std::vector<double> off, on;
  // Both views load the same page in one browser, so the interceptor is the intended difference
  // between them.
  for (int i = 0; i < kRounds; ++i) {
    off.push_back(bench.loadMillis(*plain, page));
    on.push_back(bench.loadMillis(*paused, page));
  }
  std::printf("200 images, interception off: %.1f ms (median of %d)\n", median(off), kRounds);
  std::printf("200 images, every request paused and continued: %.1f ms\n", median(on));
  // 110 ms against 100 ms just meets the goal. It is only printed: missing it does not change the
  // exit code.
  std::printf("ratio on/off: %.2f (goal <= 1.10)\n", median(on) / median(off));

  std::string big(100 * 1024, 'k');
  bench.run(paused->setInterceptor({{"*/big.bin", ""}},
                                   [&](InterceptedRequest) -> asio::awaitable<std::optional<CustomResponse>> {
                                     co_return CustomResponse{200, "OK", "image/png", "", {}, big};
                                   }));
  bench.loadMillis(*paused, "https://www.kivsite.test/layer/plain.html");
  std::vector<double> trips;
  // Waiting for arrayBuffer() times the whole body, not just its headers. Returning byteLength
  // keeps the 100 KB from travelling back again as the script's result.
  for (int i = 0; i < 20; ++i) {
    auto start = std::chrono::steady_clock::now();
    bench.run(paused->evaluate("fetch('/big.bin?n=" + std::to_string(i) + "').then(r => r.arrayBuffer()).then(b => b.byteLength)"));
    trips.push_back(Millis(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("fulfilled 100 KB answer, page fetch round trip: %.2f ms (median of 20)\n", median(trips));
  compareUploads(bench, *browser);
  bench.run(browser->close());
  return 0;
}
