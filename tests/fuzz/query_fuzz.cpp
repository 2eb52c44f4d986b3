// Query strings and percent-decoding, over arbitrary bytes: the input is read
// in place, so a read past its end is caught; every key and value is valid
// UTF-8; and a parsed query, written back with every special byte escaped,
// parses to the same map.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/utf8.hpp"
#include "core/http/request.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using ombrel::is_valid_utf8;
using ombrel::parse_query;
using ombrel::percent_decode;
using ombrel::TextMap;

// Letters, digits and -._~ stay; a blank becomes "+"; every other byte
// becomes "%XX", in upper or lower case by turns.
std::string escape(std::string_view text) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  std::string out;
  bool upper = true;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      const char* digits = upper ? kUpper : kLower;
      upper = !upper;
      out += '%';
      out += digits[byte >> 4];
      out += digits[byte & 0xF];
    }
  }
  return out;
}

std::string render(const TextMap& query) {
  std::string out;
  for (const auto& [key, value] : query) {
    if (!out.empty()) out += '&';
    out += escape(key);
    out += '=';
    out += escape(value);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = ombrel::fuzz::whole_input(data, size);

  const std::string decoded = percent_decode(input);
  FUZZ_CHECK(is_valid_utf8(decoded));
  FUZZ_CHECK(percent_decode(escape(decoded)) == decoded);
  if (input.find_first_of("%+") == std::string_view::npos && is_valid_utf8(input)) FUZZ_CHECK(decoded == input);

  const TextMap query = parse_query(input);
  for (const auto& [key, value] : query) {
    FUZZ_CHECK(!key.empty());
    FUZZ_CHECK(is_valid_utf8(key));
    FUZZ_CHECK(is_valid_utf8(value));
  }
  FUZZ_CHECK(parse_query(render(query)) == query);
  return 0;
}
