/*
 * Table tests of conversions between Python values and the core's Json: py_to_json with
 * write_json, json_to_py, btree_to_pydict and py_value_to_response. A failing conversion throws
 * PyErrorAlreadySet, and take_error renders the pending Python error as "Type: text". Tables
 * therefore hold expected successes and failures alike as strings.
 */
#include "bindings/convert/json.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/bindings/interpreter.hpp"

namespace ombrel::py {
namespace {

using testing::eval;
using testing::repr;
using testing::take_error;

// Compact JSON of the conversion, or the error as "Type: text".
std::string to_json_text(const std::string& expression) {
  PyRef value = eval(expression);
  if (!value) return "<eval failed>";
  try {
    // Conversion and serialisation run together, so the expected strings are in write_json's
    // compact form.
    return write_json(py_to_json(value.get()));
  } catch (const PyErrorAlreadySet&) {
    return take_error();
  }
}

TEST(PyToJson, Table) {
  struct Case {
    const char* expression;
    const char* expected;
  };
  // Integers must fit a signed 64-bit value: -2**63 and 2**63 - 1 pass, and one past either end
  // overflows. NaN and the infinities become null, object keys come out sorted, and a lone
  // surrogate fails to encode as UTF-8.
  const std::vector<Case> cases = {
      {"None", "null"},
      {"True", "true"},
      {"1", "1"},
      {"-2**63", "-9223372036854775808"},
      {"2**63 - 1", "9223372036854775807"},
      {"2**63", "OverflowError: Python int too large to convert to C long"},
      {"-2**63 - 1", "OverflowError: Python int too large to convert to C long"},
      {"1.0", "1.0"},
      {"float('nan')", "null"},
      {"float('-inf')", "null"},
      {"'h\\u00e9'", "\"h\xc3\xa9\""},
      {"'\\ud800'",
       "UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed"},
      {"[1, [2, None]]", "[1,[2,null]]"},
      {"{'b': 1, 'a': 2}", R"({"a":2,"b":1})"},
      {"{1: 'a'}", "TypeError: dict keys must be str, not int"},
      {"{'a': {None: 1}}", "TypeError: dict keys must be str, not None"},
      {"{'a': [2**64]}", "OverflowError: Python int too large to convert to C long"},
      // Not arrays: tuples, sets and bytes convert through str().
      {"(1, 2)", "\"(1, 2)\""},
      {"{3}", R"("{3}")"},
      {"b'hi'", R"("b'hi'")"},
      {"bytearray(b'x')", "\"bytearray(b'x')\""},
      // Subclasses convert as their base type.
      {"__import__('enum').IntEnum('E', 'A B').B", "2"},
      {"type('F', (float,), {})(2.5)", "2.5"},
      {"type('S', (str,), {'__str__': lambda s: 'other'})('own')", "\"own\""},
      {"type('L', (list,), {})([1])", "[1]"},
      {"type('D', (dict,), {'items': lambda s: []})(a=1)", R"({"a":1})"},
      // Equal keys (a str subclass with its own hash): the later entry wins.
      {"{type('K', (str,), {'__hash__': lambda s: 1})('k'): 1, 'k': 2}", R"({"k":2})"},
      // str() failures propagate.
      {"type('X', (), {'__str__': lambda s: 1/0})()", "ZeroDivisionError: division by zero"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_json_text(c.expression), c.expected) << c.expression;
  // After every case, failing ones included, no Python error may be left pending.
  EXPECT_FALSE(PyErr_Occurred());
}

TEST(PyToJson, DeepNestingRaisesRecursionError) {
  for (const char* expression : {"__import__('functools').reduce(lambda v, _: [v], range(100000), [])",
                                 "__import__('functools').reduce(lambda v, _: {'a': v}, range(100000), {})"}) {
    // For both a list and a dict nested 100,000 deep, the result must start with RecursionError's
    // message.
    EXPECT_EQ(to_json_text(expression).rfind("RecursionError: maximum recursion depth exceeded", 0), 0u) << expression;
  }
}

TEST(JsonToPy, Table) {
  struct Case {
    const char* json;
    const char* expected_repr;
  };
  // In this direction integers beyond signed 64 bits convert exactly, 2**64 - 1 and 2**63 among
  // them, and object keys come back sorted.
  const std::vector<Case> cases = {
      {"null", "None"},
      {"true", "True"},
      {"-5", "-5"},
      {"18446744073709551615", "18446744073709551615"},
      {"9223372036854775808", "9223372036854775808"},
      {"2.5", "2.5"},
      {R"("h\u00e9")", "'hé'"},
      {"[1, [2], {}]", "[1, [2], {}]"},
      {R"({"b": 1, "a": {"d": null, "c": false}})", "{'a': {'c': False, 'd': None}, 'b': 1}"},
  };
  for (const Case& c : cases) {
    PyRef value = json_to_py(Json::parse(c.json));
    EXPECT_EQ(repr(value.get()), c.expected_repr) << c.json;
  }
  // Invalid UTF-8 inside the core's text never fails: it reads as U+FFFD.
  EXPECT_EQ(repr(json_to_py(Json(std::string("a\xff"))).get()), "'a\xef\xbf\xbd'");
}

TEST(JsonToPy, DeepNestingRaisesRecursionError) {
  Json deep = Json::array();
  // Each pass wraps the previous array in a new one, so the loop builds 5000 levels. The
  // conversion must raise RecursionError rather than return.
  for (int i = 0; i < 5000; ++i) deep = Json::array({std::move(deep)});
  EXPECT_THROW(json_to_py(deep), PyErrorAlreadySet);
  EXPECT_EQ(take_error().rfind("RecursionError: maximum recursion depth exceeded", 0), 0u);
}

TEST(BtreeToPydict, KeepsTheMapOrder) {
  PyRef dict = btree_to_pydict({{"X-B", "2"}, {"X-A", "1"}});
  // X-B is given first, yet X-A leads: the map sorts its keys and the dict keeps that order.
  EXPECT_EQ(repr(dict.get()), "{'X-A': '1', 'X-B': '2'}");
}

struct ResponseCase {
  const char* expression;
  std::uint16_t status;
  HeaderList headers;
  std::string body;
};

// The headers expected for a value sent as JSON and as text.
const HeaderList kJson = {{"content-type", "application/json"}};
const HeaderList kText = {{"content-type", "text/plain; charset=utf-8"}};

TEST(PyValueToResponse, Table) {
  // A str is sent as text with 200, and other plain values as JSON. A status-only dict gives that
  // status with an empty body, while a dict with status and data becomes a JSON body with 200.
  // With body, status and headers apply, and headers keep their order and case. Bodies of bytes,
  // bytearray, memoryview or sequences of ints 0-255 are raw with no content type; [256] and [-1]
  // go through JSON.
  const std::vector<ResponseCase> cases = {
      {"'hello'", 200, kText, "hello"},
      {"[1, 2]", 200, kJson, "[1,2]"},
      {"None", 200, kJson, "null"},
      {"b'hi'", 200, kText, "b'hi'"},  // bytes outside a dict go through str()
      // Envelopes.
      {"{'status': 201}", 201, {}, ""},
      {"{'status': 201, 'data': 1}", 200, kJson, R"({"data":1,"status":201})"},
      {"{'body': 'text'}", 200, {}, "text"},
      {"{'body': [104, 'x']}", 200, kJson, R"([104,"x"])"},
      {"{'body': [256]}", 200, kJson, "[256]"},
      {"{'body': [-1]}", 200, kJson, "[-1]"},
      {"{'body': {'a': 1}, 'headers': {'Content-Type': 'text/csv'}}",
       200,
       {{"Content-Type", "text/csv"}},
       R"({"a":1})"},
      // Raw bodies: bytes, bytearray, or any sequence of ints 0-255.
      {"{'body': b'\\x00\\x01', 'status': 201}", 201, {}, std::string("\x00\x01", 2)},
      {"{'body': [104, 105]}", 200, {}, "hi"},
      {"{'body': []}", 200, {}, ""},
      {"{'body': (1, 255)}", 200, {}, "\x01\xff"},
      {"{'body': range(97, 100)}", 200, {}, "abc"},
      {"{'body': memoryview(b'mv')}", 200, {}, "mv"},
      {"{'body': bytearray(b'ab'), 'headers': {'X-B': 'b', 'X-A': 'a'}}", 200, {{"X-B", "b"}, {"X-A", "a"}}, "ab"},
      {"type('D', (dict,), {})(body=b'x', status=204)", 204, {}, "x"},
      // A raw body's status: an int that fits 16 bits, else 200.
      {"{'body': b'', 'status': 'x'}", 200, {}, ""},
      {"{'body': b'', 'status': 70000}", 200, {}, ""},
      {"{'body': b'', 'status': -1}", 200, {}, ""},
      {"{'body': b'', 'status': 65535}", 65535, {}, ""},
  };
  for (const ResponseCase& c : cases) {
    PyRef value = eval(c.expression);
    try {
      const Response r = py_value_to_response(value.get());
      EXPECT_EQ(r.status, c.status) << c.expression;
      EXPECT_EQ(r.headers, c.headers) << c.expression;
      EXPECT_EQ(r.body, c.body) << c.expression;
    } catch (const PyErrorAlreadySet&) {
      // A raising conversion fails only this case, with the Python error shown, and the loop goes
      // on.
      ADD_FAILURE() << c.expression << ": " << take_error();
    }
  }
}

TEST(PyValueToResponse, Errors) {
  struct Case {
    const char* expression;
    const char* error;
  };
  // Header names must be str, values str or lists of str, and headers a dict; a JSON body keeps
  // the str-key rule. Each case compares the exact message, not only the type.
  const std::vector<Case> cases = {
      {"{'body': b'ok', 'headers': {'X-A': 1}}",
       "TypeError: response header values must be str or a list of str, not int"},
      {"{'body': b'ok', 'headers': {'X-A': ['a', 1]}}",
       "TypeError: response header values must be str or a list of str, not a list holding int"},
      {"{'body': b'ok', 'headers': {1: 'a'}}", "TypeError: response header names must be str, not int"},
      {"{'body': b'ok', 'headers': None}", "TypeError: response headers must be dict, not None"},
      {"{'body': b'ok', 'headers': [('a', 'b')]}", "TypeError: response headers must be dict, not list"},
      {"{'body': {1: 2}}", "TypeError: dict keys must be str, not int"},
  };
  for (const Case& c : cases) {
    PyRef value = eval(c.expression);
    EXPECT_THROW(py_value_to_response(value.get()), PyErrorAlreadySet) << c.expression;
    EXPECT_EQ(take_error(), c.error) << c.expression;
  }
}

TEST(PyValueToResponse, ASequenceThatFailsToReadIsNotRaw) {
  // __len__ works, __getitem__ raises: the error is dropped and the body
  // converts as a JSON value, here a string through str(), sent as text.
  PyRef value = eval(
      "{'body': type('Q', (), {'__len__': lambda s: 1, '__getitem__': lambda s, i: 1/0, "
      "'__str__': lambda s: 'q'})()}");
  const Response r = py_value_to_response(value.get());
  // The dropped read error must not stay pending.
  EXPECT_FALSE(PyErr_Occurred());
  EXPECT_TRUE(r.headers.empty());
  EXPECT_EQ(r.body, "q");
}

TEST(PyValueToResponse, LeavesReferenceCountsAsTheyWere) {
  PyRef item = eval("[7] * 3");
  PyRef value = eval("{}");
  PyDict_SetItemString(value.get(), "body", item.get());
  const Py_ssize_t before = Py_REFCNT(item.get());
  for (int i = 0; i < 10; ++i) (void)py_value_to_response(value.get());
  // Ten conversions must leave the body list's reference count as it was, so none keeps or drops a
  // reference.
  EXPECT_EQ(Py_REFCNT(item.get()), before);
}

}  // namespace
}  // namespace ombrel::py
