#pragma once

#include <functional>
#include <map>
#include <utility>

namespace kiv {

// A value whose listeners are told of every change. Lives on the core thread.
template <class T>
class Observable {
 public:
  using Listener = std::function<void(const T&)>;

  explicit Observable(T initial) : value_(std::move(initial)) {}
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  const T& value() const { return value_; }

  void set(T next) {
    if (next == value_) return;
    value_ = std::move(next);
    // A listener may remove itself or others while we walk, so walk a copy.
    auto listeners = listeners_;
    for (auto& [id, listener] : listeners) {
      if (listeners_.count(id)) listener(value_);
    }
  }

  int listen(Listener listener) {
    listeners_.emplace(++lastId_, std::move(listener));
    return lastId_;
  }

  void unlisten(int id) { listeners_.erase(id); }

 private:
  T value_;
  std::map<int, Listener> listeners_;
  int lastId_ = 0;
};

}  // namespace kiv
