// The test world's live match: the CDN answering HTTP-FLV made by ffmpeg as it is
// sent, over real TLS, and the player frame playing it with mpegts.js in Chromium.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "support/chromium_fixture.hpp"

namespace kiv {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using test::runSync;
using test::runUntil;

constexpr const char* kPlayerOrigin = "https://player.kivplay.test";

// Signal 0 sends nothing and only probes the pid. A zombie still counts as existing, so ESRCH
// means that the process has ended and has also been waited for.
bool reaped(pid_t pid) {
  return ::kill(pid, 0) == -1 && errno == ESRCH;
}

// One FLV tag as far as these tests look at it.
struct FlvTag {
  int type;  // 8 audio, 9 video, 18 script data
  // In milliseconds, so tags one second apart differ by 1000.
  std::uint32_t timestamp;
  unsigned char first;   // audio: format and rate; video: frame type and codec
  unsigned char second;  // AAC or AVC packet type
};

// The FLV header's flags, and every whole tag after it.
std::pair<int, std::vector<FlvTag>> parseFlv(const std::string& bytes) {
  // The first tag starts at 13: a header of 9 bytes, then the 4-byte size field that comes before
  // the first tag. Shorter or foreign input gives -1, which no real flags byte can equal, and no
  // tags.
  if (bytes.size() < 13 || bytes.compare(0, 3, "FLV") != 0) return {-1, {}};
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::vector<FlvTag> tags;
  // A tag whose end has not arrived yet stops the loop and is left out. The tests parse the whole
  // body again as it grows, so such a tag is picked up on a later call.
  for (std::size_t i = 13; i + 11 <= bytes.size();) {
    // The size is 24 bits, high byte first: bytes 0, 1, 44 give 300. The next tag then starts 11 +
    // 300 + 4 = 315 bytes on, past the tag header, the data and the trailing size field.
    std::size_t size = (at(i + 1) << 16) | (at(i + 2) << 8) | at(i + 3);
    if (i + 11 + size + 4 > bytes.size()) break;
    // The top eight bits of the time are stored after the lower 24, hence the order 7, 4, 5, 6.
    // Bytes 00 03 E8 00 from offset 4 give 1000.
    std::uint32_t timestamp = (at(i + 7) << 24) | (at(i + 4) << 16) | (at(i + 5) << 8) | at(i + 6);
    // With data of no or one byte, these offsets would fall into the trailing size field, so a
    // missing byte reads as 0.
    unsigned char first = size > 0 ? at(i + 11) : 0, second = size > 1 ? at(i + 12) : 0;
    // The tag type is in the low five bits; the mask drops the flag bits above them.
    tags.push_back({at(i) & 0x1f, timestamp, first, second});
    i += 11 + size + 4;
  }
  // Byte 4 of the header holds the flags: 4 for audio and 1 for video, so a stream with both gives
  // 5.
  return {at(4), tags};
}

std::vector<std::uint32_t> keyframeTimes(const std::vector<FlvTag>& tags) {
  std::vector<std::uint32_t> times;
  for (const auto& tag : tags) {
    // A keyframe (1) of AVC (7) carrying pictures (packet type 1), not the decoder's setup.
    if (tag.type == 9 && tag.first == 0x17 && tag.second == 1) times.push_back(tag.timestamp);
  }
  return times;
}

// A client of the CDN as a player's fetch is one: TLS to the CDN host, checked against the test CA.
class CdnClient {
 public:
  // The TLS stream is built on the TLS context, so tls_ has to be declared before stream_.
  CdnClient(asio::io_context& context, const std::filesystem::path& caFile)
      : tls_(asio::ssl::context::tls_client), stream_(context, tls_) {
    tls_.load_verify_file(caFile.string());
    stream_.set_verify_mode(asio::ssl::verify_peer);
    stream_.set_verify_callback(asio::ssl::host_name_verification(testworld::kCdnHost));
    // The connection goes to a bare address, so the host name has to be given separately: here for
    // the server, which sees it in the handshake, and in the verify callback for the check of the
    // certificate.
    SSL_set_tlsext_host_name(stream_.native_handle(), testworld::kCdnHost);
  }

