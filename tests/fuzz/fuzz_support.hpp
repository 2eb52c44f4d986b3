#pragma once
// What every fuzz target shares: checks that stop the run with the failed
// condition (libFuzzer then saves and prints the input), and copies of input
// pieces into allocations of exactly their size, so that AddressSanitizer
// catches a read one byte past a piece.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::ombrel::fuzz::check_failed(#condition, __FILE__, __LINE__))

namespace ombrel::fuzz {

[[noreturn]] inline void check_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::abort();
}

/// The whole input, read in place: libFuzzer's buffer has exactly its size.
inline std::string_view whole_input(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// A piece of the input in a heap block of exactly its size (no terminator,
/// no spare capacity), viewed as text.
class ExactCopy {
 public:
  explicit ExactCopy(std::string_view text) : bytes_(new char[text.size()]), size_(text.size()) {
    if (size_ != 0) std::memcpy(bytes_.get(), text.data(), size_);
  }
  std::string_view view() const noexcept { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_;
};

/// The input cut at each "\n" into `count` pieces (the last takes the rest;
/// missing pieces are empty), each in its own exact-size block.
inline std::vector<ExactCopy> split_lines(std::string_view input, std::size_t count) {
  std::vector<ExactCopy> pieces;
  pieces.reserve(count);
  for (std::size_t i = 0; i + 1 < count; ++i) {
    const std::size_t newline = input.find('\n');
    pieces.emplace_back(input.substr(0, newline));
    input = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  }
  pieces.emplace_back(input);
  return pieces;
}

}  // namespace ombrel::fuzz
