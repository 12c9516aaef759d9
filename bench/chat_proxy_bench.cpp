// The chat proxy under load, with the real proxy in a process of its own and the
// test world's TLS echo socket as the chat server:
//   latency  a page socket through the proxy against one straight to the server,
//            1 KB and 64 KB messages, in interleaved rounds: p50/p99 round trip
//            and the pipelined message rate, with the ratios against the goals;
//   load     1,000 tunnels open at once, 100 messages each way on each: messages
//            lost, reordered or corrupted, throughput, and the proxy's memory
//            before, at the peak and after all have closed;
//   abuse    slow-loris and garbage clients on the proxy's port while a page's
//            tunnel keeps talking: its latency, and how soon the bad ones are closed.
// Run: build/bench/chat_proxy_bench [latency] [load] [abuse]   (no part named: all three)
//      options: --rounds N, --tunnels N, --messages N, --slow N, --garbage N, --attack-seconds N
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "base/text.hpp"
#include "chat_bench_support.hpp"
#include "fresh_folder.hpp"
#include "platform/http/tls_context.hpp"
#include "world.hpp"

namespace {

using namespace kiv;
using namespace kiv::bench;
using namespace boost::asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;
using Seconds = std::chrono::duration<double>;
// Errors come back as values, so a closed socket can be counted instead of unwinding the
// coroutine.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// The parts append their own query to this.
const std::string kEchoUrl = std::string("wss://") + testworld::kSiteHost + "/im-api/ws";

double millisSince(SteadyClock::time_point start) {
  return Millis(SteadyClock::now() - start).count();
}

// Suspends only the calling coroutine; others on the same context keep running.
asio::awaitable<void> pause(std::chrono::milliseconds span) {
  asio::steady_timer timer(co_await asio::this_coro::executor, span);
  co_await timer.async_wait(kAsTuple);
}

// The same seed gives the same bytes, which lets a receiver rebuild the message it expects. Text
// is limited to lowercase letters, since a WebSocket text message must be valid UTF-8.
std::string randomBytes(std::size_t size, bool text, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) {
    auto value = random();
    byte = static_cast<char>(text ? 'a' + value % 26 : value & 0xff);
  }
  return bytes;
}

// Runs the loop until `done` holds; false when `limit` passed first.
bool runUntil(asio::io_context& context, const std::function<bool()>& done,
              std::chrono::seconds limit) {
  auto end = SteadyClock::now() + limit;
  // A context that has run out of work stays stopped until restarted, both here and after each
  // step below.
  context.restart();
  while (!done()) {
    if (SteadyClock::now() > end) return false;
    // Waits at most 5 ms for a handler, so that `done` and the limit are checked again even when
    // nothing happens on the sockets.
    context.run_one_for(std::chrono::milliseconds(5));
    context.restart();
  }
  return true;
}

// Declaration order matters: the world is created in the folder, and the proxy starts from the
// world's settings file. Destruction runs the other way, so the proxy process ends before the
// world it talks to.
struct Bench {
  std::filesystem::path folder = freshFolder("kestrune-chat-bench");
  testworld::World world{folder / "world"};
  ProxyProcess proxy{world.settingsFile(), folder};
  asio::io_context context;
  std::shared_ptr<asio::ssl::context> tls = makeClientTlsContext(world.caFile().string());
};

// ---- latency ---------------------------------------------------------------------------------

struct Arm {
  std::vector<double> roundTrips;  // ms
  std::vector<double> rates;       // messages per second, one per round
  double proxyCpu = 0;             // s of the proxy's processor time while this arm ran
  // Counts pings and pipelined messages together, as the divisor for proxyCpu. The direct arm
  // leaves both at zero.
  int messages = 0;
};