  // Sends the request and reads the answer's header.
  asio::awaitable<void> ask(std::string address, http::verb method, std::string target,
                            std::vector<std::pair<std::string, std::string>> fields) {
    // Connects to the address it is given, without resolving a name, so a test can also aim at an
    // address the CDN has left. Socket, buffer and parser serve one exchange; another request
    // takes another client.
    co_await stream_.next_layer().async_connect({asio::ip::make_address(address), 443},
                                                asio::use_awaitable);
    co_await stream_.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    http::request<http::empty_body> request{method, target, 11};
    request.set(http::field::host, testworld::kCdnHost);
    for (auto& [name, value] : fields) request.set(name, value);
    co_await http::async_write(stream_, request, asio::use_awaitable);
    // Returns at the end of the header, because a live body may go on without end. Body bytes that
    // came along with it wait in buffer_, so later reads must use the same buffer and parser.
    co_await http::async_read_header(stream_, buffer_, parser_, asio::use_awaitable);
  }

  // Reads on until the body so far satisfies `enough`, or the body ends.
  asio::awaitable<void> readUntil(std::function<bool(const std::string&)> enough) {
    // The predicate is asked before each read and gets the whole body from its start, not just the
    // new piece. If it already holds, nothing is read.
    while (!parser_.is_done() && !enough(parser_.get().body())) {
      co_await http::async_read_some(stream_, buffer_, parser_, asio::use_awaitable);
    }
  }

  const http::response<http::string_body>& answer() const { return parser_.get(); }
  bool chunked() const { return parser_.chunked(); }
  // Drops the TCP connection without a TLS shutdown, as a viewer who simply goes away would. An
  // error from closing is of no interest here.
  void close() {
    boost::system::error_code ignored;
    stream_.next_layer().close(ignored);
  }

 private:
  asio::ssl::context tls_;
  asio::ssl::stream<tcp::socket> stream_;
  boost::beast::flat_buffer buffer_;
  http::response_parser<http::string_body> parser_;
};

class Cdn : public test::DohFixture {
 protected:
  // Comes back as soon as the answer's header is in; the connection stays open for as long as the
  // returned client is kept and not closed.
  std::unique_ptr<CdnClient> ask(http::verb method, const std::string& target,
                                 std::vector<std::pair<std::string, std::string>> fields = {}) {
    auto client = std::make_unique<CdnClient>(context, world.caFile());
    runSync(context, client->ask(world.cdnAddress(), method, target, std::move(fields)));
    return client;
  }

  // Reads until the stream has shown two keyframes.
  void readTwoKeyframes(CdnClient& client) {
    // Two keyframes are the least that shows the distance between them. Audio and metadata that
    // came earlier are in the body by then as well.
    runSync(context, client.readUntil([](const std::string& body) {
      return keyframeTimes(parseFlv(body).second).size() >= 2;
    }));
  }
};

TEST_F(Cdn, TheStreamHostIsKnownOnlyThroughDoh) {
  auto record = runSync(context, client->resolve(testworld::kCdnHost, false));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->ips, std::vector<std::string>{world.cdnAddress()});
  EXPECT_EQ(record->ttl, 300);
  EXPECT_NE(world.cdnAddress(), world.siteAddress());
  std::stringstream settings;
  // Reads the settings file as plain text, so the name would be found under whatever key it stood.
  settings << std::ifstream(world.settingsFile()).rdbuf();
  EXPECT_EQ(settings.str().find("kivcdn"), std::string::npos) << "not a companion host";
}

