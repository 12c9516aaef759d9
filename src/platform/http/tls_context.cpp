#include "platform/http/tls_context.hpp"

#include <map>
#include <mutex>

#include "alidns/kiv_log.hpp"

namespace kiv {
namespace {

namespace ssl = boost::asio::ssl;

std::shared_ptr<ssl::context> loadClientTlsContext(const std::string& extraCaFile) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                       ssl::context::no_tlsv1_1);
  context->set_verify_mode(ssl::verify_peer);
  boost::system::error_code ec;
  context->set_default_verify_paths(ec);
  if (!extraCaFile.empty()) {
    context->load_verify_file(extraCaFile, ec);
    if (ec) kivLogKey("[kiv] extra CA file " + extraCaFile + " not loaded: " + ec.message());
  }
  return context;
}

}  // namespace

// Reading the system's roots takes tens of milliseconds, and the DoH client, the
// bound client and the chat proxy all want the same trust at start-up: they share
// one context for as long as any of them holds it.
std::shared_ptr<ssl::context> makeClientTlsContext(const std::string& extraCaFile) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<ssl::context>> loaded;
  std::lock_guard lock(mutex);
  auto& entry = loaded[extraCaFile];
  auto context = entry.lock();
  if (!context) {
    context = loadClientTlsContext(extraCaFile);
    entry = context;
  }
  return context;
}

}  // namespace kiv