// Keeps one message in flight at a time, so each sample is a full round trip without queueing
// behind other messages.
template <class Page>
asio::awaitable<void> pingPong(Page& page, const std::string& payload, bool binary, int count,
                               std::vector<double>& roundTrips) {
  for (int i = 0; i < count; ++i) {
    auto start = SteadyClock::now();
    auto ec = co_await sendMessage(page, payload, binary);
    auto echo = co_await receiveMessage(page);
    if (ec || echo.error) throw std::runtime_error("echo failed");
    // Recorded before the contents are compared, so that comparing 64 KB does not count as
    // latency.
    roundTrips.push_back(millisSince(start));
    if (echo.data != payload || echo.binary != binary) throw std::runtime_error("echo differs");
  }
}

// Messages written back to back while their echoes are read: messages per second.
template <class Page>
asio::awaitable<double> pipelinedRate(Page& page, const std::string& payload, bool binary,
                                      int count) {
  auto start = SteadyClock::now();
  auto write = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < count; ++i) {
      if (co_await sendMessage(page, payload, binary)) throw std::runtime_error("write failed");
    }
  };
  // Compares sizes only, to keep the reader cheap while the rate is measured; pingPong has
  // compared contents on the same socket.
  auto read = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < count; ++i) {
      auto echo = co_await receiveMessage(page);
      if (echo.error || echo.data.size() != payload.size()) throw std::runtime_error("echo failed");
    }
  };
  // Both run at once and this waits for both; an exception in one cancels the other. Writing
  // everything before reading could stall, with unread echoes filling the socket buffers in both
  // directions.
  co_await (write() && read());
  // 4,000 messages in 0.5 s give 8,000 messages a second.
  co_return count / Seconds(SteadyClock::now() - start).count();
}

struct LatencyCase {
  const char* name;
  std::size_t size;
  bool binary;
  int pingsPerRound;
  int pipelinedPerRound;
};

