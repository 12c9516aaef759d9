#include "bare_relay.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "chat_bench_support.hpp"

namespace kiv::bench {

namespace {

using tcp = asio::ip::tcp;

// Copies one direction until it ends, then passes the end on.
void pump(tcp::socket& from, tcp::socket& to) {
  char chunk[64 * 1024];
  boost::system::error_code ec;
  for (;;) {
    auto got = from.read_some(asio::buffer(chunk), ec);
    if (ec) break;
    asio::write(to, asio::buffer(chunk, got), ec);
    if (ec) break;
  }
  // Half-closes the sending side, so the peer sees the end while the other pump can still deliver.
  to.shutdown(tcp::socket::shutdown_send, ec);
}

void relay(tcp::socket page, tcp::endpoint server) {
  asio::io_context context;
  tcp::socket upstream(context);
  boost::system::error_code ec;
  upstream.connect(server, ec);
  if (ec) return;
  page.set_option(tcp::no_delay(true), ec);
  upstream.set_option(tcp::no_delay(true), ec);
  // This thread borrows both sockets by reference, so it must be joined before they go out of
  // scope.
  std::thread back([&] { pump(upstream, page); });
  pump(page, upstream);
  back.join();
}

}  // namespace

BareRelayProcess::BareRelayProcess(const std::string& address, unsigned short port,
                                   const std::filesystem::path& folder) {
  auto started = startSelfAs({kServeBareRelayFlag, address, std::to_string(port)},
                             folder / "relay-console.log");
  pid_ = started.pid;
  port_ = static_cast<unsigned short>(std::atoi(started.ready.c_str()));
  if (port_ == 0) throw std::runtime_error("the bare relay did not start");
}

BareRelayProcess::~BareRelayProcess() {
  endSelfProcess(pid_);
}

int serveBareRelay(const std::string& address, const std::string& port) {
  asio::io_context context;
  tcp::endpoint server(asio::ip::make_address(address),
                       static_cast<unsigned short>(std::atoi(port.c_str())));
  tcp::acceptor acceptor(context, tcp::endpoint(server.address(), 0));
  reportReady(std::to_string(acceptor.local_endpoint().port()) + "\n");
  for (;;) {
    // Each connection owns its socket on a thread of its own, on an executor it never runs.
    std::thread(relay, acceptor.accept(), server).detach();
  }
}

}  // namespace kiv::bench
