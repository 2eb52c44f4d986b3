#pragma once
// Failures of the server machinery and of settings loading, as values.

#include <string>
#include <system_error>
#include <variant>

namespace ombrel {

class Error {
 public:
  /// An operating-system I/O failure (bind, accept, reading a settings file).
  struct Io {
    std::error_code code;
  };
  /// A host and port that do not form a numeric socket address.
  struct InvalidAddress {
    std::string detail;
  };
  /// Any other failure, carried as its text.
  struct Message {
    std::string text;
  };

  static Error io(std::error_code code) { return Error(Io{code}); }
  static Error invalid_address(std::string detail) { return Error(InvalidAddress{std::move(detail)}); }
  static Error message(std::string text) { return Error(Message{std::move(text)}); }

  const std::variant<Io, InvalidAddress, Message>& kind() const noexcept { return kind_; }

  /// "io error: <system text>", "invalid address: <detail>" or the message itself.
  std::string to_string() const;

 private:
  explicit Error(std::variant<Io, InvalidAddress, Message> kind) : kind_(std::move(kind)) {}
  std::variant<Io, InvalidAddress, Message> kind_;
};

}  // namespace ombrel
