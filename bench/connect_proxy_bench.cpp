// Bytes through one tunnel of the connect proxy on loopback, against the same
// bytes over a direct loopback connection: the proxy runs on its own loop, as on
// the client's core thread; a blocking writer and reader stand for Chromium and
// the site. Prints GB/s each way and the ratio.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "alidns/dns_service.hpp"
#include "alidns/kiv_connect_proxy.hpp"
#include "fresh_folder.hpp"
#include "platform/preferences.hpp"

namespace {

using namespace kiv;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Seconds = std::chrono::duration<double>;
constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kBytes = std::size_t(4) << 30;
constexpr const char* kSinkAddress = "127.0.0.71";

// Reads everything one connection brings, then answers with one byte.
void sink(tcp::acceptor& acceptor) {
  auto socket = acceptor.accept();
  std::vector<char> chunk(kChunk);
  std::size_t total = 0;
  boost::system::error_code ec;
  while (total < kBytes) total += socket.read_some(asio::buffer(chunk), ec);
  asio::write(socket, asio::buffer("k", 1));
}

// Sends kBytes over `socket` and waits for the sink's answer: GB/s.
double send(tcp::socket& socket) {
  std::vector<char> chunk(kChunk, 'x');
  auto start = std::chrono::steady_clock::now();
  for (std::size_t sent = 0; sent < kBytes; sent += chunk.size())
    asio::write(socket, asio::buffer(chunk));
  char answer;
  asio::read(socket, asio::buffer(&answer, 1));
  return kBytes / Seconds(std::chrono::steady_clock::now() - start).count() / 1e9;
}

double direct(asio::io_context& client, tcp::acceptor& acceptor) {
  std::thread server([&] { sink(acceptor); });
  tcp::socket socket(client);
  socket.connect(acceptor.local_endpoint());
  socket.set_option(tcp::no_delay(true));
  auto rate = send(socket);
  server.join();
  return rate;
}

double throughProxy(asio::io_context& client, tcp::acceptor& acceptor, unsigned short proxyPort) {
  std::thread server([&] { sink(acceptor); });
  tcp::socket socket(client);
  socket.connect({asio::ip::address_v4::loopback(), proxyPort});
  socket.set_option(tcp::no_delay(true));
  auto authority = "sink.bench.test:" + std::to_string(acceptor.local_endpoint().port());
  asio::write(socket, asio::buffer("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                   "\r\n\r\n"));
  std::string answer;
  asio::read_until(socket, asio::dynamic_buffer(answer), "\r\n\r\n");
  if (answer.rfind("HTTP/1.1 200", 0) != 0)
    throw std::runtime_error("the proxy refused: " + answer);
  auto rate = send(socket);
  server.join();
  return rate;
}

}  // namespace

int main() {
  auto folder = freshFolder("kestrune-connect-proxy-bench");
  std::filesystem::create_directories(folder);
  asio::io_context core;
  Preferences preferences(folder / "prefs.json");
  auto dns = std::make_shared<DnsService>(core.get_executor(), Settings{}, preferences);
  dns->hostIpBinding.set("sink.bench.test", kSinkAddress);
  auto proxy = std::make_shared<KivConnectProxy>(core.get_executor(), dns);
  proxy->start();
  auto work = asio::make_work_guard(core);
  std::thread loop([&] { core.run(); });

  asio::io_context client;
  tcp::acceptor acceptor(client, {asio::ip::make_address(kSinkAddress), 0});
  std::printf("bytes per run: %zu MiB\n", kBytes >> 20);
  for (int round = 0; round < 3; ++round) {
    double plain = direct(client, acceptor);
    double tunnelled = throughProxy(client, acceptor, *proxy->port());
    std::printf("round %d: direct %.2f GB/s, through the proxy %.2f GB/s (%.2fx)\n", round + 1,
                plain, tunnelled, tunnelled / plain);
  }
  asio::post(core, [&] { proxy->stop(); });
  work.reset();
  core.stop();
  loop.join();
}
