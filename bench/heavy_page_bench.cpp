// The heavy page (200 images, 20 scripts and styles, 1 MB of JSON) in real
// headless Chromium, loaded through the shell's loaders against plain Chromium,
// side by side in one browser: over a paced link (2.5 MB/s per connection, or
// one such link for all, 40 ms before each answer) and unpaced. Gives each
// road's median and 90th-percentile load time and the bytes the site sent.
#include <algorithm>
#include <cstdio>

#include "alidns/webview_bound_host_loader.hpp"
#include "alidns/webview_resource_loader.hpp"
#include "browser_bench.hpp"

namespace {

using namespace kiv;
using bench::Bench;
namespace asio = boost::asio;
constexpr int kRounds = 15;

struct Road {
  const char* name;
  std::shared_ptr<ChromiumWebView> view;
  std::vector<double> millis;
  std::size_t bytes = 0;
};

// Takes its own copy to sort, so the caller's list keeps the order of the loads. The index is cut
// down, with no blending of neighbours: of 15 values, 0.5 gives index 7 (the middle) and 0.9 gives
// 13 (the second slowest). The min keeps a share of 1 in range; the list must hold at least one
// value.
double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * values.size()))];
}

// Until the page's load event and its JSON, in milliseconds.
double heavyLoad(Bench& bench, WebView& view, int round) {
  auto start = std::chrono::steady_clock::now();
  bench.loadMillis(view, "https://www.kivsite.test/bench/heavy.html?r=" + std::to_string(round));
  auto items = bench.run(view.evaluate("window.heavyDone"));
  // A page without its JSON is only reported: its time still goes into the figures, so such a line
  // in the output puts that link's numbers in doubt.
  if (!items || !items->is_number() || items->get<int>() == 0)
    std::printf("round %d: no JSON\n", round);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Takes the round counter by reference, so numbers run on from call to call and no two loads share
// a URL: after warm-up's 1 and 2, the three calls use 3 to 32, 33 to 62 and 63 to 92.
void compare(Bench& bench, std::vector<Road>& roads, const char* link, int& round) {
  // The same roads serve every link, so the last link's figures, or the warm-up's bytes, must not
  // leak in.
  for (auto& road : roads) road.millis.clear(), road.bytes = 0;
  for (int i = 0; i < kRounds; ++i) {
    // Roads take turns within a round, so a slow spell of the machine falls on both.
    for (auto& road : roads) {
      // The site's count is a running total for both roads; loads run one at a time, so the
      // difference is this road's.
      auto before = bench.world.site().bytesSent();
      road.millis.push_back(heavyLoad(bench, *road.view, ++round));
      road.bytes += bench.world.site().bytesSent() - before;
    }
  }
  // These indexes rely on the order in which main fills the list.
  const auto& plain = roads[0];
  const auto& shell = roads[1];
  std::printf("%s, %d loads each:\n", link, kRounds);
  for (const auto& road : roads)
    std::printf("  %-16s median %7.1f ms, p90 %7.1f ms, site sent %6.2f MB a load\n", road.name,
                percentile(road.millis, 0.5), percentile(road.millis, 0.9),
                road.bytes / 1048576.0 / kRounds);
  std::printf("  shell/plain: median %.2f, p90 %.2f, bytes %.2f\n",
              percentile(shell.millis, 0.5) / percentile(plain.millis, 0.5),
              percentile(shell.millis, 0.9) / percentile(plain.millis, 0.9),
              static_cast<double>(shell.bytes) / plain.bytes);
}

}  // namespace

int main() {
  Bench bench("kestrune-heavy-page-bench");
  Preferences preferences(bench.folder / "prefs.json");
  auto dns = bench.bootstrappedDns(preferences);
  // Both loaders are declared before the browser, since the callbacks below hold them by reference
  // and must not outlive them.
  WebViewBoundHostLoader pages(dns);
  WebViewDohResourceLoader images(dns);
  auto browser = bench.launch();
  std::vector<Road> roads{{"plain Chromium", bench.run(browser->createWebView())},
                          {"through the shell", bench.run(browser->createWebView())}};
  auto& shell = *roads[1].view;
  bench.run(shell.setInterceptor(
      {{"*", ""}},
      [&](InterceptedRequest request) -> asio::awaitable<std::optional<CustomResponse>> {
        if (!images.shouldIntercept(request)) co_return std::nullopt;
        co_return co_await images.load(std::move(request));
      }));
  bench.run(shell.setAnswerReviewer(
      [&](const InterceptedRequest& request) { return pages.shouldIntercept(request); },
      [&](FetchedAnswer answer, ChromiumWebView::BodyReader body) {
        return pages.review(std::move(answer), std::move(body));
      }));
  // Both roads get the same DevTools settings, so their cost cancels out; with the cache on, later
  // rounds would skip the site and the byte counts would mean little.
  for (auto& road : roads) {
    Json off = {{"cacheDisabled", true}};
    bench.run(browser->connection().call("Network.enable", Json::object(), road.view->sessionId()));
    bench.run(browser->connection().call("Network.setCacheDisabled", off, road.view->sessionId()));
  }
  int round = 0;
  for (auto& road : roads) heavyLoad(bench, *road.view, ++round);  // connections and renderers up
  bench.world.site().setPace({2'500'000, std::chrono::milliseconds(40), false});
  compare(bench, roads, "paced, 2.5 MB/s per connection, 40 ms before each answer", round);
  bench.world.site().setPace({2'500'000, std::chrono::milliseconds(40), true});
  compare(bench, roads, "paced, one 2.5 MB/s link for all connections, 40 ms before each answer",
          round);
  bench.world.site().setPace({});
  compare(bench, roads, "unpaced", round);
  bench.run(browser->close());
  return 0;
}
