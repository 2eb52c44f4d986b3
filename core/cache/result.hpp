#pragma once
// What a cache operation answers: a value or a failure's message.

#include <chrono>
#include <string>
#include <utility>
#include <variant>

namespace ombrel::cache {

/// How long an entry stays live after it is written.
using Ttl = std::chrono::nanoseconds;

/// A failed operation's message.
struct Failure {
  std::string message;
};

/// Nothing to return.
struct Done {};

/// A value or a failure.
template <class T>
class Result {
 public:
  Result(T value) : outcome_(std::move(value)) {}
  Result(Failure failure) : outcome_(std::move(failure)) {}

  bool ok() const noexcept { return outcome_.index() == 0; }
  T& operator*() { return std::get<0>(outcome_); }
  const T& operator*() const { return std::get<0>(outcome_); }
  T* operator->() { return &std::get<0>(outcome_); }
  const std::string& error() const { return std::get<1>(outcome_).message; }

 private:
  std::variant<T, Failure> outcome_;
};

}  // namespace ombrel::cache
