// A page's chat socket through the loopback proxy against a socket the page patch
// leaves alone, both opened by the same page in Chromium to the test site's echo
// socket: what a user's page sees of the proxy. The proxy runs in a process of its
// own, as in chat_proxy_bench. A third socket goes through a bare relay process
// that only passes bytes: the least any relay adds on this machine at the time,
// shown beside the proxy's figure. Rounds rotate the sockets (each leads in turn); a
// round times messages sent one after the other's echo (the round trip), and then a
// burst with a window of them in flight (messages/s). The page is cross-origin
// isolated, so its clock times each round trip; p50 and p99 are over all of a
// socket's round trips, messages/s the median over its rounds.
//   page_chat_bench [ROUNDS]   (default 9)
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bare_relay.hpp"
#include "base/text.hpp"
#include "browser_bench.hpp"
#include "chat_bench_support.hpp"

namespace {

using namespace kiv;
using bench::Bench;
using bench::median;
using bench::percentile;
namespace asio = boost::asio;

struct Load {
  const char* name;
  int bytes;
  int roundTrips;
  int burst;
  double goalRatio;  // of the proxied round trip to the direct one
};
constexpr Load kLoads[] = {{"1 KB", 1024, 200, 2000, 0}, {"64 KB", 64 * 1024, 40, 300, 1.2}};
constexpr int kWindow = 32;
constexpr double kGoalAddedMs = 0.2;  // at 1 KB
constexpr double kGoalRate = 0.9;

// Resolves to {trips: each round trip in ms, rate: messages/s of the burst}.
std::string roundScript(const std::string& url, const Load& load) {
  return "(async () => {"
         "  const socket = new WebSocket(" +
         Json(url).dump() +
         ");"
         "  await new Promise((ok, fail) => { socket.onopen = ok; socket.onerror = () => fail(new "
         "Error('no socket')); });"
         "  const payload = 'x'.repeat(" +
         std::to_string(load.bytes) +
         ");"
         "  const echo = () => new Promise(got => { socket.onmessage = got; });"
         "  if (!crossOriginIsolated) throw new Error('the page clock is coarse');"
         "  const trips = [];"
         "  for (let i = 0; i < " +
         std::to_string(load.roundTrips) +
         "; i++) {"
         "    const sent = performance.now();"
         "    const echoed = echo(); socket.send(payload); await echoed;"
         "    trips.push(performance.now() - sent);"
         "  }"
         "  const start = performance.now();" +
         bench::socketBurst(load.burst, kWindow) + "  const rate = " + std::to_string(load.burst) +
         " / ((performance.now() - start) / 1000);"
         "  socket.close();"
         "  return {trips, rate}; })()";
}

struct Round {
  std::vector<double> tripsMs;
  double rate;
};

asio::awaitable<Round> runRound(WebView& page, std::string script) {
  auto result = co_await page.evaluate(script);
  if (!result || !result->is_object()) throw std::runtime_error("the page's round failed");
  co_return Round{(*result)["trips"].get<std::vector<double>>(), (*result)["rate"].get<double>()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], bench::kServeProxyFlag) == 0)
    return bench::serveProxy(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], bench::kServeBareRelayFlag) == 0)
    return bench::serveBareRelay(argv[2], argv[3]);
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  Bench bench("kestrune-page-chat-bench");
  bench::ProxyProcess proxy(bench.world.settingsFile(), bench.folder);
  // The browser maps the site's name to its address and keeps the port: the same
  // server, one bare hop further.
  bench::BareRelayProcess bareRelay(bench.world.siteAddress(), 443, bench.folder);
  auto browser = bench.launch();
  auto page = bench.run(browser->createWebView());
  bench.loadMillis(*page, "https://www.kivsite.test/bench/isolated.html");
  const std::string direct = "wss://www.kivsite.test/im-api/ws";
  // As the page patch rewrites a chat socket.
  const std::string proxied = "ws://127.0.0.1:" + std::to_string(proxy.port()) +
                              "/kiv-ws?target=" + encodeUriComponent(direct) +
                              "&token=" + proxy.token();
  const std::string relayed =
      "wss://www.kivsite.test:" + std::to_string(bareRelay.port()) + "/im-api/ws";
  const std::map<std::string, std::string> urls = {
      {"direct", direct}, {"proxied", proxied}, {"bare hop", relayed}};
  const std::vector<std::string> order = {"direct", "proxied", "bare hop"};

  std::printf(
      "== a page's socket in Chromium, through the proxy and straight to the server, %d rounds "
      "==\n",
      rounds);
  std::printf("%-6s %-8s %9s %9s %11s\n", "size", "socket", "p50 ms", "p99 ms", "messages/s");
  for (const auto& load : kLoads) {
    std::map<std::string, std::vector<double>> trips, rates;
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t i = 0; i < order.size(); ++i) {
        const auto& side = order[(i + round) % order.size()];
        auto result = bench.run(runRound(*page, roundScript(urls.at(side), load)));
        trips[side].insert(trips[side].end(), result.tripsMs.begin(), result.tripsMs.end());
        rates[side].push_back(result.rate);
      }
    }
    for (const auto& side : order)
      std::printf("%-6s %-8s %9.3f %9.3f %11.0f\n", load.name, side.c_str(), median(trips[side]),
                  percentile(trips[side], 0.99), median(rates[side]));
    double tripDirect = median(trips["direct"]), tripProxied = median(trips["proxied"]);
    double rateRatio = median(rates["proxied"]) / median(rates["direct"]);
    std::printf("%-6s added p50 %+.3f ms, p50 ratio %.2fx, p99 ratio %.2fx, rate ratio %.2fx\n",
                load.name, tripProxied - tripDirect, tripProxied / tripDirect,
                percentile(trips["proxied"], 0.99) / percentile(trips["direct"], 0.99), rateRatio);
    double tripBare = median(trips["bare hop"]);
    std::printf("       a bare relay hop adds p50 %+.3f ms (ratio %.2fx), rate ratio %.2fx\n",
                tripBare - tripDirect, tripBare / tripDirect,
                median(rates["bare hop"]) / median(rates["direct"]));
    bool tripMet = load.goalRatio > 0 ? tripProxied / tripDirect <= load.goalRatio
                                      : tripProxied - tripDirect <= kGoalAddedMs;
    std::printf("       goal: p50 %s: %s; rate >= %.1fx: %s\n",
                load.goalRatio > 0 ? "<= 1.2x" : "added <= +0.2 ms", tripMet ? "met" : "MISSED",
                kGoalRate, rateRatio >= kGoalRate ? "met" : "MISSED");
  }
  bench.run(browser->close());
  return 0;
}
