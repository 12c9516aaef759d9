#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/transfer_whole.hpp"
#include "platform/http/websocket_frames.hpp"

namespace kiv {

// One side of a relay that can be told to send what it has gathered. A side
// is busy while the relay is taking in what a read of it brought: writes it
// causes on its partner wait in memory until its input runs dry.
class RelaySide {
 public:
  using Completion =
      boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  virtual ~RelaySide() = default;
  virtual void sendGathered() = 0;
  // This side waits for input, or is read no more: what either side gathered goes out.
  virtual void idle() = 0;
  // Whole frames the partner passes on as they came, to go out with what this side
  // gathers. `resume` is called once more may follow: at once, or when a full batch
  // has gone out. A run of a batch or more with nothing before it goes out from where
  // it is, so the partner holds it until `resume`.
  virtual void passOn(boost::asio::const_buffer frames, Completion resume) = 0;
  // This side is closing: nothing passed on to it goes out any more, as a WebSocket
  // sends nothing after its close frame.
  void stopTaking() { taking_ = false; }
  bool busy() const { return busy_; }

 protected:
  bool busy_ = false;
  bool taking_ = true;
  // How deep completions made inside the call are nested on this thread, over every stream.
  static inline thread_local int nestedCompletions_ = 0;
};

// The stream under one WebSocket of a relay. Many small messages cost one system
// call each way instead of one each: reads are taken from a buffer that large
// reads fill, and writes gather in memory while the partner side still has input
// at hand, going out together as soon as its next read has to wait for the
// network (or sooner, once a batch is large). A write taking the gathered bytes
// past that size completes only when they have gone out, so a slow reader still
// holds the relay back. A failed send fails every write after it.
// Once passing frames, a side hands its data frames to the partner as a run of
// bytes, so a message costs neither a parse, nor unmasking and masking again, nor
// a copy of its own.
template <class Next>
class RelayStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;
  // Reads are taken from at most this much read ahead; a larger read goes straight to the stream.
  static constexpr std::size_t kReadAhead = 16 * 1024;
  // Gathered writes go out once they reach this much.
  static constexpr std::size_t kBatchBytes = 64 * 1024;
  static constexpr int kNestedCompletions = 8;

  template <class... Args>
  explicit RelayStream(Args&&... args)
      : state_(std::make_shared<State>(std::forward<Args>(args)...)) {}
  RelayStream(RelayStream&&) = default;
  RelayStream& operator=(RelayStream&&) = delete;
  // What is still under way ends here: its handlers hold the state, not this object.
  ~RelayStream() {
    if (!state_) return;
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(state_->next).socket().close(ignored);
  }

  executor_type get_executor() { return state_->next.get_executor(); }
  Next& next_layer() { return state_->next; }
  const Next& next_layer() const { return state_->next; }

