/*
 * Tests how a handler's JSON value becomes a Response: is_response_envelope decides whether a
 * value describes status, headers and body, response_from_value reads either kind, and
 * build_response and HttpError::to_envelope write envelopes that read back the same.
 * status_from_integer keeps a status within 0 to 65535 or returns the caller's fallback.
 */
#include "core/http/serialize.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/http/dispatch.hpp"
#include "core/http/http_error.hpp"

namespace ombrel {
namespace {

TEST(IsResponseEnvelope, Table) {
  struct Case {
    const char* json;
    bool envelope;
  };
  // An object with "body" is an envelope whatever else it holds; otherwise every key must be
  // status or headers, with an integer status and object or null headers, and at least one must be
  // present.
  const std::vector<Case> cases = {
      {R"({"body": 1})", true},
      {R"({"body": null, "anything": [1]})", true},  // "body" decides alone
      {R"({"status": 201})", true},
      {R"({"status": -5, "headers": null})", true},
      {R"({"headers": {"a": "b"}})", true},
      {R"({"status": 18446744073709551615})", true},  // unsigned is still an integer
      {R"({})", false},
      {R"({"status": 201, "data": 1})", false},
      {R"({"status": 2.5})", false},
      {R"({"status": "201"})", false},
      {R"({"headers": []})", false},
      {R"([1])", false},
      {R"("body")", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_response_envelope(Json::parse(c.json)), c.envelope) << c.json;
}

TEST(ResponseFromValue, Table) {
  struct Case {
    const char* json;
    std::uint16_t status;
    HeaderList headers;
    std::string body;
  };
  const HeaderList json_type = {{"content-type", "application/json"}};
  const HeaderList text_type = {{"content-type", "text/plain; charset=utf-8"}};
  // A value that is not an envelope becomes the whole body: a string as text, anything else as
  // JSON text.
  const std::vector<Case> cases = {
      {R"("hello")", 200, text_type, "hello"},
      {R"([1, 2])", 200, json_type, "[1,2]"},
      {R"({})", 200, json_type, "{}"},
      {R"(null)", 200, json_type, "null"},
      {R"({"status": 201, "data": 1})", 200, json_type, R"({"data":1,"status":201})"},
      // Envelopes.
      {R"({"status": 201})", 201, {}, ""},
      {R"({"status": "201", "body": "x"})", 200, {}, "x"},
      {R"({"body": "x", "status": 65536})", 65535, {}, "x"},
      {R"({"body": "x", "status": 65535})", 65535, {}, "x"},
      {R"({"body": "x", "status": 65534})", 65534, {}, "x"},
      {R"({"body": "x", "status": -1})", 65535, {}, "x"},
      {R"({"body": "x", "status": 9223372036854775808})", 200, {}, "x"},
      {R"({"body": "x", "status": 9223372036854775807})", 65535, {}, "x"},
      {R"({"body": "x", "status": 404.0})", 200, {}, "x"},
      {R"({"body": null, "status": 204})", 204, {}, ""},
      {R"({"body": {"b": 1, "a": [true]}})", 200, json_type, R"({"a":[true],"b":1})"},
      {R"({"body": 0})", 200, json_type, "0"},
      {R"({"body": {"a": 1}, "headers": {"Content-Type": "text/csv"}})",
       200,
       {{"Content-Type", "text/csv"}},
       R"({"a":1})"},
      {R"({"body": [1], "headers": {"x-n": 5, "x-b": true, "x-o": {"k": null}, "x-s": "s"}})",
       200,
       {{"x-b", "true"}, {"x-n", "5"}, {"x-o", R"({"k":null})"}, {"x-s", "s"}, {"content-type", "application/json"}},
       "[1]"},
      {R"({"body": "x", "headers": {"X-A": "1"}})", 200, {{"X-A", "1"}}, "x"},
      // A list is the field repeated, one line per item in order.
      {R"({"body": "x", "headers": {"set-cookie": ["a=1", "b=2"], "x-n": [1], "x-none": []}})",
       200,
       {{"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"x-n", "1"}},
       "x"},
      // An empty list writes no line, so the JSON body still gets its type.
      {R"({"body": [1], "headers": {"content-type": []}})", 200, json_type, "[1]"},
      {R"({"body": "x", "headers": null})", 200, {}, "x"},
      {R"({"body": "x", "headers": "nope"})", 200, {}, "x"},
      {R"({"body": "x", "headers": {}})", 200, {}, "x"},
  };
  // In envelopes, an integer status outside 0 to 65535 becomes 65535, as with -1 and 2^63 - 1,
  // while a number beyond the signed 64-bit range, a float or a string leaves 200. Header keys
  // keep their case and come out sorted, non-string values are written as JSON, and a JSON content
  // type is appended only for a non-null, non-string body when no content type is named.
  for (const Case& c : cases) {
    const Response r = response_from_value(Json::parse(c.json));
    EXPECT_EQ(r.status, c.status) << c.json;
    EXPECT_EQ(r.headers, c.headers) << c.json;
    EXPECT_EQ(r.body, c.body) << c.json;
  }
}

TEST(BuildResponse, EnvelopesKeepKeysSortedAndLabelJsonBodies) {
  // String and null bodies get no headers key, and keys are written in sorted order.
  EXPECT_EQ(write_json(build_response("hi", 200, {})), R"({"body":"hi","status":200})");
  EXPECT_EQ(write_json(build_response(nullptr, 204, {})), R"({"body":null,"status":204})");
  EXPECT_EQ(write_json(build_response(Json{{"a", 1}}, 200, {})),
            R"({"body":{"a":1},"headers":{"content-type":"application/json"},"status":200})");
  // A content type named in any letter case is the only one.
  EXPECT_EQ(write_json(build_response(Json{{"a", 1}}, 200, {{"Content-Type", "text/html"}})),
            R"({"body":{"a":1},"headers":{"Content-Type":"text/html"},"status":200})");
  EXPECT_EQ(write_json(build_response(Json::array(), 200, {{"content-type", "text/csv"}})),
            R"({"body":[],"headers":{"content-type":"text/csv"},"status":200})");
}

TEST(StatusFromInteger, OutOfRangeGivesTheCallersFallback) {
  // Rows are value, fallback, expected; 0 and 65535 are still in range.
  const std::tuple<std::int64_t, std::uint16_t, std::uint16_t> cases[] = {
      {0, 200, 0}, {201, 200, 201}, {65535, 200, 65535}, {65536, 200, 200}, {70000, 65535, 65535}, {-1, 200, 200},
  };
  for (const auto& [value, fallback, expected] : cases) EXPECT_EQ(status_from_integer(value, fallback), expected) << value;
}

TEST(BuildResponse, EnvelopeReadsBackAsTheSameResponse) {
  // The given headers keep their order and spelling, and the named Content-Type stops the JSON one
  // from being added.
  const Response r =
      response_from_value(build_response(Json{{"a", 1}}, 201, {{"Content-Type", "text/html"}, {"X-B", "2"}}));
  EXPECT_EQ(r.status, 201);
  const HeaderList expected = {{"Content-Type", "text/html"}, {"X-B", "2"}};
  EXPECT_EQ(r.headers, expected);
  EXPECT_EQ(r.body, R"({"a":1})");
}

TEST(HttpError, EnvelopeCarriesTheDetailBodyItself) {
  const HttpError text{"bad", {}, 400};
  // Empty headers are left out of the envelope, and a JSON detail body gets the JSON content type
  // after the given headers.
  EXPECT_EQ(write_json(text.to_envelope()), R"({"body":"bad","status":400})");
  const HttpError detail{Json{{"detail", "no such user"}}, {{"X-A", "1"}}, 404};
  EXPECT_EQ(
      write_json(detail.to_envelope()),
      R"({"body":{"detail":"no such user"},"headers":{"X-A":"1","content-type":"application/json"},"status":404})");
}

}  // namespace
}  // namespace ombrel
