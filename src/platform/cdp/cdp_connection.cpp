#include "platform/cdp/cdp_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

namespace kiv {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

std::shared_ptr<CdpConnection> CdpConnection::open(asio::any_io_executor executor, int writeFd, int readFd) {
  auto connection = std::shared_ptr<CdpConnection>(new CdpConnection(executor, writeFd, readFd));
  asio::co_spawn(executor, connection->readLoop(), asio::detached);
  return connection;
}

CdpConnection::CdpConnection(asio::any_io_executor executor, int writeFd, int readFd)
    : executor_(executor), writer_(executor, writeFd), reader_(executor, readFd) {}

CdpConnection::~CdpConnection() {
  boost::system::error_code ignored;
  writer_.close(ignored);
  reader_.close(ignored);
}

int CdpConnection::send(const std::string& method, const Json& params, const std::string& sessionId) {
  int id = ++lastId_;
  Json message{{"id", id}, {"method", method}, {"params", params}};
  if (!sessionId.empty()) message["sessionId"] = sessionId;
  outbox_.push_back(toJsonText(message));
  outbox_.back().push_back('\0');
  if (!writing_ && open_) {
    writing_ = true;
    asio::co_spawn(executor_, writeLoop(), asio::detached);
  }
  return id;
}

asio::awaitable<void> CdpConnection::writeLoop() {
  auto self = shared_from_this();
  while (!outbox_.empty() && open_) {
    std::string message = std::move(outbox_.front());
    outbox_.pop_front();
    auto [ec, n] = co_await asio::async_write(writer_, asio::buffer(message), kAsTuple);
    if (ec) {
      markClosed();
      break;
    }
  }
  writing_ = false;
}

asio::awaitable<Json> CdpConnection::call(std::string method, Json params, std::string sessionId,
                                          Clock::duration limit) {
  auto self = shared_from_this();
  if (!open_) throw CdpError(method + ": browser connection closed");
  auto answer = std::make_shared<PendingAnswer>(executor_);
  int id = send(method, params, sessionId);
  pending_[id] = answer;
  Timer deadline(executor_, limit);
  auto outcome = co_await (answer->wait() || deadline.async_wait(asio::use_awaitable));
  pending_.erase(id);
  if (outcome.index() == 1) throw CdpError(method + ": no answer in time");
  const Json& message = std::get<0>(outcome);
  if (message.contains("error")) {
    throw CdpError(method + ": " + message["error"].value("message", std::string("error")));
  }
  co_return message.value("result", Json::object());
}

void CdpConnection::post(std::string method, Json params, std::string sessionId) {
  if (open_) send(method, params, sessionId);
}

int CdpConnection::on(const std::string& method, EventHandler handler) {
  handlers_.emplace(method, std::pair{++lastHandlerId_, std::move(handler)});
  return lastHandlerId_;
}

void CdpConnection::off(int id) {
  std::erase_if(handlers_, [id](const auto& entry) { return entry.second.first == id; });
}

asio::awaitable<void> CdpConnection::readLoop() {
  auto self = shared_from_this();
  std::string buffer;
  for (;;) {
    auto [ec, length] = co_await asio::async_read_until(reader_, asio::dynamic_buffer(buffer), '\0', kAsTuple);
    if (ec) break;
    std::string message = buffer.substr(0, length - 1);
    buffer.erase(0, length);
    dispatch(message);
  }
  markClosed();
}

void CdpConnection::dispatch(const std::string& text) {
  auto message = parseJson(text);
  if (!message || !message->is_object()) return;
  if (message->contains("id")) {
    auto it = pending_.find(message->value("id", 0));
    if (it != pending_.end()) it->second->set(*message);
    return;
  }
  auto method = message->value("method", std::string());
  auto sessionId = message->value("sessionId", std::string());
  const Json params = message->value("params", Json::object());
  // Handlers may add or remove handlers while we walk, so walk a copy.
  std::vector<EventHandler> matching;
  auto [first, last] = handlers_.equal_range(method);
  for (auto it = first; it != last; ++it) matching.push_back(it->second.second);
  for (auto& handler : matching) handler(params, sessionId);
}

void CdpConnection::markClosed() {
  if (!open_) return;
  open_ = false;
  for (auto& [id, answer] : pending_) {
    answer->fail(std::make_exception_ptr(CdpError("browser connection closed")));
  }
  if (closedHandler_) closedHandler_();
}

void CdpConnection::close() {
  boost::system::error_code ignored;
  writer_.close(ignored);
  reader_.close(ignored);
  markClosed();
}

}  // namespace kiv