TEST_F(Cdn, AnswersStreamsPreflightsAndEverythingElseReadablyByAnyPage) {
  struct Case {
    const char* label;
    http::verb method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> fields;
    unsigned status;
    std::string allowOrigin;
    std::string stream;  // the name served, empty when the answer is no stream
  };
  const Case cases[] = {
      {"a stream asked by the player",
       http::verb::get,
       "/live/456.flv",
       {{"Origin", kPlayerOrigin}},
       200,
       kPlayerOrigin,
       "456"},
      {"a stream asked without an Origin",
       http::verb::get,
       "/live/m-1_b.flv?t=9",
       {},
       200,
       "*",
       "m-1_b"},
      {"a preflight",
       http::verb::options,
       "/live/456.flv",
       {{"Origin", kPlayerOrigin},
        {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Headers", "range"}},
       204,
       kPlayerOrigin,
       ""},
      {"no stream name", http::verb::get, "/live/a.b.flv", {}, 404, "*", ""},
      {"another path",
       http::verb::get,
       "/index.html",
       {{"Origin", kPlayerOrigin}},
       404,
       kPlayerOrigin,
       ""},
      {"a stream posted to", http::verb::post, "/live/456.flv", {}, 404, "*", ""},
  };
  // Streams started so far over all cases. A refused request must leave the CDN's count at this
  // number, and a served one must raise it by exactly one.
  std::size_t served = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // This is the CDN client of this case; it hides the fixture's DoH client of the same name.
    auto client = ask(c.method, c.target, c.fields);
    const auto& answer = client->answer();
    EXPECT_EQ(answer.result_int(), c.status);
    EXPECT_EQ(answer[http::field::access_control_allow_origin], c.allowOrigin);
    if (c.method == http::verb::options) {
      EXPECT_EQ(answer[http::field::access_control_allow_methods], "GET, OPTIONS");
      EXPECT_EQ(answer[http::field::access_control_allow_headers], "range");
    }
    if (c.stream.empty()) {
      EXPECT_EQ(world.cdn().streams().size(), served);
      continue;
    }
    EXPECT_EQ(answer[http::field::content_type], "video/x-flv");
    EXPECT_EQ(answer[http::field::cache_control], "no-cache");
    EXPECT_TRUE(client->chunked());
    // The answer's header is there before any FLV data need be, so the body has to be read before
    // it is parsed. The reference taken above points into the client's parser and sees the body
    // grow.
    readTwoKeyframes(*client);
    auto [flags, tags] = parseFlv(answer.body());
    EXPECT_EQ(flags, 0x05) << "audio and video";
    ASSERT_FALSE(tags.empty());
    EXPECT_EQ(tags[0].type, 18) << "the metadata first";
    auto keyframes = keyframeTimes(tags);
    EXPECT_EQ(keyframes[1] - keyframes[0], 1000u) << "a keyframe every second";
    // The high four bits of an audio tag's first byte name the format, and 10 is AAC. Packet type
    // 1 is sound, where 0 would be the decoder's setup.
    EXPECT_TRUE(std::any_of(tags.begin(), tags.end(), [](const FlvTag& tag) {
      return tag.type == 8 && (tag.first >> 4) == 10 && tag.second == 1;  // AAC frames
    }));

    auto streams = world.cdn().streams();
    // Raises the expected count within the check, and stops the test before back() could be called
    // on an empty list.
    ASSERT_EQ(streams.size(), ++served);
    const auto& stream = streams.back();
    EXPECT_EQ(stream.name, c.stream);
    EXPECT_EQ(stream.localAddress, world.cdnAddress());
    EXPECT_EQ(stream.serverName, testworld::kCdnHost);
    // The stream cases either carry the player's Origin as their one field or have no fields, so
    // an empty list stands for no Origin.
    EXPECT_EQ(stream.origin, c.fields.empty() ? "" : kPlayerOrigin);
    EXPECT_TRUE(stream.open);
    EXPECT_FALSE(reaped(stream.encoder));

    // The viewer goes: its encoder ends and is reaped.
    client->close();
    // The CDN notices the closed connection some time later, so the test waits for it. The list
    // taken above is a copy: its pid still serves, but whether the stream is open must be asked
    // anew.
    runUntil(context, [&] { return world.cdn().openStreams() == 0; });
    EXPECT_FALSE(world.cdn().streams().back().open);
    EXPECT_TRUE(reaped(stream.encoder));
  }
}

TEST_F(Cdn, MovingTheCdnEndsItsStreamsAndTheDohAnswerFollows) {
  auto watching = ask(http::verb::get, "/live/456.flv");
  readTwoKeyframes(*watching);
  // Taken before the move, because the CDN's list of streams is empty afterwards.
  auto encoder = world.cdn().streams().at(0).encoder;
  auto oldAddress = world.cdnAddress();

  world.moveCdn();
  // The loop does not run between the move and this check, so the move itself must have waited for
  // the encoder to end.
  EXPECT_TRUE(reaped(encoder)) << "ended before the move returns";
  ASSERT_NE(world.cdnAddress(), oldAddress);
  auto record = runSync(context, client->resolve(testworld::kCdnHost, false));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->ips, std::vector<std::string>{world.cdnAddress()});
  EXPECT_TRUE(world.cdn().streams().empty());

  auto next = ask(http::verb::get, "/live/456.flv");
  EXPECT_EQ(next->answer().result_int(), 200u);
  ASSERT_EQ(world.cdn().streams().size(), 1u);
  EXPECT_EQ(world.cdn().streams()[0].localAddress, world.cdnAddress());

  // A client with the old address must fail somewhere in connecting, handshaking or asking;
  // runSync throws the coroutine's error again here.
  CdnClient stale(context, world.caFile());
  EXPECT_THROW(runSync(context, stale.ask(oldAddress, http::verb::get, "/live/456.flv", {})),
               boost::system::system_error);
}