// For each size, opens one direct and one proxied socket, warms both up, and then measures them by
// turns on the same connections. Medians and percentiles are taken over all rounds together.
void measureLatency(Bench& bench, int rounds) {
  const LatencyCase cases[] = {{"1 KB", 1024, false, 200, 4000},
                               {"64 KB", 64 * 1024, true, 40, 400}};
  std::printf("\n== latency: through the proxy against straight to the server, %d rounds ==\n",
              rounds);
  std::printf("%-6s %-8s %9s %9s %11s\n", "size", "socket", "p50 ms", "p99 ms", "messages/s");
  for (const auto& c : cases) {
    // A browser writes each message as one frame from one buffer.
    PageOptions browser{.writeBuffer = c.size + 16};
    std::unique_ptr<TlsPage> direct;
    std::unique_ptr<PlainPage> proxied;
    // The coroutine refers to the temporary lambda it came from. That lambda lives to the end of
    // this statement, and runToEnd returns only after the coroutine has finished.
    runToEnd(bench.context, [&]() -> asio::awaitable<void> {
      direct = co_await openDirectPage(bench.world.siteAddress(), *bench.tls, kEchoUrl + "?direct",
                                       browser);
      proxied = co_await openProxiedPage(bench.proxy.port(), bench.proxy.token(),
                                         kEchoUrl + "?proxied", browser);
    }());
    auto payload = randomBytes(c.size, !c.binary, 7);
    Arm directArm, proxiedArm;
    // Collected and then ignored, so that the first round trips on new connections do not enter
    // the figures.
    std::vector<double> warmUp;
    runToEnd(bench.context, [&]() -> asio::awaitable<void> {
      co_await pingPong(*direct, payload, c.binary, c.pingsPerRound, warmUp);
      co_await pingPong(*proxied, payload, c.binary, c.pingsPerRound, warmUp);
      for (int round = 0; round < rounds; ++round) {
        // Each side goes first every other round, so that drift in the machine's speed
        // falls on both.
        bool directFirst = round % 2 == 0;
        for (int turn = 0; turn < 2; ++turn) {
          // In round 0 directFirst is true, so turn 0 goes direct and turn 1 through the proxy. In
          // round 1 it is false: turn 0 fails the comparison and goes through the proxy, and turn
          // 1 (false == false) goes direct.
          if ((turn == 0) == directFirst) {
            co_await pingPong(*direct, payload, c.binary, c.pingsPerRound, directArm.roundTrips);
            directArm.rates.push_back(
                co_await pipelinedRate(*direct, payload, c.binary, c.pipelinedPerRound));
          } else {
            // Read outside the timed spans, so that parsing /proc adds nothing to the latency or
            // the rate.
            auto cpuBefore = bench.proxy.cpuSeconds();
            co_await pingPong(*proxied, payload, c.binary, c.pingsPerRound, proxiedArm.roundTrips);
            proxiedArm.rates.push_back(
                co_await pipelinedRate(*proxied, payload, c.binary, c.pipelinedPerRound));
            proxiedArm.proxyCpu += bench.proxy.cpuSeconds() - cpuBefore;
            // For 1 KB this is 200 + 4,000 = 4,200 a round, or 42,000 over ten rounds.
            proxiedArm.messages += c.pingsPerRound + c.pipelinedPerRound;
          }
        }
      }
      co_await closePage(*direct);
      co_await closePage(*proxied);
    }());
    for (auto [name, arm] : {std::pair{"direct", &directArm}, std::pair{"proxied", &proxiedArm}}) {
      std::printf("%-6s %-8s %9.3f %9.3f %11.0f\n", c.name, name, percentile(arm->roundTrips, 0.5),
                  percentile(arm->roundTrips, 0.99), median(arm->rates));
    }
    auto p50Direct = percentile(directArm.roundTrips, 0.5);
    auto p50Proxied = percentile(proxiedArm.roundTrips, 0.5);
    // Above 1 means the proxied socket was the faster one.
    auto rateRatio = median(proxiedArm.rates) / median(directArm.rates);
    std::printf("%-6s added p50 %+.3f ms, p50 ratio %.2fx, p99 ratio %.2fx, rate ratio %.2fx\n",
                c.name, p50Proxied - p50Direct, p50Proxied / p50Direct,
                percentile(proxiedArm.roundTrips, 0.99) / percentile(directArm.roundTrips, 0.99),
                rateRatio);
    std::printf("%-6s proxy processor time %.1f us per message (relayed both ways)\n", c.name,
                proxiedArm.proxyCpu / proxiedArm.messages * 1e6);
    // The small message is judged by the time added and the large one by a ratio. A direct 0.10 ms
    // against a proxied 0.25 ms is 2.5x, yet it meets the first goal with 0.15 ms added.
    if (c.size == 1024) {
      std::printf("       goal: added p50 <= +0.2 ms: %s; rate >= 0.9x: %s\n",
                  p50Proxied - p50Direct <= 0.2 ? "met" : "MISSED",
                  rateRatio >= 0.9 ? "met" : "MISSED");
    } else {
      std::printf("       goal: p50 <= 1.2x: %s; rate >= 0.9x: %s\n",
                  p50Proxied / p50Direct <= 1.2 ? "met" : "MISSED",
                  rateRatio >= 0.9 ? "met" : "MISSED");
    }
  }
}

// ---- load ------------------------------------------------------------------------------------

// Message `seq` of tunnel `tunnel`: its numbers, then bytes that follow from them, text
// and binary by turns, 64 to 2,048 bytes long.
struct LoadMessage {
  std::string data;
  bool binary;
};

// Depends on nothing but its arguments, so checkEchoes can call it again to get the expected
// message instead of storing what was sent.
LoadMessage loadMessage(int tunnel, int seq) {
  bool binary = seq % 2 == 1;
  auto head = std::to_string(tunnel) + ":" + std::to_string(seq) + ":";
  // The remainder is 0 to 1,984, which gives 64 to 2,048 bytes after the head. Tunnel 1, message
  // 2: 131 + 1,954 = 2,085, remainder 100, so 164 bytes follow "1:2:".
  std::size_t size = 64 + static_cast<std::size_t>(tunnel * 131 + seq * 977) % 1985;
  // Seeds of different tunnels do not overlap as long as a tunnel sends fewer than 100,003
  // messages.
  return {head + randomBytes(size, !binary, static_cast<unsigned>(tunnel * 100003 + seq)), binary};
}