  // Sends what a partner side gathers in this one's name as soon as this one waits for input.
  void pairWith(std::shared_ptr<RelaySide> partner) { state_->partner = std::move(partner); }
  std::shared_ptr<RelaySide> side() const { return state_; }
  // Reads stop at the end of an HTTP head until it has been read: a WebSocket's
  // handshake then takes no frame that came right behind the answer.
  void readHeadOnly() { state_->headOnly = true; }
  // From now on the frames that pass go to the partner as they came; the WebSocket
  // above reads only the rest.
  void passFrames(FramePassing passing) { state_->passing = passing; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<State> state, const Buffers& into) {
          state->read(into, std::move(handler));
        },
        token, state_, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<State> state, const Buffers& from) {
          state->write(from, std::move(handler));
        },
        token, state_, buffers);
  }

  // Sends what is gathered, then calls `handler` with the outcome.
  template <class Handler>
  void sendAllThen(Handler handler) {
    state_->sendAllThen(std::move(handler));
  }

 private:
  using Completion = RelaySide::Completion;

  struct Waiter {
    Completion handler;
    std::size_t bytes;
  };

  struct State : RelaySide, std::enable_shared_from_this<State> {
    template <class... Args>
    explicit State(Args&&... args) : next(std::forward<Args>(args)...) {}

    template <class Buffers, class Handler>
    void read(const Buffers& into, Handler handler) {
      if (passing && boost::asio::buffer_size(into) > 0) {
        upstairs.into = boost::beast::buffers_front(into);
        // Swapped in: moving into a handler that exists recurses without end in this Asio.
        Completion(std::move(handler)).swap(upstairs.handler);
        return passStep();
      }
      if (input.size() > 0 || boost::asio::buffer_size(into) == 0) {
        auto taken = serve(into);
        if (taken > 0) busy_ = true;
        complete(std::move(handler), {}, taken);
        return;
      }
      auto started = networkReads;
      if (boost::asio::buffer_size(into) >= kReadAhead && !headOnly) {
        next.async_read_some(into, [self = this->shared_from_this(), handler = std::move(handler)](
                                       boost::system::error_code ec, std::size_t bytes) mutable {
          ++self->networkReads;
          self->busy_ = !ec;
          std::move(handler)(ec, bytes);
        });
      } else {
        next.async_read_some(input.prepare(kReadAhead),
                             [self = this->shared_from_this(), into, handler = std::move(handler)](
                                 boost::system::error_code ec, std::size_t bytes) mutable {
                               ++self->networkReads;
                               self->input.commit(bytes);
                               auto taken = self->serve(into);
                               self->busy_ = taken > 0;
                               std::move(handler)(taken > 0 ? boost::system::error_code() : ec,
                                                  taken);
                             });
      }
      noticeWaiting(started);
    }

    // Copies what is read ahead into `into`, up to the end of an HTTP head while one is awaited.
    template <class Buffers>
    std::size_t serve(const Buffers& into) {
      auto available = std::min(input.size(), boost::asio::buffer_size(into));
      if (headOnly) available = headEnd(available);
      auto taken = boost::asio::buffer_copy(into, boost::asio::buffer(input.data(), available));
      input.consume(taken);
      return taken;
    }

    // How many of the first `available` bytes belong to the head: all of them, or up
    // to its blank line, which ends the wait for it.
    std::size_t headEnd(std::size_t available) {
      static constexpr char kEnd[] = "\r\n\r\n";
      auto bytes = static_cast<const char*>(input.data().data());
      for (std::size_t i = 0; i < available; ++i) {
        headMatched = bytes[i] == kEnd[headMatched] ? headMatched + 1 : bytes[i] == '\r' ? 1 : 0;
        if (headMatched == 4) {
          headOnly = false;
          return i + 1;
        }
      }
      return available;
    }

    // Passes data frames on until the WebSocket above has something to read: the
    // bytes of a control frame, or a failure.
    void passStep() {
      for (;;) {
        if (owedUpstairs > 0) return input.size() > 0 ? serveUpstairs() : readNetwork(1);
        auto run = readFrameRun(
            {static_cast<const unsigned char*>(input.data().data()), input.size()}, *passing);
        if (run.passing > 0) return passRun(run.passing);
        if (!run.stop) return readNetwork(run.missing);
        owedUpstairs = run.stop->frameBytes();
        // A close frame, or one the WebSocket will fail: this side is closing.
        if (run.stop->opcode != WebSocketFrameHead::ping &&
            run.stop->opcode != WebSocketFrameHead::pong)
          stopTaking();
      }
    }

    void passRun(std::size_t bytes) {
      auto partner = this->partner.lock();
      if (!partner) {
        input.consume(bytes);
        return passStep();
      }
      busy_ = true;
      partner->passOn(
          boost::asio::buffer(input.data(), bytes),
          [self = this->shared_from_this(), bytes](boost::system::error_code, std::size_t) {
            self->input.consume(bytes);
            self->passStep();
          });
    }

    void serveUpstairs() {
      auto into = upstairs.into;
      auto size = std::min<std::uint64_t>({owedUpstairs, input.size(), into.size()});
      auto taken = boost::asio::buffer_copy(into, boost::asio::buffer(input.data(), size));
      input.consume(taken);
      owedUpstairs -= taken;
      busy_ = true;
      complete(std::move(upstairs.handler), {}, taken);
    }

    // Reads at least enough for the frame at hand, which may be large, into the read ahead.
    void readNetwork(std::uint64_t missing) {
      auto started = networkReads;
      // A burst of large frames is over: a quiet tunnel keeps no large read ahead.
      if (input.size() == 0 && input.capacity() > kBatchBytes * 4) input.shrink_to_fit();
      auto room = std::max<std::uint64_t>(kReadAhead, std::min(missing, passing->largestFrame));
      // The WebSocket's read waits in this handler, owned like any pending operation: a
      // context torn down with the read pending destroys it there, with the coroutine it resumes.
      auto onRead = [self = this->shared_from_this(), waiting = std::move(upstairs.handler)](
                        boost::system::error_code ec, std::size_t bytes) mutable {
        waiting.swap(self->upstairs.handler);
        ++self->networkReads;
        self->input.commit(bytes);
        if (!ec) return self->passStep();
        self->busy_ = false;
        self->complete(std::move(self->upstairs.handler), ec, 0);
      };
      next.async_read_some(input.prepare(room), std::move(onRead));
      noticeWaiting(started);
    }

    // A read that did not complete within a turn of the loop waits for the
    // network: what either side gathered goes out now. A completion that needs no
    // waiting comes within that turn; sending early would only cost a batch.
    void noticeWaiting(std::uint64_t started) {
      boost::asio::post(next.get_executor(), [self = this->shared_from_this(), started] {
        if (self->networkReads == started) self->idle();
      });
    }

    void idle() override {
      busy_ = false;
      sendGathered();
      if (auto partner = this->partner.lock()) partner->sendGathered();
    }

    template <class Buffers, class Handler>
    void write(const Buffers& from, Handler handler) {
      if (failure) return complete(std::move(handler), failure, 0);
      auto bytes = boost::asio::buffer_size(from);
      if (bytes >= kReadAhead && gathered.empty() && !sending)
        return sendAtOnce(from, std::move(handler));
      for (auto piece : boost::beast::buffers_range_ref(from)) gather(piece);
      if (gathered.size() >= kBatchBytes) {
        waiters.push_back({Completion(std::move(handler)), bytes});
        sendGathered();
        return;
      }
      complete(std::move(handler), {}, bytes);
      auto partner = this->partner.lock();
      if (!partner || !partner->busy()) sendGathered();
    }

    // A large write with nothing before it goes out from the writer's own buffers, uncopied.
    template <class Buffers, class Handler>
    void sendAtOnce(const Buffers& from, Handler handler) {
      sending = true;
      boost::asio::async_write(next, from, TransferWhole(),
                               [self = this->shared_from_this(), handler = std::move(handler)](
                                   boost::system::error_code ec, std::size_t bytes) mutable {
                                 self->sent(ec, {});
                                 std::move(handler)(ec, bytes);
                               });
    }

    void passOn(boost::asio::const_buffer frames, Completion resume) override {
      if (!taking_ || failure) return complete(std::move(resume), failure, 0);
      if (frames.size() >= kBatchBytes && gathered.empty() && !sending)
        return sendAtOnce(frames, std::move(resume));
      gather(frames);
      if (gathered.size() < kBatchBytes) return complete(std::move(resume), {}, frames.size());
      waiters.push_back({std::move(resume), frames.size()});
      sendGathered();
    }

    // Appended, not resized and copied into: a message is not zeroed before it is copied.
    void gather(boost::asio::const_buffer piece) {
      gathered.append(static_cast<const char*>(piece.data()), piece.size());
    }

    template <class Handler>
    void sendAllThen(Handler handler) {
      if (gathered.empty() && !sending) return complete(std::move(handler), failure, 0);
      waiters.push_back({Completion(std::move(handler)), 0});
      sendGathered();
    }

    void sendGathered() override {
      if (sending) {
        sendWanted = true;
        return;
      }
      if (gathered.empty() || failure) return releaseWaiters();
      sending = true;
      sendWanted = false;
      outgoing.swap(gathered);
      auto finished = std::move(waiters);
      waiters.clear();
      boost::asio::async_write(next, boost::asio::buffer(outgoing), TransferWhole(),
                               [self = this->shared_from_this(), finished = std::move(finished)](
                                   boost::system::error_code ec, std::size_t) mutable {
                                 self->sent(ec, std::move(finished));
                               });
    }

    void sent(boost::system::error_code ec, std::vector<Waiter> finished) {
      sending = false;
      // Gathered batches are short-lived: a thousand quiet tunnels hold none.
      outgoing.clear();
      outgoing.shrink_to_fit();
      if (ec) {
        failure = ec;
        gathered.clear();
      }
      for (auto& waiter : finished) std::move(waiter.handler)(ec, ec ? 0 : waiter.bytes);
      if (failure || sendWanted || !waiters.empty()) sendGathered();
    }

    // Nothing left to send for the writes still waiting: they complete, failed if sending failed.
    void releaseWaiters() {
      auto released = std::move(waiters);
      waiters.clear();
      for (auto& waiter : released)
        complete(std::move(waiter.handler), failure, failure ? 0 : waiter.bytes);
    }

    // A read served from memory or a gathered write completes inside the call, on purpose:
    // Beast's operations and the relay's coroutines above take that, and posting
    // instead would cost a turn of the loop, with its poll of the sockets, per message.
    // Completions nest, a relay's read in its write's and so on: past a few levels
    // one is posted, so that a long run of messages at hand cannot exhaust the stack.
    template <class Handler>
    void complete(Handler handler, boost::system::error_code ec, std::size_t bytes) {
      auto bound = boost::beast::bind_front_handler(std::move(handler), ec, bytes);
      if (nestedCompletions_ >= kNestedCompletions) {
        boost::asio::post(next.get_executor(), std::move(bound));
        return;
      }
      ++nestedCompletions_;
      boost::asio::dispatch(next.get_executor(), std::move(bound));
      --nestedCompletions_;
    }

    // The read of the WebSocket above that waits while data frames pass on.
    struct UpstairsRead {
      boost::asio::mutable_buffer into;
      Completion handler;
    };

    Next next;
    std::weak_ptr<RelaySide> partner;
    boost::beast::flat_buffer input;
    bool headOnly = false;
    int headMatched = 0;  // characters of the head's closing blank line seen so far
    std::optional<FramePassing> passing;
    UpstairsRead upstairs;
    std::uint64_t owedUpstairs = 0;  // bytes of the frame at hand that go up
    std::uint64_t networkReads = 0;  // reads that went to the stream and have completed
    std::string gathered;            // written, not yet handed to the stream
    std::string outgoing;            // handed to the stream, send under way
    std::vector<Waiter> waiters;     // writes that complete once what is gathered has gone out
    bool sending = false;
    bool sendWanted = false;
    boost::system::error_code failure;
  };

  std::shared_ptr<State> state_;
};

// A WebSocket closing over a relay stream sends what it gathered before the
// stream below says goodbye in its own way.
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, RelayStream<Next>& stream, Handler&& handler) {
  stream.sendAllThen([&stream, role, handler = std::forward<Handler>(handler)](
                         boost::system::error_code, std::size_t) mutable {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::move(handler));
  });
}

}  // namespace kiv
