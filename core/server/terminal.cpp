#include "core/server/terminal.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/base/ascii.hpp"

namespace ombrel {

namespace {

std::atomic<bool> colors_on{false};

// One write(2) per line: the kernel keeps a line whole against writers in
// other threads (and, up to PIPE_BUF bytes, in other processes on a pipe), and
// nothing waits in a buffer. A failed write is not our caller's problem.
void write_line(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t written = ::write(fd, line.data(), line.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void append_colored(std::string& out, Color color, std::string_view text) {
  out += "\x1b[";
  append_number(out, static_cast<std::uint64_t>(color));
  out += 'm';
  out += text;
  out += "\x1b[0m";
}

void write_stdout_line(std::string_view line) { write_line(STDOUT_FILENO, line); }
void write_stderr_line(std::string_view line) { write_line(STDERR_FILENO, line); }

void print_message(Color color, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 16);
  append_colored(line, color, text);
  line += '\n';
  write_stderr_line(line);
}

Color status_color(std::uint16_t status) noexcept {
  if (status >= 200 && status < 300) return Color::green;
  if (status >= 300 && status < 400) return Color::yellow;
  if (status >= 400 && status < 600) return Color::red;
  return Color::magenta;
}

void append_access_line(std::string& out, std::string_view peer, std::string_view method, std::string_view path,
                        std::uint16_t status, std::uint64_t elapsed_ms) {
  char status_digits[5];
  const auto status_end = std::to_chars(status_digits, status_digits + sizeof status_digits, status).ptr;
  out += peer;
  out += ' ';
  append_colored(out, Color::cyan, method);
  out += ' ';
  append_colored(out, Color::blue, path);
  out += " -> ";
  append_colored(out, status_color(status), std::string_view(status_digits, status_end - status_digits));
  out += " (";
  append_number(out, elapsed_ms);
  out += "ms)\n";
}

void enable_colors() { colors_on.store(true, std::memory_order_relaxed); }

bool colors_enabled() noexcept { return colors_on.load(std::memory_order_relaxed); }

}  // namespace ombrel
