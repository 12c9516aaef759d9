// The web view layer's costs in real headless Chromium: loading a page of 200
// images with every request paused and continued against interception off,
// and the round trip of a fulfilled 100 KB answer through the pipe.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "browser_bench.hpp"

namespace {

using namespace kiv;
using bench::Bench;
namespace asio = boost::asio;
using Millis = std::chrono::duration<double, std::milli>;
// An even count, so median takes index 4 of the eight sorted samples, the fifth smallest, and
// averages nothing.
constexpr int kRounds = 8;

// Sorts its own copy, so the caller's samples keep their order. The list must not be empty:
// values[0] would then lie past its end.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  Bench bench("kestrune-webview-bench");
  auto browser = bench.launch();
  auto plain = bench.run(browser->createWebView());
  auto paused = bench.run(browser->createWebView());
  bench.run(paused->setInterceptor(
      {{"*", ""}}, [](InterceptedRequest) -> asio::awaitable<std::optional<CustomResponse>> {
        co_return std::nullopt;
      }));
  std::string page = "https://www.kivsite.test/bench/many.html";
  std::vector<double> off, on;
  // The two views take turns within a round, so that a machine slowing down during the run weighs
  // on both medians alike.
  for (int i = 0; i < kRounds; ++i) {
    off.push_back(bench.loadMillis(*plain, page));
    on.push_back(bench.loadMillis(*paused, page));
  }
  std::printf("200 images, interception off: %.1f ms (median of %d)\n", median(off), kRounds);
  std::printf("200 images, every request paused and continued: %.1f ms\n", median(on));
  std::printf("ratio on/off: %.2f (goal <= 1.10)\n", median(on) / median(off));

  std::string big(100 * 1024, 'k');
  bench.run(paused->setInterceptor(
      {{"*/big.bin", ""}},
      [&](InterceptedRequest) -> asio::awaitable<std::optional<CustomResponse>> {
        co_return CustomResponse{200, "OK", "image/png", "", {}, big};
      }));
  bench.loadMillis(*paused, "https://www.kivsite.test/layer/plain.html");
  std::vector<double> trips;
  for (int i = 0; i < 20; ++i) {
    auto start = std::chrono::steady_clock::now();
    // The changing n gives each fetch its own URL, so the HTTP cache has no earlier answer for it;
    // asking for byteLength makes the time include the whole body.
    bench.run(paused->evaluate("fetch('/big.bin?n=" + std::to_string(i) +
                               "').then(r => r.arrayBuffer()).then(b => b.byteLength)"));
    trips.push_back(Millis(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("fulfilled 100 KB answer, page fetch round trip: %.2f ms (median of 20)\n",
              median(trips));
  bench.run(browser->close());
  return 0;
}
