// The relays' TLS client stream, with the shell's client trust, against Asio's own
// SSL stream as the server, over real loopback sockets and certificates from a CA
// made for the test.
#include "platform/http/bulk_tls_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/tls_context.hpp"
#include "support/async.hpp"
#include "support/byte_pattern.hpp"
#include "support/temp_dir.hpp"
#include "test_ca.hpp"

namespace kiv {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using ServerStream = ssl::stream<tcp::socket>;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

class BulkTlsStreamTest : public ::testing::Test {
 protected:
  BulkTlsStreamTest() {
    auto issued = ca.issue({"tls.test"}, {"127.0.0.1"});
    server.use_certificate_chain(asio::buffer(issued.certificatePem));
    server.use_private_key(asio::buffer(issued.privateKeyPem), ssl::context::pem);
    ca.writeCertificate(temp / "ca.pem");
    client = makeClientTlsContext((temp / "ca.pem").string());
  }

  // Connects a client to a server of its own and runs both handshakes; the client's
  // outcome is given, and the server is kept when its handshake succeeded.
  error_code connect(const std::string& serverName) {
    tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
    tcp::socket ours(context);
    ours.connect(acceptor.local_endpoint());
    peer = std::make_unique<ServerStream>(acceptor.accept(), server);
    stream.emplace(boost::beast::tcp_stream(std::move(ours)), *client);
    bool served = false;
    peer->async_handshake(ssl::stream_base::server, [&](error_code ec) {
      served = true;
      if (ec) peer.reset();
    });
    auto ec = test::runSync(context, stream->handshake(serverName));
    // A client that gave up before the server heard from it hangs up on it.
    if (ec) stream->next_layer().socket().close();
    test::runUntil(context, [&] { return served; });
    return ec;
  }

  // Reads from the client in reads of `chunk` bytes until the stream ends; gives
  // what came and the error it ended with.
  std::pair<std::string, error_code> readToEnd(std::size_t chunk) {
    std::string got;
    std::string buffer(chunk, '\0');
    for (;;) {
      std::optional<std::pair<error_code, std::size_t>> read;
      stream->async_read_some(asio::buffer(buffer),
                              [&](error_code ec, std::size_t bytes) { read.emplace(ec, bytes); });
      test::runUntil(context, [&] { return read.has_value(); });
      if (read->first) return {got, read->first};
      got.append(buffer, 0, read->second);
    }
  }

  // The server writes `bytes` as application data, and the write completes.
  void serverSends(const std::string& bytes) {
    bool sent = false;
    asio::async_write(*peer, asio::buffer(bytes), [&](error_code, std::size_t) { sent = true; });
    test::runUntil(context, [&] { return sent; });
  }

  // The server says close_notify; its wait for the client's ends with endServer().
  void serverSaysCloseNotify() {
    peer->async_shutdown([](error_code) {});
  }
  void endServer() {
    peer->next_layer().close();
    test::runUntilIdle(context);
  }

