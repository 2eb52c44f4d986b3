/*
 * Tests the pagination helpers through tables: query_u64 reads one unsigned 64-bit value from a
 * TextMap, parse_page_params turns a query into PageParams or an HttpError, PageParams answers
 * next, previous and page-count questions, and paginated_body wraps items with a pagination
 * object.
 */
#include "core/http/pagination.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ombrel {
namespace {

// The largest uint64_t, used by the overflow and saturation rows.
constexpr std::uint64_t kMax = UINT64_MAX;

// The accepted form is optional Unicode White_Space, at most one '+', then ASCII digits only;
// leading zeros are fine, and a value past 2^64 - 1 is refused rather than wrapped.
TEST(QueryU64, Table) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {"7", 7},
      {"+2", 2},
      {"007", 7},
      {" 2 ", 2},
      {"\t\n3\r", 3},
      {"\u00a04\u3000", 4},  // Unicode White_Space around the digits
      {"18446744073709551615", kMax},
      {"18446744073709551616", std::nullopt},  // above 2^64 - 1
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {"1 2", std::nullopt},
      {"two", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {"\u0661", std::nullopt},  // an Arabic-Indic digit is not an ASCII digit
  };
  // Quoting the value in the failure message makes blank and whitespace rows readable.
  for (const Case& c : cases) EXPECT_EQ(query_u64({{"page", c.value}}, "page"), c.expected) << '"' << c.value << '"';
  EXPECT_EQ(query_u64({}, "page"), std::nullopt);
  EXPECT_EQ(query_u64({{"Page", "2"}}, "page"), std::nullopt);  // the key is matched exactly
}

// The page comes from page, the size from the first of page_size or per_page, then limit, that
// parses, clamped to max_size; offset comes from offset when it parses, otherwise (page - 1) *
// limit, for example (3 - 1) * 10 = 20. A page or size that does not parse keeps 1 or
// default_size.
TEST(ParsePageParams, Table) {
  struct Case {
    TextMap query;
    std::uint64_t default_size;
    std::uint64_t max_size;
    PageParams expected;
  };
  const std::vector<Case> cases = {
      {{}, 20, 100, {1, 20, 0}},
      {{{"page", "3"}, {"per_page", "10"}}, 20, 100, {3, 10, 20}},
      {{{"page_size", "abc"}, {"limit", "7"}}, 20, 100, {1, 7, 0}},  // not a number: the next key
      {{{"page_size", "5"}, {"limit", "7"}}, 20, 100, {1, 5, 0}},
      {{{"per_page", "6"}, {"limit", "7"}}, 20, 100, {1, 6, 0}},
      {{{"page_size", "-3"}}, 20, 100, {1, 20, 0}},
      {{{"page_size", "1000"}}, 20, 100, {1, 100, 0}},
      {{{"page_size", "1000"}}, 20, 1000, {1, 1000, 0}},
      {{}, 500, 100, {1, 500, 0}},  // the default is not limited
      {{}, 0, 100, {1, 0, 0}},
      {{{"page", "-1"}}, 20, 100, {1, 20, 0}},
      {{{"page", "two"}}, 20, 100, {1, 20, 0}},
      {{{"page", "2"}, {"offset", "5"}}, 20, 100, {2, 20, 5}},
      {{{"page", "2"}, {"offset", "x"}}, 20, 100, {2, 20, 20}},
      {{{"page", "18446744073709551615"}}, 20, 100, {kMax, 20, kMax}},  // the offset saturates
      {{{"page", "18446744073709551616"}}, 20, 100, {1, 20, 0}},
      {{{"page", "3"}, {"limit", "18446744073709551615"}}, 20, kMax, {3, kMax, kMax}},
  };
  for (const Case& c : cases) {
    const auto result = parse_page_params(c.query, c.default_size, c.max_size);
    ASSERT_TRUE(std::holds_alternative<PageParams>(result));
    const PageParams& got = std::get<PageParams>(result);
    EXPECT_EQ(got, c.expected) << "page " << got.page << " limit " << got.limit << " offset " << got.offset;
  }
}

