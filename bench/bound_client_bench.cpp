// Bound client throughput on kept-alive connections against curl --connect-to
// fetching the same URLs over one connection, and the time to first byte of a
// fresh connection against a pooled one. Prints figures and ratios.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "alidns/ali_dns_doh.hpp"
#include "alidns/ali_dns_http_adapter.hpp"
#include "fresh_folder.hpp"
#include "platform/http/tls_context.hpp"
#include "platform/preferences.hpp"
#include "world.hpp"

namespace {

using namespace kiv;
namespace asio = boost::asio;
using Seconds = std::chrono::duration<double>;
constexpr int kRequests = 2000;

struct Bench {
  std::filesystem::path folder = freshFolder("kestrune-bound-bench");
  testworld::World world{folder / "world"};
  asio::io_context context;
  Preferences preferences{folder / "prefs.json"};
  HostBindings bindings;
  std::shared_ptr<HttpClient> http;
  std::string url = std::string("https://") + testworld::kSiteHost + "/api/ping";

  Bench() {
    AliDnsConfig config{world.account().accountId,       world.account().accessKeyId,
                        world.account().accessKeySecret, {world.doh1().endpointUrl()},
                        testworld::kDomainRecord,        world.caFile().string()};
    auto store = std::make_shared<SharedPrefsAliDnsCacheStore>(preferences, "ali_dns_cache_v1");
    auto dns =
        AliDnsClient::create(context.get_executor(), config, store, [](const std::string&) {});
    bindings.set(testworld::kSiteHost, world.siteAddress());
    http = createBoundHttpClient(context.get_executor(), dns, bindings,
                                 makeClientTlsContext(world.caFile().string()));
  }

  HttpResult get() {
    std::optional<HttpResult> result;
    HttpRequest request;
    request.url = url;
    asio::co_spawn(context, http->send(request),
                   [&](std::exception_ptr, HttpResult r) { result = r; });
    context.restart();
    while (!result) context.run_one();
    return *result;
  }

  double boundSeconds() {
    get();  // open the connection first
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
      if (!get().ok()) throw std::runtime_error("bound request failed");
    }
    return Seconds(std::chrono::steady_clock::now() - start).count();
  }

  double curlSeconds() {
    auto list = folder / "curl-urls.txt";
    std::FILE* file = std::fopen(list.c_str(), "w");
    for (int i = 0; i < kRequests + 1; ++i)
      std::fprintf(file, "url = \"%s\"\noutput = \"/dev/null\"\n", url.c_str());
    std::fclose(file);
    std::string command = "curl -s --connect-to " + std::string(testworld::kSiteHost) +
                          ":443:" + world.siteAddress() + ":443 --cacert " +
                          world.caFile().string() + " -K " + list.string();
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) throw std::runtime_error("curl failed");
    return Seconds(std::chrono::steady_clock::now() - start).count();
  }

  // The clock stops when get() has the complete result. Dropping the idle connections first forces
  // a new connect and handshake.
  double firstByteSeconds(bool fresh) {
    if (fresh) http->closeIdleConnections();
    auto start = std::chrono::steady_clock::now();
    get();
    return Seconds(std::chrono::steady_clock::now() - start).count();
  }
};

}  // namespace

int main() {
  Bench bench;
  double bound = bench.boundSeconds();
  double curl = bench.curlSeconds();
  std::printf("bound client: %.0f requests/s\n", kRequests / bound);
  std::printf("curl --connect-to: %.0f requests/s\n", (kRequests + 1) / curl);
  std::printf("ratio bound/curl: %.2f (goal >= 0.9)\n",
              (kRequests / bound) / ((kRequests + 1) / curl));
  double fresh = 0, pooled = 0;
  for (int i = 0; i < 50; ++i) {
    fresh += bench.firstByteSeconds(true);
    pooled += bench.firstByteSeconds(false);
  }
  std::printf("first byte: fresh connection %.0f us, pooled %.0f us\n", fresh / 50 * 1e6,
              pooled / 50 * 1e6);
  return 0;
}
