/*
 * Tests for the static-file preconditions. parse_range sorts a Range header against a file size
 * into whole, single, several or unsatisfiable. none_match_hits compares If-None-Match weakly
 * against an ETag. decide combines If-None-Match, If-Modified-Since, Range and If-Range into one
 * FileDecision kind. validators_of builds the ETag and modification time, and http_date and
 * parse_http_date convert between time_t and HTTP date text. Each range case uses a 1000-byte
 * file.
 */
#include "core/static_files/preconditions.hpp"

#include <gtest/gtest.h>

#include "core/static_files/http_date.hpp"

namespace ombrel {
namespace {

using Kind = RangeAsk::Kind;

// One table row: the header, the expected kind and, for single only, the expected start offset and
// byte count; other kinds leave first and length at 0, and the test never reads them.
struct RangeCase {
  std::string_view header;
  Kind kind;
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

class Range : public testing::TestWithParam<RangeCase> {};

// Worked through the table: "bytes=-10" is a suffix, so first is 1000 - 10 = 990 with length 10.
// "bytes=0-5000" clamps its end to byte 999, giving length 1000.
TEST_P(Range, OfAThousandByteFile) {
  const RangeCase& c = GetParam();
  const RangeAsk ask = parse_range(c.header, 1000);
  EXPECT_EQ(ask.kind, c.kind) << c.header;
  // Only a single ask carries a range, so only then are the offsets compared.
  if (c.kind == Kind::single) {
    EXPECT_EQ(ask.range.first, c.first) << c.header;
    EXPECT_EQ(ask.range.length, c.length) << c.header;
  }
}

// The rows show the rules. A start at or past 1000, or a zero suffix, is unsatisfiable. A list
// with any satisfiable part is several, and with none it is unsatisfiable. A reversed, malformed,
// other-unit, overflowing or signed range, or one bad part in a list, makes the whole header
// ignored (whole). Unit case and spaces around "=" and "-" are tolerated.
INSTANTIATE_TEST_SUITE_P(
    Table, Range,
    testing::Values(RangeCase{"bytes=0-0", Kind::single, 0, 1}, RangeCase{"bytes=0-999", Kind::single, 0, 1000},
                    RangeCase{"bytes=0-5000", Kind::single, 0, 1000}, RangeCase{"bytes=990-", Kind::single, 990, 10},
                    RangeCase{"bytes=-10", Kind::single, 990, 10}, RangeCase{"bytes=-5000", Kind::single, 0, 1000},
                    RangeCase{"BYTES = 1-2", Kind::single, 1, 2}, RangeCase{"bytes= 1 - 2 ", Kind::single, 1, 2},
                    RangeCase{"bytes=1000-", Kind::unsatisfiable}, RangeCase{"bytes=-0", Kind::unsatisfiable},
                    RangeCase{"bytes=1000-1001, 2000-", Kind::unsatisfiable},
                    RangeCase{"bytes=0-1,5-6", Kind::several}, RangeCase{"bytes=0-1, 2000-", Kind::several},
                    RangeCase{"bytes=5-1", Kind::whole}, RangeCase{"bytes=a-b", Kind::whole},
                    RangeCase{"bytes=1", Kind::whole}, RangeCase{"bytes=", Kind::whole}, RangeCase{"bytes=,", Kind::whole},
                    RangeCase{"items=0-1", Kind::whole}, RangeCase{"", Kind::whole},
                    RangeCase{"bytes=0-1,x", Kind::whole}, RangeCase{"bytes=--1", Kind::whole},
                    RangeCase{"bytes=99999999999999999999-", Kind::whole}, RangeCase{"bytes=+1-2", Kind::whole}));

// With size zero no byte exists, so even an open range from 0 or a one-byte suffix is
// unsatisfiable rather than ignored.
TEST(Range, AnEmptyFileHasNoSatisfiableRange) {
  EXPECT_EQ(parse_range("bytes=0-", 0).kind, Kind::unsatisfiable);
  EXPECT_EQ(parse_range("bytes=-1", 0).kind, Kind::unsatisfiable);
}

// A W/ prefix in the header still matches the strong ETag, and "*" with spaces matches anything.
// The compare is case-sensitive, needs the quotes, and refuses a space after W/.
TEST(NoneMatch, ComparesWeakly) {
  const std::string_view etag = "\"abc\"";
  for (std::string_view header : {"\"abc\"", "W/\"abc\"", "\"x\", \"abc\"", " * ", "\"x\",W/\"abc\""}) {
    EXPECT_TRUE(none_match_hits(header, etag)) << header;
  }
  for (std::string_view header : {"\"abcd\"", "abc", "", "\"ABC\"", "W/ \"abc\""}) {
    EXPECT_FALSE(none_match_hits(header, etag)) << header;
  }
}

TEST(Decide, PreconditionsInTheirOrder) {
  // Size 1000, modification second 784111777, nanoseconds 5; `modified` is that second as HTTP
  // date text, and `earlier` is one second before it.
  const Validators file = validators_of(1000, 784111777, 5);
  const std::string modified = http_date(file.modified);
  const std::string earlier = http_date(file.modified - 1);
  using D = FileDecision::Kind;
  // asked holds If-None-Match, If-Modified-Since, Range and If-Range in that order; ranges says
  // whether this response may serve a range at all.
  struct Case {
    Preconditions asked;
    bool ranges;
    D kind;
  };
  // Traced through the cases: a matching If-None-Match gives not_modified even with a Range, and a
  // present If-None-Match keeps If-Modified-Since from being read. A date at the file's time gives
  // not_modified, while an earlier or unparsable one gives whole. Range applies only when ranges
  // is true. If-Range must equal the ETag strongly, so a W/ copy fails, or equal the modification
  // date.
  const Case cases[] = {
      {{}, true, D::whole},
      {{file.etag, {}, {}, {}}, true, D::not_modified},
      {{"\"other\"", modified, {}, {}}, true, D::whole},  // If-None-Match decides alone
      {{{}, modified, {}, {}}, true, D::not_modified},
      {{{}, earlier, {}, {}}, true, D::whole},
      {{{}, "yesterday", {}, {}}, true, D::whole},
      {{{}, {}, "bytes=0-1", {}}, true, D::partial},
      {{{}, {}, "bytes=0-1", {}}, false, D::whole},  // a coded sibling: no ranges
      {{{}, {}, "bytes=5000-", {}}, true, D::unsatisfiable},
      {{{}, {}, "bytes=0-1", file.etag}, true, D::partial},
      {{{}, {}, "bytes=0-1", "W/" + file.etag}, true, D::whole},
      {{{}, {}, "bytes=0-1", modified}, true, D::partial},
      {{{}, {}, "bytes=0-1", earlier}, true, D::whole},
      {{file.etag, {}, "bytes=0-1", {}}, true, D::not_modified},
  };
  // Absent headers print as "-", so a failing row can be told apart.
  for (const Case& c : cases) {
    EXPECT_EQ(decide(file, 1000, c.asked, c.ranges).kind, c.kind)
        << c.asked.if_none_match.value_or("-") << " " << c.asked.if_modified_since.value_or("-") << " "
        << c.asked.range.value_or("-") << " " << c.asked.if_range.value_or("-");
  }
}

// 255 shows as ff, and 1 s with 0 ns as 3b9aca00, which is 1,000,000,000 in hex. Changing either
// the size or the nanoseconds changes the tag.
TEST(Validators, ChangeWithSizeAndNanoseconds) {
  EXPECT_EQ(validators_of(255, 1, 0).etag, "\"ff-3b9aca00\"");
  EXPECT_NE(validators_of(255, 1, 0).etag, validators_of(255, 1, 1).etag);
  EXPECT_NE(validators_of(255, 1, 0).etag, validators_of(256, 1, 0).etag);
}

// All three accepted formats are read, but only the first is written. A zone other than GMT, an
// unknown month, hour 25, a non-digit day and a bare number are each refused.
TEST(HttpDate, ReadsTheThreeFormatsAndWritesTheFirst) {
  const std::time_t when = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(http_date(when), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), when);
  EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), when);
  EXPECT_EQ(parse_http_date("Sun Nov  6 08:49:37 1994"), when);
  // Both the epoch and a date past 2038 survive a write and read back unchanged.
  EXPECT_EQ(parse_http_date(http_date(0)), 0);
  EXPECT_EQ(parse_http_date(http_date(4102444800)), 4102444800);  // 2100-01-01
  for (std::string_view bad : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Foo 1994 08:49:37 GMT",
                               "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, xx Nov 1994 08:49:37 GMT", "784111777"}) {
    EXPECT_EQ(parse_http_date(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace ombrel
