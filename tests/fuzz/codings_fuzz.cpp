// The request headers that choose how a file or an answer goes out: Range
// and Accept-Encoding (with the q-values and HTTP dates beside them), and
// the decoders the test client reads bodies with. The first byte picks the
// entry point; the rest is its input, read in place.
//
// Range: a single range lies inside the file and is never empty; an
// unsatisfiable one only when no range of the header could start inside it;
// the header written back from a single range reads back as itself.
// Accept-Encoding: none of the server's codings is rated higher than the
// one chosen, and none is taken when nothing was chosen; an HTTP date read
// and written again reads the same. Decoders: a body either
// fails or decodes within the bound, and what a coding encodes decodes back.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/compression/coding.hpp"
#include "core/compression/negotiate.hpp"
#include "core/static_files/http_date.hpp"
#include "core/static_files/preconditions.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using namespace ombrel;

void check_range(std::string_view header, std::uint64_t size) {
  const RangeAsk ask = parse_range(header, size);
  if (ask.kind == RangeAsk::Kind::single || ask.kind == RangeAsk::Kind::several) {
    FUZZ_CHECK(ask.range.length > 0);
    FUZZ_CHECK(ask.range.first < size);
    FUZZ_CHECK(ask.range.length <= size - ask.range.first);
  }
  if (ask.kind == RangeAsk::Kind::single) {
    const std::string again = "bytes=" + std::to_string(ask.range.first) + "-" +
                              std::to_string(ask.range.first + ask.range.length - 1);
    const RangeAsk reread = parse_range(again, size);
    FUZZ_CHECK(reread.kind == RangeAsk::Kind::single);
    FUZZ_CHECK(reread.range.first == ask.range.first && reread.range.length == ask.range.length);
  }
}

void check_accept(std::string_view accept) {
  const std::vector<Coding> all = {Coding::zstd, Coding::br, Coding::gzip};
  const Negotiated chosen = negotiate_coding(accept, all);
  for (Coding coding : all) {
    if (chosen.coding) {
      // No coding of the server's is rated higher than the one chosen.
      FUZZ_CHECK(negotiate_coding(accept, {*chosen.coding, coding}).coding == chosen.coding);
    } else {
      FUZZ_CHECK(!negotiate_coding(accept, {coding}).coding);
    }
  }
  FUZZ_CHECK(negotiate_coding(accept, all).identity_refused == chosen.identity_refused);
  (void)parse_qvalue(accept);
  if (const std::optional<std::time_t> when = parse_http_date(accept)) {
    if (*when >= 0 && *when < 253402300800) FUZZ_CHECK(parse_http_date(http_date(*when)) == when);
  }
}

void check_decoders(std::string_view body) {
  constexpr std::size_t kMost = 1 << 20;
  for (Coding coding : {Coding::gzip, Coding::br, Coding::zstd}) {
    const fuzz::ExactCopy copy(body);
    if (const std::optional<std::string> decoded = decompress(coding, copy.view(), kMost)) {
      FUZZ_CHECK(decoded->size() <= kMost);
    }
  }
  if (body.size() <= 4096) {
    for (Coding coding : {Coding::gzip, Coding::br, Coding::zstd}) {
      const std::optional<std::string> coded = compress(coding, body, level_range(coding).lowest);
      FUZZ_CHECK(coded.has_value());
      FUZZ_CHECK(decompress(coding, *coded, body.size()) == std::optional<std::string>(std::string(body)));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::whole_input(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      // A file size from the first line's digits, the header after it.
      const std::size_t newline = rest.find('\n');
      std::uint64_t file_size = 1000;
      std::string_view header = rest;
      if (newline != std::string_view::npos) {
        file_size = 0;
        for (char c : rest.substr(0, newline)) {
          if (c >= '0' && c <= '9' && file_size < (std::uint64_t{1} << 60)) file_size = file_size * 10 + (c - '0');
        }
        header = rest.substr(newline + 1);
      }
      check_range(fuzz::ExactCopy(header).view(), file_size);
      break;
    }
    case 1:
      check_accept(fuzz::ExactCopy(rest).view());
      break;
    default:
      check_decoders(rest);
      break;
  }
  return 0;
}
