#pragma once
// Conditional and range requests on a file (RFC 9110 sections 13 and 14):
// its validators, what the request asks, and what the answer must be.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/request.hpp"

namespace ombrel {

/// A file's validators, from its size and modification time.
struct Validators {
  /// Strong: "<size>-<modification time in ns>", both hexadecimal, quoted.
  std::string etag;
  std::time_t modified = 0;
};

Validators validators_of(std::uint64_t size, std::time_t modified_seconds, long modified_nanoseconds);

/// The request headers these answers depend on, as sent (names are matched
/// in lower case, as requests carry them).
struct Preconditions {
  std::optional<std::string> if_none_match;
  std::optional<std::string> if_modified_since;
  std::optional<std::string> range;
  std::optional<std::string> if_range;

  bool any() const noexcept { return if_none_match || if_modified_since || range; }
};

Preconditions preconditions_of(const HeaderList& headers);

/// Bytes [first, first + length) of a file.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

/// What a Range header asks of a file of some size.
struct RangeAsk {
  enum class Kind {
    /// No usable range: the header is absent, not of bytes, or malformed.
    whole,
    /// One satisfiable range.
    single,
    /// No range of it overlaps the file.
    unsatisfiable,
    /// Several ranges: answered with the whole file.
    several,
  };
  Kind kind = Kind::whole;
  ByteRange range;
};

RangeAsk parse_range(std::string_view value, std::uint64_t size) noexcept;

/// Whether an If-None-Match value ("*" or a list of entity tags) matches
/// `etag` by the weak comparison.
bool none_match_hits(std::string_view if_none_match, std::string_view etag) noexcept;

/// How to answer a GET or HEAD of a file with these validators.
struct FileDecision {
  enum class Kind {
    /// 200 with the whole file.
    whole,
    /// 304 Not Modified.
    not_modified,
    /// 206 with `range`.
    partial,
    /// 416 Range Not Satisfiable.
    unsatisfiable,
  };
  Kind kind = Kind::whole;
  ByteRange range;
};

/// If-None-Match (when present, If-Modified-Since is ignored) or
/// If-Modified-Since decide 304; then Range, unless If-Range names another
/// version, decides 206 or 416. `ranges` false: Range is ignored (a coded
/// representation, whose bytes are not the file's).
FileDecision decide(const Validators& validators, std::uint64_t size, const Preconditions& asked, bool ranges);

}  // namespace ombrel
