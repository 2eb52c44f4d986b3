/*
 * Turns request headers into the answer's kind for a file. preconditions_of collects the four
 * headers as sent, and validators_of derives the file's entity tag and date. decide applies
 * If-None-Match or If-Modified-Since first, and a 304 ends it there; then it applies If-Range and
 * Range through parse_range and read_range_part. Every doubt falls toward sending the whole file:
 * a malformed Range, an If-Range that fails and several ranges all end in 200.
 */
#include "core/static_files/preconditions.hpp"

#include <charconv>

#include "core/base/ascii.hpp"
#include "core/static_files/http_date.hpp"

namespace ombrel {

namespace {

// Unsigned from_chars takes no sign, so "-5" and "+5" give none, as do leftover characters and
// values above 2^64-1.
std::optional<std::uint64_t> digits_value(std::string_view digits) noexcept {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The opaque part of an entity tag ("xyz" of W/"xyz" or "xyz"), quotes kept.
std::string_view opaque_tag(std::string_view tag) noexcept {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

enum class PartOutcome { malformed, satisfiable, unsatisfiable };

// Fills `range` only when the part is satisfiable. For a size of 1000, "-500" gives {500, 500},
// "-5000" clamps to {0, 1000}, "900-" gives {900, 100} and "900-5000" clamps to {900, 100}, while
// "1000-" is unsatisfiable and "600-500" is malformed.
PartOutcome read_range_part(std::string_view part, std::uint64_t size, ByteRange& range) noexcept {
  const std::size_t dash = part.find('-');
  if (dash == std::string_view::npos) return PartOutcome::malformed;
  const std::string_view first_text = trim_blanks(part.substr(0, dash));
  const std::string_view last_text = trim_blanks(part.substr(dash + 1));
  if (first_text.empty()) {  // a suffix: the last N bytes
    const std::optional<std::uint64_t> suffix = digits_value(last_text);
    if (!suffix) return PartOutcome::malformed;
    // An empty file has no last N bytes to send.
    if (*suffix == 0 || size == 0) return PartOutcome::unsatisfiable;
    const std::uint64_t length = *suffix < size ? *suffix : size;
    range = ByteRange{size - length, length};
    return PartOutcome::satisfiable;
  }
  const std::optional<std::uint64_t> first = digits_value(first_text);
  if (!first) return PartOutcome::malformed;
  // For an empty file `last` stays 0, but any first is then >= size, so the part is unsatisfiable
  // before `last` is used.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    const std::optional<std::uint64_t> given = digits_value(last_text);
    if (!given || *given < *first) return PartOutcome::malformed;
    if (*given < last) last = *given;
  }
  if (*first >= size) return PartOutcome::unsatisfiable;
  range = ByteRange{*first, last - *first + 1};
  return PartOutcome::satisfiable;
}

// Whether If-Range lets the Range apply: a strong entity tag equal to the
// file's, or the file's exact Last-Modified date.
bool if_range_holds(std::string_view if_range, const Validators& validators) noexcept {
  if_range = trim_blanks(if_range);
  // If-Range needs the strong comparison, so even a weak form of the file's own tag fails and the
  // whole file is sent.
  if (if_range.starts_with("W/")) return false;  // weak tags never match here
  if (if_range.starts_with("\"")) return if_range == validators.etag;
  const std::optional<std::time_t> date = parse_http_date(if_range);
  // The comparison is in whole seconds, the same resolution as `modified`.
  return date && *date == validators.modified;
}

}  // namespace

Validators validators_of(std::uint64_t size, std::time_t modified_seconds, long modified_nanoseconds) {
  Validators validators;
  char text[64];
  // The tag changes when either the size or the nanosecond mtime changes. For example, 4096 bytes
  // modified at 1 s and 5 ns give "1000-3b9aca05" in quotes.
  const auto nanoseconds = static_cast<unsigned long long>(modified_seconds) * 1000000000ull +
                           static_cast<unsigned long long>(modified_nanoseconds);
  const int written = std::snprintf(text, sizeof text, "\"%llx-%llx\"", static_cast<unsigned long long>(size), nanoseconds);
  validators.etag.assign(text, static_cast<std::size_t>(written > 0 ? written : 0));
  // Last-Modified keeps only the seconds, while the tag keeps the nanoseconds.
  validators.modified = modified_seconds;
  return validators;
}

Preconditions preconditions_of(const HeaderList& headers) {
  Preconditions asked;
  for (const auto& [name, value] : headers) {
    // This is a cheap reject, since every wanted name is at least 5 characters and starts with 'i'
    // or 'r'. A repeated header overwrites the earlier one, so the last wins.
    if (name.size() < 5 || (name[0] != 'i' && name[0] != 'r')) continue;
    if (name == "if-none-match") {
      asked.if_none_match = value;
    } else if (name == "if-modified-since") {
      asked.if_modified_since = value;
    } else if (name == "range") {
      asked.range = value;
    } else if (name == "if-range") {
      asked.if_range = value;
    }
  }
  return asked;
}

RangeAsk parse_range(std::string_view value, std::uint64_t size) noexcept {
  RangeAsk ask;
  value = trim_blanks(value);
  const std::size_t equals = value.find('=');
  // The unit is compared ignoring case; any other unit leaves kind whole, so the Range is ignored.
  if (equals == std::string_view::npos || !equals_ignoring_ascii_case(trim_blanks(value.substr(0, equals)), "bytes")) {
    return ask;
  }
  std::string_view parts = value.substr(equals + 1);
  int satisfiable = 0;
  int seen = 0;
  while (!parts.empty()) {
    const std::size_t comma = parts.find(',');
    const std::string_view part = trim_blanks(parts.substr(0, comma));
    // Empty elements, as in "bytes=0-1,,5-9", are skipped and not counted.
    if (!part.empty()) {
      ++seen;
      ByteRange range;
      switch (read_range_part(part, size, range)) {
        case PartOutcome::malformed:
          return RangeAsk{};  // the whole header is ignored
        case PartOutcome::satisfiable:
          // Only the first satisfiable part is kept; with several parts it goes unused, because
          // several ranges are answered with the whole file.
          if (++satisfiable == 1) ask.range = range;
          break;
        case PartOutcome::unsatisfiable:
          break;
      }
    }
    if (comma == std::string_view::npos) break;
    parts.remove_prefix(comma + 1);
  }
  // "bytes=" with no parts is treated like no Range at all.
  if (seen == 0) return RangeAsk{};
  if (seen > 1) {
    // For example, "bytes=0-99,5000-" on a 1000-byte file is several, since one part is
    // satisfiable, and gets 200; "bytes=5000-" alone is unsatisfiable and gets 416.
    ask.kind = satisfiable > 0 ? RangeAsk::Kind::several : RangeAsk::Kind::unsatisfiable;
  } else {
    ask.kind = satisfiable == 1 ? RangeAsk::Kind::single : RangeAsk::Kind::unsatisfiable;
  }
  return ask;
}

bool none_match_hits(std::string_view if_none_match, std::string_view etag) noexcept {
  // "*" matches whatever the file's tag is.
  if (trim_blanks(if_none_match) == "*") return true;
  const std::string_view wanted = opaque_tag(etag);
  std::string_view rest = if_none_match;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    // Both sides lose a W/ prefix, so W/"x" and "x" match; this is the weak comparison.
    if (opaque_tag(trim_blanks(rest.substr(0, comma))) == wanted) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

FileDecision decide(const Validators& validators, std::uint64_t size, const Preconditions& asked, bool ranges) {
  FileDecision decision;
  // When If-None-Match is present, only this branch runs, even on a miss, and If-Modified-Since is
  // never read.
  if (asked.if_none_match) {
    if (none_match_hits(*asked.if_none_match, validators.etag)) {
      decision.kind = FileDecision::Kind::not_modified;
      return decision;
    }
  } else if (asked.if_modified_since) {
    const std::optional<std::time_t> since = parse_http_date(*asked.if_modified_since);
    // An unparseable date is ignored and leads to the full answer; a modification time equal to
    // the given date counts as not modified.
    if (since && validators.modified <= *since) {
      decision.kind = FileDecision::Kind::not_modified;
      return decision;
    }
  }
  // Range is considered only after the conditionals have not produced a 304.
  if (!ranges || !asked.range) return decision;
  if (asked.if_range && !if_range_holds(*asked.if_range, validators)) return decision;
  const RangeAsk ask = parse_range(*asked.range, size);
  if (ask.kind == RangeAsk::Kind::single) {
    decision.kind = FileDecision::Kind::partial;
    decision.range = ask.range;
  } else if (ask.kind == RangeAsk::Kind::unsatisfiable) {
    decision.kind = FileDecision::Kind::unsatisfiable;
  }
  return decision;
}

}  // namespace ombrel