  testworld::TestCa ca;
  test::TempDir temp;
  ssl::context server{ssl::context::tls_server};
  std::shared_ptr<ssl::context> client;
  asio::io_context context;
  std::unique_ptr<ServerStream> peer;
  std::optional<BulkTlsStream> stream;
};

TEST_F(BulkTlsStreamTest, ChecksTheCertificateAgainstTheNameOrTheAddress) {
  const int kRefused = SSL_R_CERTIFICATE_VERIFY_FAILED;
  struct Case {
    std::string serverName;
    std::optional<int> failure;  // OpenSSL's reason, or 0 for a name not even tried
  };
  for (const auto& [serverName, failure] :
       {Case{"tls.test", {}}, Case{"127.0.0.1", {}}, Case{"other.test", kRefused},
        Case{"127.0.0.2", kRefused}, Case{"", 0}, Case{std::string("tls.test\0.other", 15), 0}}) {
    auto ec = connect(serverName);
    EXPECT_EQ(!ec, !failure) << serverName << ": " << ec.message();
    if (failure == kRefused) {
      EXPECT_EQ(ERR_GET_REASON(ec.value()), kRefused) << serverName;
    } else if (failure == 0) {
      EXPECT_EQ(ec, asio::error::invalid_argument) << serverName;
    }
  }
}

// A server that follows the client's order picks what it picks for Chromium.
TEST_F(BulkTlsStreamTest, OffersCiphersInChromiumsOrder) {
  struct Case {
    long serverWithout;
    std::string cipher;
  };
  for (const auto& [serverWithout, cipher] :
       {Case{0, "TLS_AES_128_GCM_SHA256"},
        Case{SSL_OP_NO_TLSv1_3, "ECDHE-ECDSA-AES128-GCM-SHA256"}}) {
    SSL_CTX_clear_options(server.native_handle(), SSL_OP_NO_TLSv1_3);
    SSL_CTX_set_options(server.native_handle(), serverWithout);
    ASSERT_FALSE(connect("tls.test"));
    EXPECT_EQ(SSL_CIPHER_get_name(SSL_get_current_cipher(peer->native_handle())), cipher);
  }
}

// Writes far larger than a record go out whole, and reads of any size take
// them in as sent, whatever records they start and end in.
TEST_F(BulkTlsStreamTest, CarriesLargeWritesBothWaysToReadsOfAnySize) {
  for (std::size_t chunk : {1u, 1500u, 20000u, 70000u}) {
    ASSERT_FALSE(connect("tls.test"));
    auto upward = test::bytePattern(300 * 1024 + chunk);
    std::optional<std::pair<error_code, std::size_t>> written;
    stream->async_write_some(asio::buffer(upward),
                             [&](error_code ec, std::size_t bytes) { written.emplace(ec, bytes); });
    std::string arrived(upward.size(), '\0');
    bool received = false;
    asio::async_read(*peer, asio::buffer(arrived),
                     [&](error_code, std::size_t) { received = true; });
    test::runUntil(context, [&] { return written && received; });
    EXPECT_EQ(written->first, error_code());
    EXPECT_EQ(written->second, upward.size());
    EXPECT_EQ(arrived, upward) << "a write of " << upward.size() << " bytes";

    auto downward = test::bytePattern(200 * 1024 + 7);
    serverSends(downward);
    serverSaysCloseNotify();
    auto [got, end] = readToEnd(chunk);
    EXPECT_EQ(got, downward) << "reads of " << chunk << " bytes";
    EXPECT_EQ(end, asio::error::eof) << "reads of " << chunk << " bytes";
    endServer();
  }
}

TEST_F(BulkTlsStreamTest, AConnectionEndedWithoutClose_notifyReadsAsTruncated) {
  ASSERT_FALSE(connect("tls.test"));
  serverSends("last words");
  peer->next_layer().close();
  auto [got, end] = readToEnd(4096);
  EXPECT_EQ(got, "last words");
  EXPECT_EQ(end, ssl::error::stream_truncated);
}

// A record that fails to decrypt behind good ones: what came before it is read,
// then the failure, on every read after it, without waiting on the network.
TEST_F(BulkTlsStreamTest, ARecordThatFailsToDecryptEndsReadingAfterWhatCameBeforeIt) {
  ASSERT_FALSE(connect("tls.test"));
  serverSends("good words");
  // Application data whose authentication cannot hold, in the same read as the good record.
  std::string forged = std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, '\x5a');
  asio::write(peer->next_layer(), asio::buffer(forged));
  auto [got, end] = readToEnd(4096);
  EXPECT_EQ(got, "good words");
  EXPECT_EQ(end.category(), asio::error::get_ssl_category()) << end.message();
  EXPECT_EQ(readToEnd(4096).second, end) << "a failed stream stays failed";
}

// As a WebSocket client ends it: close_notify both ways, then the TCP connection.
TEST_F(BulkTlsStreamTest, TeardownSaysClose_notifyWaitsForThePeersAndEndsTheConnection) {
  ASSERT_FALSE(connect("tls.test"));
  std::optional<error_code> tornDown;
  async_teardown(boost::beast::role_type::client, *stream, [&](error_code ec) { tornDown = ec; });
  std::optional<error_code> serverRead;
  char byte = 0;
  peer->async_read_some(asio::buffer(&byte, 1),
                        [&](error_code ec, std::size_t) { serverRead = ec; });
  test::runUntil(context, [&] { return serverRead.has_value(); });
  EXPECT_EQ(*serverRead, asio::error::eof) << "the server heard close_notify";
  EXPECT_FALSE(tornDown) << "the client waits for the server's close_notify";

  bool serverShut = false;
  peer->async_shutdown([&](error_code) { serverShut = true; });
  test::runUntil(context, [&] { return serverShut; });
  EXPECT_FALSE(tornDown) << "the client waits for the connection's end";
  peer->next_layer().close();
  test::runUntil(context, [&] { return tornDown.has_value(); });
  EXPECT_TRUE(!*tornDown || *tornDown == asio::error::eof) << tornDown->message();
  EXPECT_FALSE(stream->next_layer().socket().is_open());
}

}  // namespace
}  // namespace kiv
