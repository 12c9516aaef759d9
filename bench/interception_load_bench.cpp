// Heavy load on the interception path in real headless Chromium: a page sends
// 10,000 requests, 100 at a time; the web view layer pauses every one, and
// every JSON answer again for the shell's bound host loader to review. Counts what was lost
// (unanswered in the page, never seen by the site, or seen twice) and the
// process's heap before, at its peak and after the page is left.
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "alidns/webview_bound_host_loader.hpp"
#include "browser_bench.hpp"

namespace {

using namespace kiv;
using bench::Bench;
namespace asio = boost::asio;

constexpr int kRequests = 10000;
// One evaluation waits for this many; a call on the pipe has a time limit.
constexpr int kPerEvaluation = 1000;
constexpr const char* kTarget = "/api/ping?n=";

double heapMegabytes() {
  return static_cast<double>(mallinfo2().uordblks) / (1024 * 1024);
}

// Sends requests [first, first + count) from the page and gives how many came back whole.
// The numbers go on from run to run, so that every request names itself.
std::string sendFromPage(int first, int count) {
  return "(async () => { let ok = 0; const one = async i => { try { const r = await fetch('" +
         std::string(kTarget) +
         "' + i); const j = await r.json(); if (r.status === 200 && j.host) ok++; } catch (e) {} };"
         "for (let next = " +
         std::to_string(first) + ", end = " + std::to_string(first + count) +
         "; next < end;) { const batch = []; for (let k = 0; k < 100 && next < end; k++) "
         "batch.push(one(next++));"
         "await Promise.all(batch); } return ok; })()";
}

struct SiteCount {
  int seen = 0;
  int distinct = 0;
  double recordMegabytes = 0;  // what the test site, in this process, keeps of what it saw
};

std::size_t heapPart(const std::string& text) {
  return text.capacity() > 15 ? text.capacity() + 1 : 0;
}

SiteCount countAtSite(const testworld::World& world, int from = 0) {
  SiteCount count;
  std::set<std::string> targets;
  std::size_t recorded = 0;
  for (const auto& seen : world.site().seenRequests()) {
    recorded += sizeof(testworld::SeenRequest) + heapPart(seen.serverName) + heapPart(seen.host) +
                heapPart(seen.target) + heapPart(seen.localAddress) + heapPart(seen.origin) +
                heapPart(seen.cookie.value_or("")) + heapPart(seen.method) + heapPart(seen.body) +
                heapPart(seen.contentType) + heapPart(seen.userAgent) +
                heapPart(seen.authorization) + heapPart(seen.clientTag) +
                heapPart(seen.acceptEncoding) + heapPart(seen.acceptLanguage) +
                heapPart(seen.clientHints) + heapPart(seen.fetchMetadata);
    if (seen.target.rfind(kTarget, 0) != 0 ||
        std::stoi(seen.target.substr(std::strlen(kTarget))) < from)
      continue;
    ++count.seen;
    targets.insert(seen.target);
  }
  count.distinct = static_cast<int>(targets.size());
  count.recordMegabytes = static_cast<double>(recorded) / (1024 * 1024);
  return count;
}

}  // namespace

int main() {
  Bench bench("kestrune-interception-bench");
  Preferences preferences(bench.folder / "prefs.json");
  auto dns = bench.bootstrappedDns(preferences);
  WebViewBoundHostLoader loader(dns);
  auto browser = bench.launch();
  auto webView = bench.run(browser->createWebView());
  int intercepted = 0;
  double peak = 0;
  bench.run(webView->setInterceptor(
      {{"*", ""}}, [&](InterceptedRequest) -> asio::awaitable<std::optional<CustomResponse>> {
        ++intercepted;
        peak = std::max(peak, heapMegabytes());
        co_return std::nullopt;
      }));
  bench.run(webView->setAnswerReviewer(
      [&](const InterceptedRequest& request) { return loader.shouldIntercept(request); },
      [&](FetchedAnswer answer, ChromiumWebView::BodyReader readBody) {
        return loader.review(std::move(answer), std::move(readBody));
      }));
  // One page load first, so that what stays for the process's life is there before we measure.
  bench.loadMillis(*webView, "https://www.kivsite.test/layer/plain.html");
  bench.loadMillis(*webView, "about:blank");
  malloc_trim(0);
  auto heapLessRecord = [&] { return heapMegabytes() - countAtSite(bench.world).recordMegabytes; };
  double before = heapLessRecord();
  auto sendAll = [&](WebView& view, int from) {
    bench.loadMillis(view, "https://www.kivsite.test/layer/plain.html");
    auto start = std::chrono::steady_clock::now();
    int answered = 0;
    for (int first = from; first < from + kRequests; first += kPerEvaluation) {
      auto ok = bench.run(view.evaluate(sendFromPage(first, kPerEvaluation)));
      answered += ok && ok->is_number_integer() ? ok->get<int>() : 0;
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bench.loadMillis(view, "about:blank");
    return std::pair{answered, seconds};
  };
  intercepted = 0;
  auto [answered, seconds] = sendAll(*webView, 0);
  int paused = intercepted;
  malloc_trim(0);
  double after = heapLessRecord();
  auto site = countAtSite(bench.world);
  // The same from a page nobody intercepts, for the pace Chromium keeps alone.
  auto plain = bench.run(browser->createWebView());
  auto [plainAnswered, plainSeconds] = sendAll(*plain, kRequests);

  std::printf(
      "%d requests from the page, 100 at a time: %.1f s (%.0f/s); interception off: %.1f s "
      "(%.0f/s, %d answered)\n",
      kRequests, seconds, kRequests / seconds, plainSeconds, kRequests / plainSeconds,
      plainAnswered);
  std::printf("  answered in the page: %d, lost: %d\n", answered, kRequests - answered);
  std::printf(
      "  paused by the layer: %d (with the page itself), seen by the site: %d (distinct %d, sent "
      "twice %d)\n",
      paused, site.seen, site.distinct, site.seen - site.distinct);
  std::printf(
      "  heap in use, less the test site's record of what it saw: %.1f MB before, %.1f MB after "
      "the page "
      "was left; peak %.1f MB with the record\n",
      before, after, peak);
  bench.run(browser->close());
  return answered == kRequests && site.distinct == kRequests && site.seen == kRequests ? 0 : 1;
}
