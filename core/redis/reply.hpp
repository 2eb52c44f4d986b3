#pragma once
// Commands out and replies in: the wire form of a command, and a reader that
// turns the bytes Redis sends back into replies, fed in any split.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ombrel::redis {

/// One reply from the server.
struct Reply {
  enum class Type {
    string,   ///< a bulk string: `text`
    status,   ///< a simple status such as OK: `text`
    error,    ///< an error reply: `text` is the server's message
    integer,  ///< `integer`
    nil,      ///< a missing value (nil bulk string or nil array)
    array,    ///< `elements`
  };
  Type type = Type::nil;
  std::string text;
  long long integer = 0;
  std::vector<Reply> elements;

  bool is_error() const noexcept { return type == Type::error; }
};

/// A command and its arguments, each sent as a bulk string.
using Command = std::vector<std::string>;

/// Appends the command's wire form to `out`.
void encode(const Command& command, std::string& out);

/// Reads replies from bytes fed in pieces (hiredis's parser). After a
/// protocol error the reader is spent: the connection it served must close.
class ReplyReader {
 public:
  ReplyReader();
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  /// Takes more bytes; false (with error()) when the parser cannot.
  bool feed(std::string_view bytes);
  /// The next whole reply, none when more bytes are needed or on a protocol
  /// error (then error() says what was wrong).
  std::optional<Reply> next();
  /// The protocol error, empty while there is none.
  const std::string& error() const noexcept { return error_; }

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
  std::string error_;
};

}  // namespace ombrel::redis
