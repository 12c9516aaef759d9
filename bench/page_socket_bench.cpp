// A page's own WebSocket in the client against the same page in plain Chromium,
// side by side, both to the test site's echo socket:
//   plain    a page in a Chromium of its own, same flags, on a bare session that only evaluates
//   client   a page set up by the web view layer as the shell sets up its pages, its
//            Chromium's connections through the connect proxy as in the client
//   network  a plain page with DevTools' Network domain on, for comparison
// Each round sends a burst of messages, a window of them in flight, and waits
// for every echo; rounds of the three sides interleave. Prints messages/s and
// MB/s, medians over the rounds, and each side's ratio to plain.
//   page_socket_bench [ROUNDS]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "alidns/kiv_connect_proxy.hpp"
#include "browser_bench.hpp"
#include "platform/child_process.hpp"

namespace {

using namespace kiv;
using bench::Bench;
namespace asio = boost::asio;

struct Load {
  const char* name;
  int bytes;
  int messages;
};
constexpr Load kLoads[] = {{"1 KB", 1024, 5000}, {"64 KB", 64 * 1024, 600}};
constexpr int kWindow = 32;

// Resolves to the burst's seconds, or throws in the page.
std::string burstScript(const Load& load) {
  return "(async () => {"
         "  const socket = new WebSocket('wss://www.kivsite.test/im-api/ws');"
         "  await new Promise((ok, fail) => { socket.onopen = ok; socket.onerror = () => fail(new "
         "Error('no socket')); });"
         "  const payload = 'x'.repeat(" +
         std::to_string(load.bytes) +
         ");"
         "  const start = performance.now();" +
         bench::socketBurst(load.messages, kWindow) +
         "  const seconds = (performance.now() - start) / 1000;"
         "  socket.close();"
         "  return seconds; })()";
}

// Chromium as a plain browser runs: no domain on, nothing attached but what the bench asks.
struct PlainChromium {
  std::unique_ptr<ChildProcess> process;
  std::shared_ptr<CdpConnection> connection;
};

PlainChromium launchPlain(Bench& bench) {
  int toChrome[2], fromChrome[2];
  if (::pipe2(toChrome, O_CLOEXEC) != 0 || ::pipe2(fromChrome, O_CLOEXEC) != 0)
    throw std::runtime_error("no pipe");
  auto home = bench.folder / "home";  // the one the layer's browser trusts the world in
  ChildProcess::Options options{
      "/usr/bin/chromium",
      {"--remote-debugging-pipe", "--headless=new", "--disable-gpu", "--no-first-run",
       "--user-data-dir=" + (bench.folder / "plain-profile").string(),
       "--host-resolver-rules=MAP www.kivsite.test " + bench.world.siteAddress(), "about:blank"},
      {{"HOME", home.string()}},
      {{toChrome[0], 3}, {fromChrome[1], 4}},
      false,
      true,
      {}};
  if (::geteuid() == 0) options.arguments.insert(options.arguments.begin(), "--no-sandbox");
  PlainChromium plain{ChildProcess::spawn(bench.context.get_executor(), options), nullptr};
  ::close(toChrome[0]);
  ::close(fromChrome[1]);
  plain.connection = CdpConnection::open(bench.context.get_executor(), toChrome[1], fromChrome[0]);
  return plain;
}

// A page of its own on a session of its own.
asio::awaitable<std::string> openPlainPage(CdpConnection& connection, std::string url,
                                           bool network) {
  Json create = {{"url", "about:blank"}};
  auto created = co_await connection.call("Target.createTarget", create);
  Json attach = {{"targetId", created["targetId"]}, {"flatten", true}};
  auto attached = co_await connection.call("Target.attachToTarget", attach);
  auto session = attached["sessionId"].get<std::string>();
  if (network) co_await connection.call("Network.enable", Json::object(), session);
  Json navigate = {{"url", url}};
  co_await connection.call("Page.navigate", navigate, session);
  co_return session;
}

asio::awaitable<double> evaluateSeconds(CdpConnection& connection, std::string session,
                                        std::string script) {
  Json request = {{"expression", script}, {"returnByValue", true}, {"awaitPromise", true}};
  auto result =
      co_await connection.call("Runtime.evaluate", request, session, std::chrono::seconds(120));
  if (result.contains("exceptionDetails"))
    throw std::runtime_error(result["exceptionDetails"].dump());
  co_return result["result"]["value"].get<double>();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  Bench bench("kestrune-page-socket-bench");
  // The client's Chromium reaches the site through the connect proxy, on the bench's loop as on the
  // core thread.
  Preferences preferences(bench.folder / "prefs.json");
  auto dns = bench.bootstrappedDns(preferences);
  auto proxy = std::make_shared<KivConnectProxy>(bench.context.get_executor(), dns);
  proxy->start();
  auto browser =
      bench.launch({"--proxy-server=http://127.0.0.1:" + std::to_string(*proxy->port())});
  const std::string url = "https://www.kivsite.test/layer/plain.html";

  auto client = bench.run(browser->createWebView());
  bench.loadMillis(*client, url);
  auto plain = launchPlain(bench);
  struct Side {
    CdpConnection* connection;
    std::string session;
  };
  std::map<std::string, Side> sides = {
      {"client", {&browser->connection(), client->sessionId()}},
      {"plain", {plain.connection.get(), bench.run(openPlainPage(*plain.connection, url, false))}},
      {"network",
       {plain.connection.get(), bench.run(openPlainPage(*plain.connection, url, true))}}};
  const std::vector<std::string> order = {"plain", "client", "network"};
  for (const auto& [name, side] : sides) {
    while (bench.run(evaluateSeconds(
               *side.connection, side.session,
               "new Promise(r => r(document.readyState === 'complete' ? 1 : 0))")) == 0) {
    }
  }

  for (const auto& load : kLoads) {
    std::map<std::string, std::vector<double>> seconds;
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t i = 0; i < order.size(); ++i) {
        const auto& side = order[(i + round) % order.size()];  // each side leads in turn
        auto& [connection, session] = sides[side];
        seconds[side].push_back(
            bench.run(evaluateSeconds(*connection, session, burstScript(load))));
      }
    }
    std::printf("%s messages, %d per burst, %d in flight, %d rounds (medians):\n", load.name,
                load.messages, kWindow, rounds);
    double plainRate = load.messages / median(seconds["plain"]);
    for (const auto& side : order) {
      double rate = load.messages / median(seconds[side]);
      std::printf("  %-8s %9.0f msg/s %8.1f MB/s  %.2fx plain\n", side.c_str(), rate,
                  rate * load.bytes / (1024 * 1024), rate / plainRate);
    }
  }
  bench.run(browser->close());
  plain.connection->close();
  return 0;
}
