// Resolver costs: answers from memory, and one DoH query over a kept-alive
// connection against a plain Beast HTTPS GET of the same URL.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "alidns/ali_dns_doh.hpp"
#include "base/url.hpp"
#include "fresh_folder.hpp"
#include "platform/preferences.hpp"
#include "world.hpp"

namespace {

using namespace kiv;
namespace asio = boost::asio;
namespace beast = boost::beast;

struct Setup {
  std::filesystem::path folder = freshFolder("kestrune-bench");
  testworld::World world{folder / "world"};
  asio::io_context context;
  Preferences preferences{folder / "prefs.json"};
  std::shared_ptr<AliDnsClient> client;

  explicit Setup(int endpoints) {
    AliDnsConfig config{
        world.account().accountId,       world.account().accessKeyId,
        world.account().accessKeySecret, {world.doh1().endpointUrl(), world.doh2().endpointUrl()},
        testworld::kDomainRecord,        world.caFile().string()};
    config.dohEndpoints.resize(endpoints);
    auto store = std::make_shared<SharedPrefsAliDnsCacheStore>(preferences, "ali_dns_cache_v1");
    client = AliDnsClient::create(context.get_executor(), config, store, [](const std::string&) {});
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    std::optional<T> result;
    asio::co_spawn(context, std::move(work),
                   [&](std::exception_ptr, T value) { result = std::move(value); });
    context.restart();
    while (!result) context.run_one();
    return std::move(*result);
  }
};

void CachedOfHit(benchmark::State& state) {
  Setup setup(2);
  // Fills the memory first, so that the loop times only hits.
  setup.run(setup.client->resolve(testworld::kAddressRecord));
  for (auto _ : state) benchmark::DoNotOptimize(setup.client->cachedOf(testworld::kAddressRecord));
}
BENCHMARK(CachedOfHit);

void ResolveFromMemory(benchmark::State& state) {
  Setup setup(2);
  setup.run(setup.client->resolve(testworld::kAddressRecord));
  for (auto _ : state)
    benchmark::DoNotOptimize(setup.run(setup.client->resolve(testworld::kAddressRecord)));
}
BENCHMARK(ResolveFromMemory);

void DohQueryKeptAlive(benchmark::State& state) {
  Setup setup(1);
  for (auto _ : state) {
    // Goes to _fetch directly, since resolve could answer from memory after the first pass.
    auto record = setup.run(setup.client->_fetch(testworld::kAddressRecord, "A"));
    if (!record) state.SkipWithError("no answer");
  }
}
// Wall time, because the wait for the server uses no CPU time of this thread.
BENCHMARK(DohQueryKeptAlive)->UseRealTime();

// The same signed query with nothing but Beast on one kept-alive TLS stream.
void PlainBeastGet(benchmark::State& state) {
  Setup setup(1);
  auto url = *Url::parse(setup.world.doh1().endpointUrl());
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file(setup.world.caFile().string());
  tls.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(setup.context, tls);
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address(url.host), url.effectivePort());
  beast::get_lowest_layer(stream).connect(endpoint);
  stream.handshake(asio::ssl::stream_base::client);
  beast::flat_buffer buffer;
  for (auto _ : state) {
    auto ts = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
    url.setQueryParams(
        {{"name", testworld::kAddressRecord},
         {"type", "A"},
         {"uid", setup.client->config().accountId},
         {"ak", setup.client->config().accessKeyId},
         {"ts", ts},
         {"key", AliDnsClient::signature(setup.client->config(), ts, testworld::kAddressRecord)}});
    beast::http::request<beast::http::empty_body> request{beast::http::verb::get, url.target(), 11};
    request.set(beast::http::field::host, url.host);
    beast::http::write(stream, request);
    beast::http::response<beast::http::string_body> response;
    beast::http::read(stream, buffer, response);
    benchmark::DoNotOptimize(kiv::Json::parse(response.body()));
  }
}
BENCHMARK(PlainBeastGet)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
