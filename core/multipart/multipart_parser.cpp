#include "core/multipart/multipart_parser.hpp"

#include <string>
#include <utility>
#include <vector>

#include "core/multipart/header_params.hpp"

namespace ombrel {

namespace {

bool is_boundary_char(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '\'': case '(': case ')': case '+': case '_': case ',': case '-':
    case '.': case '/': case ':': case '=': case '?': case ' ':
      return true;
    default:
      return false;
  }
}

const FormError kCutShort{400, "multipart body ended before its closing boundary"};

// Where the blank line that ends a head ends, looking at line ends from
// `from` on (a head that arrives a byte at a time is not scanned again from
// its start each time); npos when it has not arrived.
std::size_t find_blank_line(std::string_view head, std::size_t from) noexcept {
  for (std::size_t newline = head.find('\n', from); newline != std::string_view::npos;
       newline = head.find('\n', newline + 1)) {
    std::size_t line_start = newline;
    if (line_start > 0 && head[line_start - 1] == '\r') --line_start;
    if (line_start == 0 || head[line_start - 1] == '\n') return newline + 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::variant<std::string, FormError> multipart_boundary(std::string_view content_type) {
  const std::optional<HeaderParams> params = parse_header_params(content_type);
  const std::string* boundary = params ? params->find("boundary") : nullptr;
  if (boundary == nullptr) return FormError{400, "multipart Content-Type has no boundary"};
  bool valid = !boundary->empty() && boundary->size() <= 70 && boundary->back() != ' ';
  for (const char c : *boundary) valid = valid && is_boundary_char(c);
  if (!valid) return FormError{400, "multipart boundary is invalid"};
  return *boundary;
}

// The body is read as if it began with CRLF, so a boundary on the very first
// line is found by the same search as every later one.
MultipartParser::MultipartParser(std::string_view boundary)
    : delimiter_("\r\n--" + std::string(boundary)), pending_("\r\n") {}

std::optional<FormError> MultipartParser::fail(FormError error) {
  state_ = State::failed;
  error_ = std::move(error);
  pending_.clear();
  pending_.shrink_to_fit();
  return error_;
}

std::optional<FormError> MultipartParser::feed(std::string_view bytes, MultipartEvents& events) {
  if (state_ == State::failed) return error_;
  if (state_ == State::epilogue) return std::nullopt;
  // Usually nothing is left over from the last bytes: these are scanned
  // where they are, and only what stays unconsumed is copied.
  if (pending_.empty()) return run(bytes, events);
  std::string joined = std::exchange(pending_, std::string());
  joined.append(bytes);
  return run(joined, events);
}

std::optional<FormError> MultipartParser::finish() {
  if (state_ == State::failed) return error_;
  if (state_ != State::epilogue) return fail(kCutShort);
  return std::nullopt;
}

std::size_t MultipartParser::possible_delimiter_start(std::string_view text, std::size_t from) const noexcept {
  const std::size_t size = text.size();
  std::size_t start = size > from + delimiter_.size() - 1 ? size - (delimiter_.size() - 1) : from;
  for (; start < size; ++start) {
    if (text[start] == '\r' && std::string_view(delimiter_).starts_with(text.substr(start))) return start;
  }
  return size;
}

std::optional<FormError> MultipartParser::run(std::string_view text, MultipartEvents& events) {
  std::size_t at = 0;  // consumed bytes of text
  std::optional<FormError> error;
  while (true) {
    const std::string_view rest = text.substr(at);
    if (state_ == State::preamble || state_ == State::data) {
      const std::size_t found = rest.find(delimiter_);
      const std::size_t end = found != std::string_view::npos ? found : possible_delimiter_start(text, at) - at;
      if (state_ == State::data && end > 0) error = events.part_data(rest.substr(0, end));
      if (error) return fail(std::move(*error));
      if (found == std::string_view::npos) {
        at += end;
        break;
      }
      if (state_ == State::data) error = events.part_end();
      if (error) return fail(std::move(*error));
      at += found + delimiter_.size();
      state_ = State::after_delimiter;
    } else if (state_ == State::after_delimiter) {
      if (rest.size() < 2) break;
      if (rest.starts_with("--")) {
        state_ = State::epilogue;
        at = text.size();
        break;
      }
      std::size_t i = 0;
      while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
      if (i == rest.size() || (rest[i] == '\r' && i + 1 == rest.size())) break;
      if (rest[i] == '\n') {
        at += i + 1;
      } else if (rest[i] == '\r' && rest[i + 1] == '\n') {
        at += i + 2;
      } else {
        return fail(FormError{400, "malformed multipart boundary line"});
      }
      state_ = State::head;
      head_scanned_ = 0;
    } else if (state_ == State::head) {
      // A head is parsed once its blank line is in; until then it is kept
      // (pending_), which is why its size is bounded.
      const std::size_t blank_line = find_blank_line(rest, head_scanned_);
      if (blank_line == std::string_view::npos) {
        if (rest.size() > kMaxPartHeadBytes) return fail(FormError{413, "multipart part head is larger than 16 KiB"});
        head_scanned_ = rest.size();
        break;
      }
      if (blank_line > kMaxPartHeadBytes) return fail(FormError{413, "multipart part head is larger than 16 KiB"});
      std::vector<std::string_view> lines;
      for (std::size_t line_start = 0; line_start < blank_line;) {
        const std::size_t newline = rest.find('\n', line_start);
        std::string_view line = rest.substr(line_start, newline - line_start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) lines.push_back(line);
        line_start = newline + 1;
      }
      auto head = parse_part_head(lines);
      if (auto* bad = std::get_if<FormError>(&head)) return fail(std::move(*bad));
      error = events.part_begin(std::get<PartHead>(std::move(head)));
      if (error) return fail(std::move(*error));
      at += blank_line;
      state_ = State::data;
    } else {
      at = text.size();
      break;
    }
  }
  pending_.assign(text.substr(at));
  return std::nullopt;
}

}  // namespace ombrel
