/*
 * Tests query parsing, percent decoding, the UTF-8 repair in Request::body_str and the Response
 * constructors; wherever bytes are not valid UTF-8, each bad byte is expected to become the same
 * three-byte replacement sequence.
 */
#include "core/http/request.hpp"

#include <gtest/gtest.h>

#include "core/http/response.hpp"

namespace ombrel {
namespace {

TEST(ParseQuery, Table) {
  struct Case {
    const char* query;
    TextMap expected;
  };
  // Pairs split on '&', then on the first '='; empty pairs and empty keys are dropped, a key
  // without '=' gets an empty value, and the first value of a repeated key wins.
  const Case cases[] = {
      {"", {}},
      {"a", {{"a", ""}}},
      {"a=1&a=2", {{"a", "1"}}},
      {"=x&b=", {{"b", ""}}},
      {"q=a+b%20c", {{"q", "a b c"}}},
      {"k=v=w", {{"k", "v=w"}}},
      {"a=1&&b=2", {{"a", "1"}, {"b", "2"}}},
      {"%3D=%26", {{"=", "&"}}},    // decoding happens after splitting
      {"%20=1&+=2", {{" ", "1"}}},  // both keys decode to a blank; the first wins
      {"a=%FF", {{"a", "\xEF\xBF\xBD"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_query(c.query), c.expected) << c.query;
}

TEST(ParseQuery, KeepsItsTextForRepeatedKeys) {
  Request request("GET", "/", {}, {});
  // query keeps one value per key while query_text keeps the raw string.
  request.with_query(parse_query("a=1&a=2"));
  EXPECT_EQ(request.query, (TextMap{{"a", "1"}}));
  EXPECT_EQ(request.query_text, "a=1&a=2");
}

TEST(PercentDecode, Table) {
  // A '%' not followed by two hex digits stays as it is, so "%%41" keeps the first '%' and decodes
  // the rest to "A"; hex digits are read in either case, and '+' becomes a space only when written
  // raw.
  const std::pair<const char*, const char*> cases[] = {
      {"100%", "100%"},
      {"%41%4a%4A", "AJJ"},
      {"%zz", "%zz"},
      {"%C3%A9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%4", "%4"},
      {"%%41", "%A"},
      {"a+b", "a b"},
      {"%2B", "+"},
      {"", ""},
      {"\xC3", "\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

TEST(Request, BodyStrReplacesInvalidUtf8) {
  // Both 0xFF and the 0xC3 cut short by '(' are replaced, one sequence each.
  Request r("POST", "/", {}, std::string("ok\xFF\xC3(", 5));
  EXPECT_EQ(r.body_str(), "ok\xEF\xBF\xBD\xEF\xBF\xBD(");
}

TEST(Response, Constructors) {
  const Response nf = Response::not_found();
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "Not Found");
  EXPECT_TRUE(nf.headers.empty());

  const Response j = Response::json(200, nullptr);
  EXPECT_EQ(j.body, "null");
  EXPECT_EQ(j.headers, (HeaderList{{"content-type", "application/json"}}));

  const Response t = Response::text(201, "ok");
  EXPECT_EQ(t.status, 201);
  EXPECT_EQ(t.body, "ok");
  EXPECT_EQ(t.headers, (HeaderList{{"content-type", "text/plain; charset=utf-8"}}));

  // Invalid UTF-8 inside a JSON string never makes the writer throw.
  const Response bad = Response::json(200, Json{{"b", 1}, {"a", std::string("\xFF")}});
  EXPECT_EQ(bad.body, "{\"a\":\"\xEF\xBF\xBD\",\"b\":1}");
}

}  // namespace
}  // namespace ombrel