class PlayerFrame : public test::ChromiumFixture {
 protected:
  std::shared_ptr<ChromiumWebView> openFrame() {
    auto webView =
        start({resolverRules() + ",MAP " + testworld::kCdnHost + " " + world.cdnAddress()});
    load(*webView, std::string(kPlayerOrigin) + "/player/frame.html");
    return webView;
  }

  // Reads the page's object afresh on each call, so successive values show progress and two calls
  // may see different moments.
  Json stats(WebView& webView) { return eval(webView, "window.playerStats"); }
  double played(WebView& webView) { return stats(webView)["played"].get<double>(); }

  int linesWith(const std::string& part) const {
    int count = 0;
    for (const auto& line : console) count += line.find(part) != std::string::npos;
    return count;
  }
};

// As the site's player gets it: the first entry inactive, the second active with its status as
// text.
const char* kMatch = R"({"action":"sendMatchData","data":{"matchinfo":{"id":456,"live_urls":[)"
                     R"({"status":0,"url":"https://pull-flv.kivcdn.test/live/456-old.flv"},)"
                     R"({"status":"1","url":"https://pull-flv.kivcdn.test/live/456.flv"}]}}})";

TEST_F(PlayerFrame, PlaysTheMatchItIsSentAndComesBackWhenTheStreamBreaks) {
  auto webView = openFrame();
  // Inside the script the match is an object literal, which JSON.stringify turns into the text
  // form of the message. The closing true gives the script a plain value as its result.
  eval(*webView, std::string("window.postMessage(JSON.stringify(") + kMatch + "), '*'); true");
  // The condition runs the loop itself to evaluate the script. That works because runUntil asks it
  // between its own turns of the loop, not from within a handler.
  runUntil(context, [&] { return played(*webView) >= 3; });
  auto now = stats(*webView);
  EXPECT_EQ(now["url"], "https://pull-flv.kivcdn.test/live/456.flv");
  EXPECT_EQ(now["errors"], Json::array());
  EXPECT_EQ(now["reconnects"], 0);
  EXPECT_TRUE(now["firstFrameMs"].is_number());
  EXPECT_GT(now["decoded"].get<int>(), 0);
  // Multiplying avoids a division: with 100 frames decoded, up to 5 dropped ones pass. The check
  // above makes sure that the decoded count is not zero.
  EXPECT_LE(now["dropped"].get<int>() * 20, now["decoded"].get<int>()) << "under 5% dropped";
  EXPECT_TRUE(consoleHas("player first frame "));
  auto streams = world.cdn().streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].name, "456");
  EXPECT_EQ(streams[0].origin, kPlayerOrigin);
  EXPECT_EQ(streams[0].serverName, testworld::kCdnHost);

  // The same match again, as an object this time, leaves the player alone.
  eval(*webView, std::string("window.postMessage(") + kMatch + ", '*'); true");
  // Waits until the page has logged the second message. Without this, the stream count could be
  // checked before the message arrived and would prove nothing.
  runUntil(context, [&] { return linesWith("player got {\"action\":\"sendMatchData\"") == 2; });
  EXPECT_EQ(world.cdn().streams().size(), 1u);

  // The CDN restarts under the player: it reconnects and plays on.
  double before = played(*webView);
  // The CDN comes back at the same address, because the running browser's resolver rules were
  // fixed when it started.
  world.moveCdn(world.cdnAddress());
  // Playing has to get two seconds past the point noted before the restart, so what was already
  // played cannot satisfy the wait.
  runUntil(context, [&] { return played(*webView) >= before + 2; });
  EXPECT_GE(stats(*webView)["reconnects"].get<int>(), 1);
  ASSERT_FALSE(world.cdn().streams().empty());
  EXPECT_TRUE(world.cdn().streams().back().open);

  // Leaving the page ends the stream and its encoder.
  auto encoder = world.cdn().streams().back().encoder;
  load(*webView, "about:blank");
  runUntil(context, [&] { return world.cdn().openStreams() == 0; });
  EXPECT_TRUE(reaped(encoder));
}

}  // namespace
}  // namespace kiv
