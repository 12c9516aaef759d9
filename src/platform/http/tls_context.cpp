#include "platform/http/tls_context.hpp"

#include "alidns/kiv_log.hpp"

namespace kiv {

std::shared_ptr<boost::asio::ssl::context> makeClientTlsContext(const std::string& extraCaFile) {
  namespace ssl = boost::asio::ssl;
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

}  // namespace kiv