// The counts can overlap: an echo with an unreadable head is corrupted, and the message it stood
// for is also lost.
struct TunnelTally {
  int received = 0;
  int lost = 0;
  int reordered = 0;
  int corrupted = 0;
};

// Reads `count` echoes of tunnel `tunnel` and tells what went wrong with them.
asio::awaitable<TunnelTally> checkEchoes(PlainPage& page, int tunnel, int count) {
  TunnelTally tally;
  std::set<int> seen;
  int last = -1;
  for (int i = 0; i < count; ++i) {
    auto echo = co_await receiveMessage(page);
    // The tunnel has ended; the numbers not seen by now are counted as lost below.
    if (echo.error) break;
    ++tally.received;
    int from = -1, seq = -1;
    // The head is checked before anything is rebuilt from it. A number from another tunnel or
    // outside the range sent counts as corruption and does not touch the order check.
    if (std::sscanf(echo.data.c_str(), "%d:%d:", &from, &seq) != 2 || from != tunnel || seq < 0 ||
        seq >= count) {
      ++tally.corrupted;
      continue;
    }
    auto expected = loadMessage(tunnel, seq);
    if (echo.data != expected.data || echo.binary != expected.binary) ++tally.corrupted;
    // For 0, 2, 1, 3 only the 1 is reordered: `last` stays at 2, so the 3 is in order again. A
    // duplicate is counted here too.
    if (seq <= last) ++tally.reordered;
    last = std::max(last, seq);
    seen.insert(seq);
  }
  // Distinct numbers are counted, so a duplicate cannot hide a loss: 100 echoes with one repeated
  // leave 99 seen and 1 lost.
  tally.lost = count - static_cast<int>(seen.size());
  co_return tally;
}

