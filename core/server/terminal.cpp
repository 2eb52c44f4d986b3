/*
 * Formats terminal output and writes it: server messages go to standard error, one coloured line
 * each, and access-log lines go to standard output in coloured, plain or JSON form. Every write
 * goes through write_line, which retries short writes and EINTR. A LineBatch keeps two buffers.
 * add appends to pending_ under one mutex. flush swaps pending_ into writing_ and holds a second
 * mutex through the write, so adders are not held up by a slow descriptor and batches come out in
 * the order they were flushed. The colour setting is one relaxed atomic flag, read by
 * colors_enabled.
 */
#include "core/server/terminal.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "core/base/ascii.hpp"
#include "core/base/json.hpp"

namespace ombrel {

namespace {

std::atomic<bool> colors_on{false};

// One write(2) per call: the kernel keeps what it writes whole against
// writers in other threads (and, up to PIPE_BUF bytes, in other processes on
// a pipe). A failed write is not our caller's problem.
void write_line(int fd, std::string_view line) {
  // A short write leaves the rest in `line` for the next round. A result of zero, or any error but
  // EINTR, drops what is left.
  while (!line.empty()) {
    const ssize_t written = ::write(fd, line.data(), line.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void append_colored(std::string& out, Color color, std::string_view text) {
  // Color::red around "x" gives ESC "[31mx" ESC "[0m". The enum's value is the SGR code itself.
  out += "\x1b[";
  append_number(out, static_cast<std::uint64_t>(color));
  out += 'm';
  out += text;
  out += "\x1b[0m";
}

void write_stdout_line(std::string_view line) { write_line(STDOUT_FILENO, line); }
void write_stderr_line(std::string_view line) { write_line(STDERR_FILENO, line); }

// The size covers every line added since the last flush. It equals this line's size only when the
// batch was empty, which is how the caller knows a flush must be arranged.
std::size_t LineBatch::add(std::string_view line) {
  std::lock_guard lock(mutex_);
  pending_ += line;
  return pending_.size();
}

void LineBatch::flush() {
  // write_mutex_ is taken before the swap, so a second flush waits for the first one's write and
  // batches keep their order.
  std::lock_guard writing(write_mutex_);
  {
    std::lock_guard lock(mutex_);
    writing_.swap(pending_);
  }
  // A flush with nothing added writes nothing.
  if (writing_.empty()) return;
  write_line(STDOUT_FILENO, writing_);
  writing_.clear();
}

void print_message(Color color, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 16);
  append_colored(line, color, text);
  line += '\n';
  write_stderr_line(line);
}

void print_failure(std::string_view what, std::string_view method, std::string_view path, std::string_view detail) {
  std::string text = "ombrel: ";
  text += what;
  text += ": ";
  text += method;
  text += ' ';
  text += path;
  while (!detail.empty() && detail.back() == '\n') detail.remove_suffix(1);
  if (!detail.empty()) {
    text += '\n';
    text += detail;
  }
  print_message(Color::red, text);
}

// For example, 204 is green, 301 yellow, 404 and 503 red, and 101 or 600 magenta.
Color status_color(std::uint16_t status) noexcept {
  if (status >= 200 && status < 300) return Color::green;
  if (status >= 300 && status < 400) return Color::yellow;
  if (status >= 400 && status < 600) return Color::red;
  return Color::magenta;
}

namespace {

void append_piece(std::string& out, bool colored, Color color, std::string_view text) {
  if (colored) {
    append_colored(out, color, text);
  } else {
    out += text;
  }
}

void append_text_line(std::string& out, bool colored, const AccessEntry& entry) {
  // Five characters hold any uint16_t, up to 65535.
  char status_digits[5];
  const auto status_end = std::to_chars(status_digits, status_digits + sizeof status_digits, entry.status).ptr;
  out += entry.peer;
  out += ' ';
  append_piece(out, colored, Color::cyan, entry.method);
  out += ' ';
  append_piece(out, colored, Color::blue, entry.path);
  out += " -> ";
  append_piece(out, colored, status_color(entry.status), std::string_view(status_digits, status_end - status_digits));
  out += " (";
  append_number(out, entry.elapsed_ms);
  out += "ms)\n";
}

// "2026-01-31T12:00:00.123Z"
std::string utc_timestamp(std::chrono::system_clock::time_point when) {
  // The whole seconds go to gmtime_r and the remaining milliseconds become three digits. For
  // example, 1234 ms gives second 1 and ".234".
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string out(text, length);
  const auto fraction = static_cast<int>(millis % 1000);
  out += '.';
  // Each digit is written separately, so 45 ms comes out as "045".
  out += static_cast<char>('0' + fraction / 100);
  out += static_cast<char>('0' + fraction / 10 % 10);
  out += static_cast<char>('0' + fraction % 10);
  out += 'Z';
  return out;
}

void append_json_line(std::string& out, const AccessEntry& entry) {
  const Json object = {
      {"peer", entry.peer},     {"method", entry.method},           {"path", entry.path},
      {"status", entry.status}, {"milliseconds", entry.elapsed_ms}, {"timestamp", utc_timestamp(entry.answered)},
  };
  append_json(out, object);
  out += '\n';
}

}  // namespace

// Matching is exact and case-sensitive: "JSON" gives nullopt.
std::optional<AccessLog> access_log_named(std::string_view name) noexcept {
  if (name == "color") return AccessLog::color;
  if (name == "plain") return AccessLog::plain;
  if (name == "json") return AccessLog::json;
  if (name == "off") return AccessLog::off;
  return std::nullopt;
}

void append_access_entry(std::string& out, AccessLog format, const AccessEntry& entry) {
  switch (format) {
    case AccessLog::color:
      return append_text_line(out, true, entry);
    case AccessLog::plain:
      return append_text_line(out, false, entry);
    case AccessLog::json:
      return append_json_line(out, entry);
    case AccessLog::off:
      return;
  }
}

void enable_colors() { colors_on.store(true, std::memory_order_relaxed); }

bool colors_enabled() noexcept { return colors_on.load(std::memory_order_relaxed); }

}  // namespace ombrel
