#include "platform/http/tls_context.hpp"

#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "alidns/kiv_log.hpp"

namespace kiv {
namespace {

namespace ssl = boost::asio::ssl;

// Certificates in a folder OpenSSL looks up are named by their subject's hash,
// such as "9d04f354.0".
bool isHashedName(const std::string& name) {
  auto hex = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'); };
  auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  return name.size() > 9 && name[8] == '.' && std::all_of(name.begin(), name.begin() + 8, hex) &&
         std::all_of(name.begin() + 9, name.end(), digit);
}

bool holdsHashedCertificates(const std::string& folders) {
  std::size_t start = 0;
  while (start <= folders.size()) {
    auto end = std::min(folders.find(':', start), folders.size());
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folders.substr(start, end - start), ec), last; !ec && it != last;
         it.increment(ec)) {
      if (isHashedName(it->path().filename().string())) return true;
    }
    start = end + 1;
  }
  return false;
}

// The system's roots are looked up by subject hash as handshakes need them:
// reading the whole bundle takes some 80 ms of processor time at start-up, on
// the cores the starting browser wants. A bundle named in SSL_CERT_FILE, or a
// system without a hashed folder, has its roots read as OpenSSL's defaults say.
void trustSystemRoots(ssl::context& context) {
  const char* folders = std::getenv(X509_get_default_cert_dir_env());
  std::string folder = folders ? folders : X509_get_default_cert_dir();
  boost::system::error_code ec;
  if (!std::getenv(X509_get_default_cert_file_env()) && holdsHashedCertificates(folder)) {
    context.add_verify_path(folder, ec);
    if (!ec) return;
  }
  context.set_default_verify_paths(ec);
}

std::shared_ptr<ssl::context> loadClientTlsContext(const std::string& extraCaFile) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                       ssl::context::no_tlsv1_1);
  context->set_verify_mode(ssl::verify_peer);
  trustSystemRoots(*context);
  if (!extraCaFile.empty()) {
    boost::system::error_code ec;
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