// Goes through fixed phases: baseline memory, open in batches, exchange, close, and then memory
// again after a rest. One thread runs the coroutines on the shared context, so the counters they
// change need no locks.
void measureLoad(Bench& bench, int tunnels, int messages) {
  std::printf("\n== load: %d tunnels at once, %d messages each way on each ==\n", tunnels,
              messages);
  auto& context = bench.context;
  auto& proxy = bench.proxy;
  // The log may already hold tunnels closed by an earlier part, so only lines beyond this count
  // are taken as this part's.
  auto closedBefore = proxy.linesContaining("[kiv-ws] tunnel closed");
  auto rssBefore = proxy.rssBytes();
  auto heapBefore = proxy.heapInUseBytes();
  std::size_t rssPeak = rssBefore;
  bool sampling = true;
  bool samplerDone = false;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        // Samples are taken only while the context is being run, because this is one more
        // coroutine on it. The pause hands the loop back to the tunnels.
        while (sampling) {
          rssPeak = std::max(rssPeak, proxy.rssBytes());
          co_await pause(std::chrono::milliseconds(10));
        }
        samplerDone = true;
      },
      asio::detached);

  // Opened a hundred at a time, as pages would not all knock in the same instant.
  std::vector<std::unique_ptr<PlainPage>> pages(tunnels);
  int openFailures = 0;
  auto openStart = SteadyClock::now();
  constexpr int kOpenBatch = 100;
  // A batch must finish, or reach its time limit, before the next begins; 1,000 tunnels make ten
  // batches.
  for (int first = 0; first < tunnels; first += kOpenBatch) {
    int pending = 0;
    for (int i = first; i < std::min(tunnels, first + kOpenBatch); ++i) {
      ++pending;
      // co_spawn keeps the lambda alive for as long as its coroutine runs. The index is captured
      // by copy because the loop moves on before the coroutine has finished.
      asio::co_spawn(
          context,
          [&, i]() -> asio::awaitable<void> {
            try {
              pages[i] = co_await openProxiedPage(proxy.port(), proxy.token(),
                                                  kEchoUrl + "?load=" + std::to_string(i), {});
            } catch (const std::exception&) {
              // The slot in `pages` stays null, and the later phases skip it.
              ++openFailures;
            }
            --pending;
          },
          asio::detached);
    }
    runUntil(
        context, [&] { return pending == 0; }, std::chrono::seconds(120));
  }
  auto openSeconds = Seconds(SteadyClock::now() - openStart).count();
  // Taken with the tunnels open but before this part has sent any messages on them, so it shows
  // the cost of idle tunnels.
  auto rssOpen = proxy.rssBytes();
  auto heapOpen = proxy.heapInUseBytes();

  std::vector<TunnelTally> tallies(tunnels);
  int running = 0;
  std::uint64_t bytes = 0;
  auto exchangeStart = SteadyClock::now();
  for (int i = 0; i < tunnels; ++i) {
    if (!pages[i]) continue;
    ++running;
    asio::co_spawn(
        context,
        [&, i]() -> asio::awaitable<void> {
          auto& page = *pages[i];
          auto write = [&]() -> asio::awaitable<void> {
            for (int seq = 0; seq < messages; ++seq) {
              auto message = loadMessage(i, seq);
              bytes += message.data.size();
              // A failed send ends the writer quietly; the reader's tally shows what never came
              // back.
              if (co_await sendMessage(page, message.data, message.binary)) co_return;
            }
          };
          // The writer returns nothing, so the combined result is just the tally. It is stored
          // once both sides are done.
          tallies[i] = co_await (write() && checkEchoes(page, i, messages));
          --running;
        },
        asio::detached);
  }
  bool finished = runUntil(
      context, [&] { return running == 0; }, std::chrono::seconds(300));
  auto exchangeSeconds = Seconds(SteadyClock::now() - exchangeStart).count();

  int closing = 0;
  for (auto& page : pages) {
    if (!page) continue;
    ++closing;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          co_await closePage(*page);
          --closing;
        },
        asio::detached);
  }
  // Waits for the closing handshakes as the pages see them; the wait that follows is for the
  // proxy's own account in its log.
  runUntil(
      context, [&] { return closing == 0; }, std::chrono::seconds(60));
  int opened = tunnels - openFailures;
  // Every tunnel's end is logged by the proxy once both its sides are done.
  bool allClosed = runUntil(
      context,
      [&] { return proxy.linesContaining("[kiv-ws] tunnel closed") - closedBefore >= opened; },
      std::chrono::seconds(60));
  pages.clear();
  // A condition that never holds turns runUntil into a timed wait that keeps the loop and the
  // sampler going. The 4 s below add up with this second to the 5 s figure.
  runUntil(
      context, [] { return false; }, std::chrono::seconds(1));
  auto rssAfter = proxy.rssBytes();
  runUntil(
      context, [] { return false; }, std::chrono::seconds(4));
  auto rssLater = proxy.rssBytes();
  auto heapAfter = proxy.heapInUseBytes();
  sampling = false;
  // The sampler uses locals of this function, so it has to finish before they are gone.
  runUntil(
      context, [&] { return samplerDone; }, std::chrono::seconds(1));

  TunnelTally total;
  for (const auto& tally : tallies) {
    total.received += tally.received;
    total.lost += tally.lost;
    total.reordered += tally.reordered;
    total.corrupted += tally.corrupted;
  }
  // Each echoed message crossed the proxy twice, so 100,000 echoes are 200,000 relayed messages.
  // The byte figure below is doubled for the same reason.
  auto relayed = 2.0 * total.received;
  std::printf("tunnels opened %d of %d in %.2f s; exchange %s in %.2f s\n", opened, tunnels,
              openSeconds, finished ? "finished" : "TIMED OUT", exchangeSeconds);
  std::printf("messages: sent %d, echoed %d; lost %d, reordered %d, corrupted %d (goal: 0 each)\n",
              opened * messages, total.received, total.lost, total.reordered, total.corrupted);
  std::printf("throughput: %.0f messages/s relayed (both ways), %.1f MB/s\n",
              relayed / exchangeSeconds, 2.0 * static_cast<double>(bytes) / exchangeSeconds / 1e6);
  std::printf("proxy memory: before %s, all open %s, peak %s, 1 s after all closed %s, 5 s %s%s\n",
              megabytes(rssBefore).c_str(), megabytes(rssOpen).c_str(), megabytes(rssPeak).c_str(),
              megabytes(rssAfter).c_str(), megabytes(rssLater).c_str(),
              allClosed ? "" : " (NOT ALL TUNNELS CLOSED)");
  // The growth is spread over the tunnels opened: 20,480,000 bytes more for 1,000 tunnels is 20.0
  // KB each. The max avoids dividing by zero when none opened.
  std::printf("proxy heap in use: before %s, all open %s (%.1f KB a tunnel), after all closed %s\n",
              megabytes(heapBefore).c_str(), megabytes(heapOpen).c_str(),
              static_cast<double>(heapOpen - heapBefore) / 1024.0 / std::max(opened, 1),
              megabytes(heapAfter).c_str());
}

