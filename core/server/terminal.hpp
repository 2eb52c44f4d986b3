#pragma once
// Coloured terminal output: the access log on standard output and the server
// messages on standard error.
//
// Colours are always written, terminal or not. Every write(2) goes straight
// to the descriptor, bypassing stdio buffers, and holds whole lines: a
// server message is one line, a LineBatch (the access log of one worker)
// several; lines from different threads never mix.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel {

enum class Color : int {
  /// Errors: connection errors, failed signal listeners, 4xx and 5xx statuses.
  red = 31,
  /// 2xx statuses.
  green = 32,
  /// The shutdown line, 3xx statuses.
  yellow = 33,
  /// Paths in the access log.
  blue = 34,
  /// Statuses outside 200-599.
  magenta = 35,
  /// Methods in the access log.
  cyan = 36,
};

/// ESC "[" code "m", the text, ESC "[0m".
void append_colored(std::string& out, Color color, std::string_view text);

/// Writes `line` (which ends with its line feed) to standard output and flushes.
void write_stdout_line(std::string_view line);
void write_stderr_line(std::string_view line);

/// Lines for standard output gathered by one thread, written in one write(2)
/// by `flush`: each line whole, in the order added, batches in the order
/// flushed. Destroying it flushes what is left.
class LineBatch {
 public:
  LineBatch() = default;
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;
  ~LineBatch() { flush(); }

  /// Adds `line` (which ends with its line feed); how many bytes wait now,
  /// the line's own size when it is the first since the last flush (the
  /// caller then arranges one).
  std::size_t add(std::string_view line);
  /// Writes what waits (from any thread).
  void flush();

 private:
  std::mutex mutex_;  // pending_
  std::string pending_;
  std::mutex write_mutex_;  // writing_, and the order of batches
  std::string writing_;
};

/// One server message on standard error: `text` in `color`, then a line feed.
void print_message(Color color, std::string_view text);

/// A request's failure as one red block on standard error: "ombrel: ",
/// `what`, ": ", the method and path, then `detail` (a traceback) on the
/// lines below. Stream failures and handler exceptions look alike.
void print_failure(std::string_view what, std::string_view method, std::string_view path, std::string_view detail);

/// The colour of a status in the access log.
Color status_color(std::uint16_t status) noexcept;

/// How the access log is written.
enum class AccessLog {
  /// Peer, method (cyan), path (blue), " -> ", status (coloured by
  /// `status_color`), " (<ms>ms)".
  color,
  /// The same line without escapes.
  plain,
  /// One JSON object per line: peer, method, path, status, milliseconds and
  /// the UTC timestamp of the answer, keys in byte order.
  json,
  /// Nothing.
  off,
};

/// The format called `name` ("color", "plain", "json" or "off").
std::optional<AccessLog> access_log_named(std::string_view name) noexcept;

struct AccessEntry {
  std::string_view peer;
  std::string_view method;
  std::string_view path;
  std::uint16_t status;
  std::uint64_t elapsed_ms;
  std::chrono::system_clock::time_point answered;
};

/// Appends the access-log line of `entry` in `format`, line feed included;
/// nothing for `AccessLog::off`.
void append_access_entry(std::string& out, AccessLog format, const AccessEntry& entry);

/// Turns colour output on for standard output and standard error. Our own
/// output is coloured whatever this says; it records the decision (and looks
/// at the terminals once) for anything else that asks `colors_enabled`.
void enable_colors();
bool colors_enabled() noexcept;

}  // namespace ombrel