// Zero is refused only when it was parsed from the query, since a zero default_size passes in the
// table above; a zero limit is refused even after page_size failed to parse.
TEST(ParsePageParams, ZeroPageOrSizeIsRefusedWith400) {
  struct Case {
    TextMap query;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{{"page", "0"}}, "page must be >= 1"},
      {{{"page", " +000 "}}, "page must be >= 1"},
      {{{"page_size", "0"}}, "page_size must be >= 1"},
      {{{"page_size", "x"}, {"limit", "0"}}, "page_size must be >= 1"},
      {{{"page", "0"}, {"page_size", "0"}}, "page must be >= 1"},  // the page is checked first
  };
  for (const Case& c : cases) {
    const auto result = parse_page_params(c.query, 20, 100);
    ASSERT_TRUE(std::holds_alternative<HttpError>(result)) << c.message;
    const HttpError& error = std::get<HttpError>(result);
    EXPECT_EQ(error.status, 400);
    EXPECT_EQ(error.body, Json(c.message));
    EXPECT_TRUE(error.headers.empty());
  }
}

// For {3, 10, 20}, has_next(total) needs offset + limit = 30 below total, so 31 has a next page
// and 30 does not; total_pages rounds up, 41 / 20 giving 3, and 40 / 20 exactly 2.
TEST(PageParams, NextPreviousAndTotalPages) {
  const PageParams first{1, 20, 0};
  EXPECT_FALSE(first.has_prev());
  EXPECT_EQ(first.total_pages(0), 0u);
  EXPECT_EQ(first.total_pages(41), 3u);
  EXPECT_EQ(first.total_pages(40), 2u);
  const PageParams third{3, 10, 20};
  EXPECT_TRUE(third.has_prev());
  EXPECT_TRUE(third.has_next(31));
  EXPECT_FALSE(third.has_next(30));
  EXPECT_EQ((PageParams{1, 0, 0}.total_pages(5)), 0u);
  // 2^64 - 1 is not a multiple of 7, so the ceiling is one above the quotient; the expected value
  // shows the count is reached without wrapping.
  EXPECT_EQ((PageParams{1, 7, 0}.total_pages(kMax)), kMax / 7 + 1);
  // offset + limit stops at the largest value instead of wrapping to a small one.
  EXPECT_FALSE((PageParams{2, kMax, kMax}.has_next(kMax)));
}

// Keys come out sorted and the size appears as both limit and page_size; offset 0 + 2 < 5 gives
// has_next, and ceil(5 / 2) gives 3 pages.
TEST(PaginatedBody, Shape) {
  const Json body = paginated_body(Json::parse("[1, 2]"), 5, PageParams{1, 2, 0});
  EXPECT_EQ(write_json(body),
            R"({"items":[1,2],"pagination":{"has_next":true,"has_prev":false,"limit":2,"offset":0,"page":1,)"
            R"("page_size":2,"total":5,"total_pages":3}})");
  // Page 3 at offset 4: 4 + 2 is not below 5, so there is no next page.
  const Json last = paginated_body(Json::object(), 5, PageParams{3, 2, 4});
  EXPECT_EQ(last["items"], Json::object());  // items are taken as they are
  EXPECT_EQ(last["pagination"]["has_next"], false);
  EXPECT_EQ(last["pagination"]["has_prev"], true);
  EXPECT_EQ(last["pagination"]["total"].get<std::uint64_t>(), 5u);
  // kMax / kMax rounds up to exactly one page.
  const Json huge = paginated_body(nullptr, kMax, PageParams{kMax, kMax, kMax});
  EXPECT_EQ(huge["pagination"]["offset"].get<std::uint64_t>(), kMax);
  EXPECT_EQ(huge["pagination"]["total_pages"].get<std::uint64_t>(), 1u);
}

}  // namespace
}  // namespace ombrel
