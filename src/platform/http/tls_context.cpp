#include "platform/http/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "base/kiv_log.hpp"

namespace kiv {
namespace {

namespace ssl = boost::asio::ssl;

// A bundle of roots read into the store when a handshake first looks for an
// issuer that the store and the folder lookup before it do not hold.
struct LazyBundle {
  std::string file;
  std::once_flag read;
};

int findInBundle(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                 X509_OBJECT* found) {
  auto* bundle = static_cast<LazyBundle*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  // Into the store itself, which other handshakes read under its lock; the
  // store's list of lookups stays as it is while one of them runs.
  std::call_once(bundle->read, [&] {
    if (X509_load_cert_crl_file(lookup, bundle->file.c_str(), X509_FILETYPE_PEM) == 0)
      ERR_clear_error();
  });
  if (type != X509_LU_X509 || !X509_STORE_lock(store)) return 0;
  X509_OBJECT* held = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), type, name);
  X509* certificate = held ? X509_OBJECT_get0_X509(held) : nullptr;
  X509_STORE_unlock(store);
  if (!certificate || X509_OBJECT_set1_X509(found, certificate) != 1) return 0;
  // Lookups lend what they find, as the folder lookup does; the store keeps its own reference.
  X509_free(certificate);
  return 1;
}

X509_LOOKUP_METHOD* lazyBundleMethod() {
  static X509_LOOKUP_METHOD* method = [] {
    auto* made = X509_LOOKUP_meth_new("roots bundle read when first needed");
    X509_LOOKUP_meth_set_get_by_subject(made, findInBundle);
    X509_LOOKUP_meth_set_free(made, [](X509_LOOKUP* lookup) {
      delete static_cast<LazyBundle*>(X509_LOOKUP_get_method_data(lookup));
    });
    return made;
  }();
  return method;
}

// The system's roots as OpenSSL's defaults name them (SSL_CERT_DIR or the
// default folder, SSL_CERT_FILE or the default bundle), but read as handshakes
// need them: the folder is looked up by subject hash, and the bundle read only
// for an issuer the folder lacks. Reading the whole bundle at once takes some
// 80 ms of processor time at start-up, on the cores the starting browser wants.
void trustSystemRoots(ssl::context& context) {
  X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
  const char* folders = std::getenv(X509_get_default_cert_dir_env());
  if (auto* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
    X509_LOOKUP_add_dir(lookup, folders ? folders : X509_get_default_cert_dir(), X509_FILETYPE_PEM);
  }
  const char* file = std::getenv(X509_get_default_cert_file_env());
  if (auto* lookup = X509_STORE_add_lookup(store, lazyBundleMethod())) {
    X509_LOOKUP_set_method_data(lookup,
                                new LazyBundle{file ? file : X509_get_default_cert_file(), {}});
  }
  ERR_clear_error();
}

// The ciphers Chromium offers, in its order: a server that follows the client's
// preference then chooses for us what it chooses for the page, AES-128-GCM, where
// OpenSSL's own order would have it spend more on AES-256.
constexpr char kTls13Ciphers[] =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:"
    "AES256-SHA";

std::shared_ptr<ssl::context> loadClientTlsContext(const std::string& extraCaFile) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  SSL_CTX_set_ciphersuites(context->native_handle(), kTls13Ciphers);
  SSL_CTX_set_cipher_list(context->native_handle(), kTls12Ciphers);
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

// A context and the system's roots it reads take milliseconds, and the DoH client, the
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