// ---- abuse -----------------------------------------------------------------------------------

struct AbuseReport {
  // Can hold fewer entries than `connections`, since a slow client that is still connected when
  // the attack ends adds none.
  std::vector<double> closedAfter;  // s from connect to the proxy's close, per bad connection
  int connections = 0;
  int answered = 0;  // connections that got any bytes back
};

// Sends a handshake one byte a second and never finishes it.
asio::awaitable<void> slowLoris(unsigned short port, std::string request, AbuseReport& report,
                                const bool& attacking) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  auto [connectError] =
      co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, kAsTuple);
  // Only connections that were made are counted.
  if (connectError) co_return;
  ++report.connections;
  auto start = SteadyClock::now();
  bool closed = false;
  auto trickle = [&]() -> asio::awaitable<void> {
    // At one byte a second, a 40 s attack gets about 40 bytes in, short of the end of the request
    // line. The flags are looked at before each byte, so a stop takes up to a second to be
    // noticed.
    for (std::size_t sent = 0; attacking && !closed && sent < request.size(); ++sent) {
      co_await asio::async_write(socket, asio::buffer(&request[sent], 1), kAsTuple);
      co_await pause(std::chrono::seconds(1));
    }
    // An attacker that gives up first leaves nothing to count.
    boost::system::error_code ignored;
    // Also wakes the read pending in `watch`; without it the two would not both finish and the
    // client would stay alive.
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  };
  auto watch = [&]() -> asio::awaitable<void> {
    char byte;
    // Completes on the first byte of an answer as well as on a close, and either one stops the
    // trickle.
    auto [ec, size] = co_await socket.async_read_some(asio::buffer(&byte, 1), kAsTuple);
    closed = true;
    // After the attack the socket ends by this side's own shutdown, which says nothing about the
    // proxy.
    if (!attacking) co_return;
    if (size > 0) ++report.answered;
    report.closedAfter.push_back(Seconds(SteadyClock::now() - start).count());
  };
  co_await (trickle() && watch());
}

// Connects, pours random bytes in, and waits to be thrown out; again and again.
asio::awaitable<void> garbage(unsigned short port, unsigned seed, AbuseReport& report,
                              const bool& attacking) {
  auto executor = co_await asio::this_coro::executor;
  for (unsigned round = 0; attacking; ++round) {
    tcp::socket socket(executor);
    auto [connectError] =
        co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, kAsTuple);
    if (connectError) continue;
    ++report.connections;
    auto start = SteadyClock::now();
    // Each client and round gets its own noise, yet a rerun with the same seeds repeats it.
    auto noise = randomBytes(4096, false, seed * 7919 + round);
    // The write's result is dropped because the proxy may close in the middle of it; the read loop
    // below finds the end either way.
    co_await asio::async_write(socket, asio::buffer(noise), kAsTuple);
    std::size_t answered = 0;
    for (;;) {
      char chunk[512];
      auto [ec, size] = co_await socket.async_read_some(asio::buffer(chunk), kAsTuple);
      answered += size;
      if (ec) break;
    }
    if (answered > 0) ++report.answered;
    report.closedAfter.push_back(Seconds(SteadyClock::now() - start).count());
    // Keeps a client that is thrown out at once from reconnecting without a break.
    co_await pause(std::chrono::milliseconds(5));
  }
}

