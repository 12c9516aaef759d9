#include "platform/cdp/cdp_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "base/kiv_log.hpp"

namespace kiv {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
// Errors come back as values beside the byte count, so the loops can end through markClosed()
// instead of by an exception.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// A string member of a message; empty when absent or of another kind, since a
// malformed message must not end the reader.
std::string stringMember(const Json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Ends when the answer is in or has failed, and never throws: `||` takes a side
// that throws for one still running, so a closed pipe would sit out the deadline.
asio::awaitable<void> settled(std::shared_ptr<CdpConnection::PendingAnswer> answer) {
  try {
    // The failure stays in the answer; finish() waits on it a second time to rethrow it.
    co_await answer->wait();
  } catch (const CdpError&) {
  }
}

}  // namespace

std::shared_ptr<CdpConnection> CdpConnection::open(asio::any_io_executor executor, int writeFd,
                                                   int readFd) {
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

int CdpConnection::send(const std::string& method, const Json& params,
                        const std::string& sessionId) {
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
    // asio::buffer only points at the text, so the coroutine keeps it alive until the write is
    // done.
    std::string message = std::move(outbox_.front());
    outbox_.pop_front();
    auto [ec, n] = co_await asio::async_write(writer_, asio::buffer(message), kAsTuple);
    if (ec) {
      markClosed();
      break;
    }
  }
  // Nothing suspends between the last look at outbox_ and this line, so a message cannot be queued
  // unnoticed.
  writing_ = false;
}

asio::awaitable<Json> CdpConnection::call(std::string method, Json params, std::string sessionId,
                                          Clock::duration limit) {
  co_return co_await finish(begin(std::move(method), std::move(params), std::move(sessionId)),
                            limit);
}

CdpConnection::Call CdpConnection::begin(std::string method, Json params, std::string sessionId) {
  auto answer = std::make_shared<PendingAnswer>(executor_);
  if (!open_) {
    // A closed connection gives a call that has already failed, so the error surfaces in finish()
    // like the others.
    answer->fail(std::make_exception_ptr(CdpError(method + ": browser connection closed")));
    return {0, std::move(method), std::move(answer)};
  }
  int id = send(method, params, sessionId);
  pending_[id] = answer;
  return {id, std::move(method), std::move(answer)};
}

asio::awaitable<Json> CdpConnection::finish(Call call, Clock::duration limit) {
  auto self = shared_from_this();
  Timer deadline(executor_, limit);
  // Index 0 means the answer settled first, 1 that the deadline did; the loser is cancelled.
  auto outcome = co_await (settled(call.answer) || deadline.async_wait(asio::use_awaitable));
  // After a time-out this makes dispatch() ignore a late answer; after an answer the entry is
  // already gone.
  pending_.erase(call.id);
  if (outcome.index() == 1) throw CdpError(call.method + ": no answer in time");
  const Json message = co_await call.answer->wait();
  // An error {"message":"No target"} for Page.navigate throws "Page.navigate: No target"; one
  // without a text throws "Page.navigate: error".
  if (auto error = message.find("error"); error != message.end()) {
    auto text = error->is_object() ? stringMember(*error, "message") : std::string();
    throw CdpError(call.method + ": " + (text.empty() ? "error" : text));
  }
  co_return message.value("result", Json::object());
}

void CdpConnection::post(std::string method, Json params, std::string sessionId) {
  if (open_) send(method, params, sessionId);
}

int CdpConnection::on(const std::string& method, EventHandler handler) {
  // Handlers of one method run in the order they were added.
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
    auto [ec, length] =
        co_await asio::async_read_until(reader_, asio::dynamic_buffer(buffer), '\0', kAsTuple);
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
    // Answers nobody awaits yet stay with their call, not here.
    const auto& id = (*message)["id"];
    // Answers to post() and to timed-out calls find no entry and are dropped.
    auto it = id.is_number_integer() ? pending_.find(id.get<int>()) : pending_.end();
    if (it != pending_.end()) {
      it->second->set(*message);
      pending_.erase(it);
    }
    return;
  }
  auto method = stringMember(*message, "method");
  auto sessionId = stringMember(*message, "sessionId");
  auto given = message->find("params");
  const Json params = given != message->end() && given->is_object() ? *given : Json::object();
  // Handlers may add or remove handlers while we walk, so walk a copy.
  std::vector<EventHandler> matching;
  // Because of the copy, a handler removed by an earlier one still gets this event.
  auto [first, last] = handlers_.equal_range(method);
  for (auto it = first; it != last; ++it) matching.push_back(it->second.second);
  // One event Chromium words unexpectedly must not end the reading of all the others.
  for (auto& handler : matching) {
    try {
      handler(params, sessionId);
    } catch (const std::exception& e) {
      kivLogKey("[kiv-webview] event " + method + " not handled: " + e.what());
    }
  }
}

void CdpConnection::markClosed() {
  // Both loops and close() end up here; only the first gets past, so the closed handler runs once.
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
  // Called directly, so waiting calls fail before close() returns and not only when the read loop
  // notices.
  markClosed();
}

}  // namespace kiv
