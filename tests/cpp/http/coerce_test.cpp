/*
 * Tests the conversion of parameter text to JSON by kind, and bind_args, which fills each
 * ParamSpec from path parameters, the query or a JSON body. bind flattens the result into one JSON
 * object keyed by spec name, or into an error envelope, so each case compares a whole object.
 * Every value comparison also compares shape, because Json equality alone treats 3 and 3.0 as
 * equal.
 */
#include "core/http/coerce.hpp"

#include <gtest/gtest.h>

namespace ombrel {
namespace {

// "float", "int" or the JSON type's name: 3.0 and 3 compare equal as values.
std::string shape(const Json& value) {
  // Float is tested first because is_number also holds for floats.
  if (value.is_number_float()) return "float";
  if (value.is_number()) return "int";
  // Non-numbers report the library's type name, so a string never matches a number.
  return value.type_name();
}

// Names are trimmed and matched ignoring case, with several aliases per kind. Empty means Auto,
// and anything unrecognised, even "in t", falls back to Str.
TEST(ParamKindFromName, Table) {
  const std::pair<const char*, ParamKind> cases[] = {
      {" Integer ", ParamKind::Int}, {"i64", ParamKind::Int},      {"DOUBLE", ParamKind::Float},
      {"f64", ParamKind::Float},     {"number", ParamKind::Float}, {"Boolean", ParamKind::Bool},
      {"", ParamKind::Auto},         {" auto", ParamKind::Auto},   {"uuid", ParamKind::Str},
      {"str", ParamKind::Str},       {"string", ParamKind::Str},   {"in t", ParamKind::Str},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(param_kind_from_name(name), kind) << name;
}

// Int takes one optional sign and leading zeros within the int64 range; overflow or any stray
// character, blanks included, returns the raw text as a string. Float follows the same rule,
// keeping out-of-range and non-finite text as text, while underflow rounds to 0.0. Bool is true
// only for whole words such as Yes, ON or 1, in any case, and false for everything else. Auto
// tries an integer, then a float, then true/false, and otherwise keeps the text.
TEST(CoerceParam, ByKind) {
  const std::tuple<const char*, ParamKind, Json> cases[] = {
      {"+7", ParamKind::Int, 7},
      {"-0", ParamKind::Int, 0},
      {"007", ParamKind::Int, 7},
      {"-9223372036854775808", ParamKind::Int, INT64_MIN},
      {"9223372036854775808", ParamKind::Int, "9223372036854775808"},
      {" 7", ParamKind::Int, " 7"},
      {"-", ParamKind::Int, "-"},
      {"+-1", ParamKind::Int, "+-1"},
      {"1_000", ParamKind::Int, "1_000"},
      {"1.5", ParamKind::Int, "1.5"},
      {"", ParamKind::Int, ""},
      {"3", ParamKind::Float, 3.0},
      {"-.5e1", ParamKind::Float, -5.0},
      {"+2.", ParamKind::Float, 2.0},
      {"1e-400", ParamKind::Float, 0.0},
      {"1e400", ParamKind::Float, "1e400"},
      {"inf", ParamKind::Float, "inf"},
      {"NaN", ParamKind::Float, "NaN"},
      {"0x10", ParamKind::Float, "0x10"},
      {"1.5 ", ParamKind::Float, "1.5 "},
      {"+-1", ParamKind::Float, "+-1"},
      {"Yes", ParamKind::Bool, true},
      {"ON", ParamKind::Bool, true},
      {"1", ParamKind::Bool, true},
      {"y", ParamKind::Bool, false},
      {"t", ParamKind::Bool, false},
      {"2", ParamKind::Bool, false},
      {"TRUE ", ParamKind::Bool, false},
      {"", ParamKind::Bool, false},
      {"007", ParamKind::Auto, 7},
      {"1", ParamKind::Auto, 1},
      {"1.0", ParamKind::Auto, 1.0},
      {"1e3", ParamKind::Auto, 1000.0},
      {"inf", ParamKind::Auto, "inf"},
      {"nan", ParamKind::Auto, "nan"},
      {"FALSE", ParamKind::Auto, false},
      {"True", ParamKind::Auto, true},
      {"yes", ParamKind::Auto, "yes"},
      {"", ParamKind::Auto, ""},
      {"42", ParamKind::Str, "42"},
  };
  for (const auto& [raw, kind, expected] : cases) {
    const Json got = coerce_param(raw, kind);
    EXPECT_EQ(got, expected) << raw << " kind " << int(kind);
    // shape catches an int where a float was expected, which the equality check above would let
    // through.
    EXPECT_EQ(shape(got), shape(expected)) << raw << " kind " << int(kind);
  }
}

// The bound values as a JSON object, or the error's envelope.
Json bind(const std::vector<ParamSpec>& specs, Request request) {
  // The result is a variant holding either an HttpError or the bound arguments.
  auto result = bind_args(specs, request);
  if (auto* error = std::get_if<HttpError>(&result)) return Json{{"error", error->to_envelope()}};
  Json out = Json::object();
  // arg.spec indexes specs, and assigning by name lets a later spec with the same name overwrite
  // an earlier one; parameters that were skipped stay absent.
  for (const BoundArg& arg : std::get<BoundArgs>(result)) out[specs[arg.spec].name] = arg.value;
  return out;
}

// Request to "/x" with no headers; params carries path parameters and query the query values.
Request make(std::string method, std::string body, TextMap params = {}, TextMap query = {}) {
  Request request(std::move(method), "/x", {}, std::move(body));
  request.params = std::move(params);
  request.query = std::move(query);
  return request;
}

// Aggregate field order is name, optional, has_default, kind, which differs from this function's
// argument order.
ParamSpec spec(std::string name, ParamKind kind, bool optional = false, bool has_default = false) {
  return ParamSpec{std::move(name), optional, has_default, kind};
}

// A body of "[1]" is not an object, and "{not json" does not parse, so page is missing and binds
// as null; with a default, it is left out entirely. Method names match in any case, as "post"
// shows.
TEST(BindArgs, BySource) {
  const std::vector<ParamSpec> id{spec("id", ParamKind::Int)};
  const std::vector<ParamSpec> page{spec("page", ParamKind::Int)};
  const std::vector<ParamSpec> page_default{spec("page", ParamKind::Int, false, true)};
  // Path parameters win over the query and the body.
  EXPECT_EQ(bind(id, make("GET", "", {{"id", "5"}}, {{"id", "9"}})), (Json{{"id", 5}}));
  EXPECT_EQ(bind(id, make("POST", R"({"id": 7})", {{"id", "5"}})), (Json{{"id", 5}}));
  // Methods with a body read the body object and never the query, in any case.
  EXPECT_EQ(bind(page, make("POST", R"({"page": 2})", {}, {{"page", "3"}})), (Json{{"page", 2}}));
  EXPECT_EQ(bind(page, make("post", " \n{\"page\": \"4\"} ", {}, {{"page", "3"}})), (Json{{"page", 4}}));
  EXPECT_EQ(bind(page, make("PATCH", "[1]", {}, {{"page", "3"}})), (Json{{"page", nullptr}}));
  EXPECT_EQ(bind(page_default, make("PUT", "[1]", {}, {{"page", "3"}})), Json::object());
  EXPECT_EQ(bind(page, make("POST", "{not json", {}, {})), (Json{{"page", nullptr}}));
  EXPECT_EQ(bind(page, make("POST", "", {}, {})), (Json{{"page", nullptr}}));
  // Other methods read the query; a body there is ignored.
  EXPECT_EQ(bind(page, make("DELETE", R"({"page": 2})", {}, {{"page", "3"}})), (Json{{"page", 3}}));
  // Query text that is not a number stays text, and no error is raised.
  EXPECT_EQ(bind(page, make("GET", "", {}, {{"page", "x"}})), (Json{{"page", "x"}}));
  EXPECT_EQ(bind(page_default, make("GET", "", {}, {})), Json::object());
  // Auto reads as text in the binder.
  EXPECT_EQ(bind({spec("a", ParamKind::Auto)}, make("GET", "", {}, {{"a", "1"}})), (Json{{"a", "1"}}));
  // A later spec with the same name replaces the earlier entry.
  EXPECT_EQ(bind({spec("n", ParamKind::Str), spec("n", ParamKind::Int)}, make("GET", "", {}, {{"n", "2"}})),
            (Json{{"n", 2}}));
}

// A JSON string is coerced like query text. Values a kind cannot take come back as their compact
// JSON text, and a float never becomes an Int even when whole (2.0 gives "2.0"). Null gives "null"
// for numeric kinds, "" for Str and false for Bool, and the largest unsigned 64-bit number stays
// an integer.
TEST(BindArgs, BodyValuesByKind) {
  // One body, one spec per (value, kind) pair: {value name}_{kind}.
  const std::string body =
      R"({"s":"12","b":true,"i":1,"u":18446744073709551615,"f":1.5,"f2":2.0,"n":null,"a":[1,2],"o":{"k":1}})";
  const std::tuple<const char*, ParamKind, Json> cases[] = {
      {"s", ParamKind::Int, 12},      {"s", ParamKind::Float, 12.0},
      {"s", ParamKind::Bool, false},  {"s", ParamKind::Str, "12"},
      {"b", ParamKind::Bool, true},   {"b", ParamKind::Str, "true"},
      {"i", ParamKind::Int, 1},       {"u", ParamKind::Int, 18446744073709551615ull},
      {"i", ParamKind::Float, 1.0},   {"i", ParamKind::Bool, true},
      {"i", ParamKind::Str, "1"},     {"f", ParamKind::Int, "1.5"},
      {"f2", ParamKind::Int, "2.0"},  {"f", ParamKind::Float, 1.5},
      {"f", ParamKind::Bool, false},  {"f", ParamKind::Auto, "1.5"},
      {"n", ParamKind::Int, "null"},  {"n", ParamKind::Float, "null"},
      {"n", ParamKind::Bool, false},  {"n", ParamKind::Str, ""},
      {"a", ParamKind::Int, "[1,2]"}, {"a", ParamKind::Bool, false},
      {"a", ParamKind::Str, "[1,2]"}, {"o", ParamKind::Float, "{\"k\":1}"},
  };
  for (const auto& [name, kind, expected] : cases) {
    const Json got = bind({spec(name, kind)}, make("POST", body))[name];
    EXPECT_EQ(got, expected) << name << " kind " << int(kind);
    EXPECT_EQ(shape(got), shape(expected)) << name << " kind " << int(kind);
  }
  // Null for an optional parameter stays null.
  EXPECT_EQ(bind({spec("n", ParamKind::Str, true)}, make("POST", body)), (Json{{"n", nullptr}}));
  // Even with a default, an explicit null is bound rather than dropped.
  EXPECT_EQ(bind({spec("n", ParamKind::Int, true, true)}, make("PUT", body)), (Json{{"n", nullptr}}));
}

// A JSON true or false for an Int or Float spec is the only input bind_args refuses. The envelope
// has status 400, a JSON content-type and a detail naming the expected and found types.
TEST(BindArgs, BoolForANumberIsTheOnlyRefusal) {
  const Json int_error = Json{{"error",
                               {{"body", {{"detail", "expected int, got bool"}}},
                                {"headers", {{"content-type", "application/json"}}},
                                {"status", 400}}}};
  EXPECT_EQ(bind({spec("flag", ParamKind::Int)}, make("POST", R"({"flag": true})")), int_error);
  // Binding stops at the first error, whatever comes after.
  EXPECT_EQ(bind({spec("flag", ParamKind::Float), spec("flag", ParamKind::Int)},
                 make("POST", R"({"flag": false})"))["error"]["body"]["detail"],
            "expected float, got bool");
  // In the query, "true" is only text.
  EXPECT_EQ(bind({spec("flag", ParamKind::Int)}, make("GET", "", {}, {{"flag", "true"}})), (Json{{"flag", "true"}}));
}

}  // namespace
}  // namespace ombrel