// Lets one page's tunnel talk alone for 3 s, then adds the bad clients beside it and compares the
// two sets of round trips. Everything here shares one context, so the clients' own work also takes
// turns with the page's.
void measureAbuse(Bench& bench, int slowClients, int garbageClients, int attackSeconds) {
  std::printf(
      "\n== abuse: %d slow-loris and %d garbage clients for %d s beside a page's tunnel ==\n",
      slowClients, garbageClients, attackSeconds);
  auto& context = bench.context;
  auto& proxy = bench.proxy;
  PageOptions browser{.writeBuffer = 1024 + 16};
  std::unique_ptr<PlainPage> page;
  runToEnd(context, [&]() -> asio::awaitable<void> {
    page = co_await openProxiedPage(proxy.port(), proxy.token(), kEchoUrl + "?abuse", browser);
  }());
  auto payload = randomBytes(1024, true, 11);
  std::vector<double> quiet, underAttack, newTunnelMs;
  int newTunnelFailures = 0;
  bool attacking = false;
  bool talking = true;
  bool talkerDone = false;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        while (talking) {
          // The sample set is chosen when the ping starts, so one under way at the moment of the
          // switch still counts as quiet.
          co_await pingPong(*page, payload, false, 1, attacking ? underAttack : quiet);
          co_await pause(std::chrono::milliseconds(2));
        }
        talkerDone = true;
      },
      asio::detached);
  runUntil(
      context, [] { return false; }, std::chrono::seconds(3));

  int alive = 0;
  // Coroutines made by this lambda keep using its captured reference, so the named lambda must
  // outlive them; the wait for `alive` to reach 0 comes at the end for that reason.
  auto counted = [&alive](asio::awaitable<void> attack) -> asio::awaitable<void> {
    ++alive;
    co_await std::move(attack);
    --alive;
  };
  auto rssBefore = proxy.rssBytes();
  std::size_t rssPeak = rssBefore;
  // Set before the clients are spawned, because they check it before doing any work. They hold it
  // by reference, so clearing it later reaches them all.
  attacking = true;
  AbuseReport slow, noise;
  auto request = "GET /kiv-ws?target=" + encodeUriComponent(kEchoUrl) + "&token=" + proxy.token() +
                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Origin: " +
                 kPageOrigin + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  for (int i = 0; i < slowClients; ++i)
    asio::co_spawn(context, counted(slowLoris(proxy.port(), request, slow, attacking)),
                   asio::detached);
  for (int i = 0; i < garbageClients; ++i)
    asio::co_spawn(context, counted(garbage(proxy.port(), i + 1, noise, attacking)),
                   asio::detached);
  // A page opening a fresh chat socket now and then, in the middle of it all.
  auto freshTunnels = [&]() -> asio::awaitable<void> {
    for (int i = 0; attacking; ++i) {
      co_await pause(std::chrono::seconds(2));
      auto start = SteadyClock::now();
      try {
        auto fresh = co_await openProxiedPage(proxy.port(), proxy.token(),
                                              kEchoUrl + "?fresh=" + std::to_string(i), {});
        co_await pingPong(*fresh, payload, false, 1, newTunnelMs);
        // pingPong stored just the echo's round trip. This replaces it with the time since before
        // the connect: an echo of 0.3 ms after a 4 ms open becomes about 4.3 ms.
        newTunnelMs.back() = millisSince(start);
        co_await closePage(*fresh);
      } catch (const std::exception&) {
        ++newTunnelFailures;
      }
    }
  };
  asio::co_spawn(context, counted(freshTunnels()), asio::detached);
  auto attackEnd = SteadyClock::now() + std::chrono::seconds(attackSeconds);
  while (SteadyClock::now() < attackEnd) {
    // Runs in slices of 100 ms so that memory is sampled between them, about 400 times in 40 s.
    context.restart();
    context.run_for(std::chrono::milliseconds(100));
    rssPeak = std::max(rssPeak, proxy.rssBytes());
  }
  attacking = false;
  // The talker is stopped and waited for before the page is closed, so that no ping is under way
  // on the socket during the close.
  talking = false;
  runUntil(
      context, [&] { return talkerDone; }, std::chrono::seconds(10));
  runToEnd(context, closePage(*page));
  // The slow clients still waiting stop at their next byte.
  runUntil(
      context, [&] { return alive == 0; }, std::chrono::seconds(10));

  std::printf(
      "page tunnel round trip, 1 KB: quiet p50 %.3f / p99 %.3f ms (%zu); under attack "
      "p50 %.3f / p99 %.3f ms (%zu)\n",
      percentile(quiet, 0.5), percentile(quiet, 0.99), quiet.size(), percentile(underAttack, 0.5),
      percentile(underAttack, 0.99), underAttack.size());
  std::printf("fresh tunnels during the attack: %zu opened, %d failed, open+echo p50 %.2f ms\n",
              newTunnelMs.size(), newTunnelFailures, percentile(newTunnelMs, 0.5));
  std::printf(
      "slow-loris: %d connected, %zu closed by the proxy (%d answered), closed after "
      "p50 %.1f s / max %.1f s\n",
      slow.connections, slow.closedAfter.size(), slow.answered, percentile(slow.closedAfter, 0.5),
      percentile(slow.closedAfter, 1.0));
  std::printf(
      "garbage: %d connections, %zu closed by the proxy (%d answered), closed after p50 "
      "%.2f ms / max %.2f ms\n",
      noise.connections, noise.closedAfter.size(), noise.answered,
      percentile(noise.closedAfter, 0.5) * 1e3, percentile(noise.closedAfter, 1.0) * 1e3);
  std::printf("proxy memory: before the attack %s, peak %s, after %s\n",
              megabytes(rssBefore).c_str(), megabytes(rssPeak).c_str(),
              megabytes(proxy.rssBytes()).c_str());
}

