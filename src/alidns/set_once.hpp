#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace kiv {

// A process-wide object that is set exactly once; reading it before, or
// setting it again, is a programming error that names the field.
template <class T>
class SetOnce {
 public:
  explicit SetOnce(const char* name) : name_(name) {}

  void set(T value) {
    if (set_) throw std::logic_error(std::string(name_) + " is already set");
    value_ = std::move(value);
    set_ = true;
  }

  const T& get() const {
    if (!set_) throw std::logic_error(std::string(name_) + " read before setupAliDnsClient");
    return value_;
  }

  bool isSet() const { return set_; }

 private:
  const char* name_;
  T value_{};
  bool set_ = false;
};

}  // namespace kiv
