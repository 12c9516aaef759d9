#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/shared_result.hpp"

namespace kiv {

// A protocol call that failed: an error answer, a time-out, or a closed pipe.
struct CdpError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The DevTools protocol over Chromium's pipe: NUL-terminated JSON messages,
// calls matched to answers by id, events handed out by method, flattened
// sessions named by their session id ("" is the browser's own).
class CdpConnection : public std::enable_shared_from_this<CdpConnection> {
 public:
  static constexpr auto kCallLimit = std::chrono::seconds(30);
  using EventHandler = std::function<void(const Json& params, const std::string& sessionId)>;

  // Takes over the two descriptors: one we write to, one we read from.
  static std::shared_ptr<CdpConnection> open(boost::asio::any_io_executor executor, int writeFd,
                                             int readFd);
  ~CdpConnection();

  using PendingAnswer = SharedResult<Json>;
  // A call on its way: sent, its answer still to come.
  struct Call {
    int id = 0;
    std::string method;
    std::shared_ptr<PendingAnswer> answer;
  };

  boost::asio::awaitable<Json> call(std::string method, Json params = Json::object(),
                                    std::string sessionId = "", Clock::duration limit = kCallLimit);
  // Sends at once; calls on one session are carried out in the order sent, so
  // a run of calls can go out together and their answers be awaited after.
  Call begin(std::string method, Json params = Json::object(), std::string sessionId = "");
  // The call's result, or a CdpError for an error answer, a time-out or a closed pipe.
  boost::asio::awaitable<Json> finish(Call call, Clock::duration limit = kCallLimit);
  // Sends without waiting for the answer; failures are dropped.
  void post(std::string method, Json params = Json::object(), std::string sessionId = "");

  int on(const std::string& method, EventHandler handler);
  void off(int id);
  void onClosed(std::function<void()> handler) { closedHandler_ = std::move(handler); }
  bool isOpen() const { return open_; }
  void close();

 private:
  CdpConnection(boost::asio::any_io_executor executor, int writeFd, int readFd);
  int send(const std::string& method, const Json& params, const std::string& sessionId);
  boost::asio::awaitable<void> readLoop();
  boost::asio::awaitable<void> writeLoop();
  void dispatch(const std::string& message);
  void markClosed();

  boost::asio::any_io_executor executor_;
  boost::asio::posix::stream_descriptor writer_;
  boost::asio::posix::stream_descriptor reader_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
  bool open_ = true;
  int lastId_ = 0;
  int lastHandlerId_ = 0;
  std::map<int, std::shared_ptr<PendingAnswer>> pending_;
  std::multimap<std::string, std::pair<int, EventHandler>> handlers_;
  std::function<void()> closedHandler_;
};

}  // namespace kiv