// The first match wins. The bound leaves out a name in last place, which has no value after it, so
// the fallback applies; a value that is not a number becomes 0.
int intFlag(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

// Flags do not count as parts: with just "--rounds 5" every part runs, while adding "load" leaves
// only the load.
bool wants(int argc, char** argv, const char* part) {
  bool anyPart = false;
  for (int i = 1; i < argc; ++i) {
    for (const char* known : {"latency", "load", "abuse"}) {
      if (std::strcmp(argv[i], known) == 0) anyPart = true;
    }
    if (std::strcmp(argv[i], part) == 0) return true;
  }
  return !anyPart;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before everything else: ProxyProcess starts this same executable with the flag and
  // two paths, and that child has to serve instead of benchmarking.
  if (argc == 4 && std::strcmp(argv[1], kServeProxyFlag) == 0) return serveProxy(argv[2], argv[3]);
  // Two thousand sockets on each side of the proxy for the load.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  // Raised before Bench is built, because the proxy process starts in its constructor and inherits
  // the limit.
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  try {
    // Built inside the try, so a proxy that fails to start is reported below, and leaving the
    // block ends the child process.
    Bench bench;
    std::printf("proxy process on 127.0.0.1:%u; echo server %s at %s\n", bench.proxy.port(),
                kEchoUrl.c_str(), bench.world.siteAddress().c_str());
    if (wants(argc, argv, "latency")) measureLatency(bench, intFlag(argc, argv, "--rounds", 10));
    if (wants(argc, argv, "load"))
      measureLoad(bench, intFlag(argc, argv, "--tunnels", 1000),
                  intFlag(argc, argv, "--messages", 100));
    if (wants(argc, argv, "abuse"))
      measureAbuse(bench, intFlag(argc, argv, "--slow", 200), intFlag(argc, argv, "--garbage", 4),
                   intFlag(argc, argv, "--attack-seconds", 40));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench failed: %s\n", error.what());
    return 1;
  }
  return 0;
}
