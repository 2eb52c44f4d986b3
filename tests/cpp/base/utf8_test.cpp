/*
 * Checks decode_utf8 and append_utf8 as a round trip over one- to four-byte sequences, checks that
 * ill-formed input decodes to length 0, and shows how ASCII-only and full Unicode upper-casing
 * differ.
 */
#include "core/base/utf8.hpp"

#include <string>
#include <string_view>
#include <tuple>

#include <gtest/gtest.h>

#include "core/base/ascii.hpp"
#include "core/base/unicode_case.hpp"

namespace ombrel {
namespace {

TEST(DecodeUtf8, WellFormedSequencesAndTheirLengths) {
  const std::tuple<std::string_view, std::size_t, char32_t> cases[] = {
      {"a", 1, U'a'},
      {"\xc3\xa9", 2, U'\u00e9'},
      {"\xe2\x82\xac", 3, U'\u20ac'},
      {"\xf0\x9f\x98\x80", 4, U'\U0001F600'},
      {"\xf4\x8f\xbf\xbf", 4, U'\U0010FFFF'},
  };
  for (const auto& [text, length, expected] : cases) {
    char32_t cp = 0;
    EXPECT_EQ(decode_utf8(text, 0, &cp), length) << text;
    EXPECT_EQ(cp, expected) << text;
    std::string back;
    append_utf8(back, cp);
    EXPECT_EQ(back, text);
  }
}

TEST(DecodeUtf8, IllFormedSequencesDecodeToNothing) {
  for (std::string_view text : {"\x80", "\xc0\xaf", "\xc3", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                 "\xf0\x9f\x98", "\xff"}) {
    char32_t cp = 0;
    // A length of 0 tells the caller that no code point was read; cp is not checked then.
    EXPECT_EQ(decode_utf8(text, 0, &cp), 0u) << testing::PrintToString(text);
  }
}

TEST(Case, AsciiAndFullUpperCasingDiffer) {
  // ASCII casing leaves multi-byte letters untouched, while full casing converts them.
  EXPECT_EQ(to_upper_ascii("get caf\xc3\xa9"), "GET CAF\xc3\xa9");
  EXPECT_EQ(to_upper_full("get caf\xc3\xa9"), "GET CAF\xc3\x89");
  // Full casing can lengthen the text, as the expected "STRASSE" shows.
  EXPECT_EQ(to_upper_full("stra\xc3\x9f" "e"), "STRASSE");
  EXPECT_EQ(to_upper_full("\xff" "a"), "\xff" "A");  // a byte that is not UTF-8 stays
}

}  // namespace
}  // namespace ombrel
