/*
 * Runs one WebSocket session over a TLS connection whose upgrade request has already been read.
 * The path decides between a 404, an echo session and a session that closes after its first
 * message. For the latter two, the sub-protocol is settled and noted on the server before the
 * handshake is answered, and then one read loop serves the client until it ends. How an echo
 * session ended is noted last.
 */
#include "site_websocket.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace kiv::testworld {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
// Completions come back as tuples holding the error code instead of throwing, so a client that
// leaves is an ordinary value to test.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

namespace {

using SiteSocket = websocket::stream<TlsSocket&>;

// Beast reports a finished close handshake as error::closed, and only then does reason() hold the
// peer's code. A close frame without a code yields "ended code=none", one with 1000 yields "ended
// code=1000".
std::string endingOf(SiteSocket& socket, const boost::system::error_code& ec) {
  if (ec != websocket::error::closed) return "failed: " + ec.message();
  auto code = socket.reason().code;
  return "ended code=" +
         (code == websocket::close_code::none ? std::string("none") : std::to_string(code));
}

// Reads until the client ends the session; `closeAfterFirst` answers the first
// message by closing instead of echoing it.
asio::awaitable<boost::system::error_code> converse(SiteSocket& socket, bool closeAfterFirst) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [readError, size] = co_await socket.async_read(buffer, kAsTuple);
    if (readError) co_return readError;
    if (closeAfterFirst) {
      // Codes from 4000 to 4999 are for private use and have no enumerator, hence the cast.
      websocket::close_reason bye(static_cast<websocket::close_code>(kClosingSocketCode), "bye");
      co_await socket.async_close(bye, kAsTuple);
      co_return websocket::error::closed;
    }
    // The outgoing frame type is a setting of the stream, so it has to be copied from each message
    // before the echo.
    socket.binary(socket.got_binary());
    auto [writeError, written] = co_await socket.async_write(buffer.data(), kAsTuple);
    if (writeError) co_return writeError;
    // async_read appends to the buffer; without this the next echo would repeat the earlier
    // messages.
    buffer.consume(buffer.size());
  }
}

// The sub-protocols of the handshake in the client's order, from every
// Sec-WebSocket-Protocol field, as a comma-separated list each.
std::vector<std::string> offeredSubprotocols(const ServerRequest& request) {
  std::vector<std::string> offered;
  auto [field, last] = request.equal_range(http::field::sec_websocket_protocol);
  for (; field != last; ++field) {
    std::string_view list = field->value();
    // For "a, b" the passes start at 0 and 2, and the third start, 5, ends the loop. An empty list
    // or a trailing comma gives an empty token, which is dropped.
    for (std::size_t start = 0; start <= list.size();) {
      auto comma = std::min(list.find(',', start), list.size());
      auto token = trim(list.substr(start, comma - start));
      if (!token.empty()) offered.push_back(token);
      start = comma + 1;
    }
  }
  return offered;
}

// The outer loop walks the site's list, so its order wins: an offer of v10.stomp, v11.stomp yields
// v11.stomp. An empty result means no match.
std::string chooseSubprotocol(const std::vector<std::string>& offered) {
  for (std::string spoken : kSiteSubprotocols) {
    if (std::find(offered.begin(), offered.end(), spoken) != offered.end()) return spoken;
  }
  return "";
}

std::string listOrNothing(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
  return text.empty() ? "nothing" : text;
}

asio::awaitable<void> refuse(TlsSocket& stream, const ServerRequest& request) {
  auto response = textResponse(request, http::status::not_found, "text/plain", "no socket here");
  response.keep_alive(false);
  co_await http::async_write(stream, response, kAsTuple);
}

}  // namespace

asio::awaitable<void> answerSiteWebSocket(HttpsServer& server, TlsSocket& stream,
                                          const ServerRequest& request, const SeenRequest& seen) {
  // Without a query find gives npos, and substr then keeps the whole target.
  std::string path = seen.target.substr(0, seen.target.find('?'));
  bool closeAfterFirst = path == kClosingSocketPath;
  if (path != kEchoSocketPath && !closeAfterFirst) {
    co_await refuse(stream, request);
    co_return;
  }
  // The socket only refers to the stream, which must outlive this coroutine.
  SiteSocket socket(stream);
  socket.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  auto offered = offeredSubprotocols(request);
  auto chosen = chooseSubprotocol(offered);
  // async_accept runs the decorator while building its answer, so it must be installed first.
  // Without a match the header is left out.
  socket.set_option(websocket::stream_base::decorator([chosen](websocket::response_type& answer) {
    if (!chosen.empty()) answer.set(http::field::sec_websocket_protocol, chosen);
  }));
  // Noted before the answer goes out, so that a client which has seen it finds the note.
  server.note("ws " + seen.target + " offered " + listOrNothing(offered) + "; chose " +
              (chosen.empty() ? "nothing" : chosen));
  // Passing the request makes Beast answer it rather than read another from the stream.
  auto [acceptError] = co_await socket.async_accept(request, kAsTuple);
  if (acceptError) co_return;
  auto ec = co_await converse(socket, closeAfterFirst);
  if (!closeAfterFirst) server.note("ws " + seen.target + " " + endingOf(socket, ec));
}

}  // namespace kiv::testworld
