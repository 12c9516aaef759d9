#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/http/proxy_request.hpp"

namespace kiv {

class DnsService;

// The loopback HTTP proxy that Chromium is started with, so that every
// connection it opens itself goes where the shell's own client would dial:
// the bound address of a bound host, else the DoH answer, else the system
// resolver, chosen at the moment of that connection. CONNECT tunnels carry
// Chromium's TLS end to end (it checks every certificate itself); a plain-HTTP
// request goes on in origin form over a connection of its own. It adds no
// credentials and reaches nothing a local user could not: a loopback or
// link-local address is dialled only when a binding or a DoH answer names it.
class KivConnectProxy : public std::enable_shared_from_this<KivConnectProxy> {
 public:
  // Chromium sends its request line and fields at once; a peer that dribbles them is cut off.
  static constexpr auto kHeadTimeout = std::chrono::seconds(10);
  static constexpr auto kConnectTimeout = std::chrono::seconds(10);
  // Refusals of one status logged per run, so that a local process knocking again
  // and again cannot flood the log.
  static constexpr int kLoggedRefusals = 20;

  KivConnectProxy(boost::asio::any_io_executor executor, std::shared_ptr<DnsService> dns);
  ~KivConnectProxy();
  KivConnectProxy(const KivConnectProxy&) = delete;
  KivConnectProxy& operator=(const KivConnectProxy&) = delete;

  // Binds 127.0.0.1 on a port the system chooses and serves; does nothing when
  // already started. A bind failure is thrown.
  void start();
  // Stops listening and closes every tunnel.
  void stop();
  std::optional<unsigned short> port() const { return port_; }

  // The site's address moved away from one an earlier run stored: the tunnels
  // that went there end, and their next connection dials the new one. Tunnels
  // opened on an address of this run's own answers live until they end.
  void closeTunnelsToStoredAddresses();
  std::size_t openTunnels() const { return tunnels_.size(); }
  // Why the last connection to a host and port could not be made, in Chromium's
  // words; nothing when it was made. Chromium sees only "tunnel failed".
  std::optional<std::string> dialFailureOf(const std::string& host, unsigned short port) const;
  static constexpr std::size_t kRememberedFailures = 64;

  // Where a request's connection goes: the addresses to try, or the refusal.
  struct DialPlan {
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;
    bool onStoredAddress = false;  // a binding that an earlier run stored gave the address
  };
  using DialChoice = std::variant<DialPlan, ProxyRefusal>;
  boost::asio::awaitable<DialChoice> _planDial(const ProxyRequest& request);

 private:
  struct Tunnel;
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket page);
  boost::asio::awaitable<std::string> dialTarget(const ProxyRequest& request);
  boost::asio::awaitable<void> refuse(boost::asio::ip::tcp::socket& page,
                                      const ProxyRefusal& refusal);
  void noteRefusal(const ProxyRefusal& refusal);
  void noteDial(const ProxyRequest& request, const std::string& netError);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<DnsService> dns_;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::optional<unsigned short> port_;
  std::map<std::uint64_t, Tunnel*> tunnels_;
  std::uint64_t nextTunnel_ = 0;
  std::map<unsigned, int> refusalsLogged_;
  std::map<std::string, std::string> dialFailures_;  // "host:port" to its net error
};

}  // namespace kiv
