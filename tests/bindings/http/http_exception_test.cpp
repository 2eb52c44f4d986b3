/*
 * Tests is_http_exception against the companion package's http module, and envelope_to_py_dict
 * against Json values. Before each test, SetUp loads that module's file and registers it in
 * sys.modules, creating the bare package module only when none exists. envelope_of builds an
 * exception from an expression that sees the module as http. It renders the envelope returned, or
 * "none" when there is none.
 */
#include "bindings/http/http_exception.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/bindings/interpreter.hpp"

namespace ombrel::py {
namespace {

using testing::eval;
using testing::repr;
using testing::take_error;

// The companion package's real http module, loaded under its own name
// beneath a bare package module (the real __init__ needs the built
// extension).
class HttpExceptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string source =
        "import importlib.util, sys, types\n"
        "sys.modules.setdefault('ombrel_framework', types.ModuleType('ombrel_framework'))\n"
        "spec = importlib.util.spec_from_file_location('ombrel_framework.http', '" OMBREL_SOURCE_DIR
        "/python/ombrel_framework/http.py')\n"
        "module = importlib.util.module_from_spec(spec)\n"
        "spec.loader.exec_module(module)\n"
        "sys.modules['ombrel_framework.http'] = module\n";
    PyRef globals = eval("{'__builtins__': __builtins__}");
    PyRef ran = PyRef::steal(PyRun_String(source.c_str(), Py_file_input, globals.get(), globals.get()));
    ASSERT_TRUE(ran) << take_error();
  }

  // repr() of the envelope for the exception an expression makes, or "none".
  std::string envelope_of(const std::string& exception_expression) {
    PyRef exception =
        eval("(lambda http: " + exception_expression + ")(__import__('sys').modules['ombrel_framework.http'])");
    if (!exception) return "<eval failed>";
    PyRef envelope = is_http_exception(exception.get());
    // Rejecting an exception must leave no Python error set.
    EXPECT_FALSE(PyErr_Occurred()) << exception_expression << ": " << take_error();
    return envelope ? repr(envelope.get()) : "none";
  }
};

TEST_F(HttpExceptionTest, AnswersWithTheEnvelopeOrNothing) {
  struct Case {
    const char* exception;
    const char* envelope;
  };
  // The envelope carries the status and the detail as body; a dict body adds a JSON content type,
  // and empty headers are left out. The status must be an int in 0-65535. Non-dict or non-str
  // headers, a body dict with a non-str key, or a missing detail give none. The first none case
  // yields None itself, since __setattr__ returns None.
  const std::vector<Case> cases = {
      {"http.HTTPException(404, {'detail': 'no such user'})",
       "{'body': {'detail': 'no such user'}, 'headers': {'content-type': 'application/json'}, 'status': 404}"},
      {"http.HTTPException(404, 'gone', {})", "{'body': 'gone', 'status': 404}"},
      {"http.HTTPException(401, None, {'WWW-Authenticate': 'Basic'})",
       "{'body': None, 'headers': {'WWW-Authenticate': 'Basic'}, 'status': 401}"},
      {"type('Sub', (http.HTTPException,), {})(409)", "{'body': None, 'status': 409}"},
      {"http.HTTPException(0)", "{'body': None, 'status': 0}"},
      {"http.HTTPException(65535)", "{'body': None, 'status': 65535}"},
      // Attributes that do not fit: not an HTTP exception after all.
      {"http.HTTPException(404, 'x', None).__setattr__('headers', None) or None", "none"},
      {"(lambda e: (setattr(e, 'headers', None), e)[1])(http.HTTPException(404))", "none"},
      {"http.HTTPException(65536)", "none"},
      {"http.HTTPException(-1)", "none"},
      {"http.HTTPException('404')", "none"},
      {"http.HTTPException(404.0)", "none"},
      {"http.HTTPException(404, {1: 'x'})", "none"},
      {"http.HTTPException(404, 'x', {'X-A': 1})", "none"},
      {"(lambda e: (delattr(e, 'detail'), e)[1])(http.HTTPException(404))", "none"},
      {"ValueError('x')", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(envelope_of(c.exception), c.envelope) << c.exception;
}

TEST_F(HttpExceptionTest, AMissingCompanionModuleMeansNone) {
  PyRef modules = eval("__import__('sys').modules");
  PyRef saved = PyRef::borrow(PyDict_GetItemString(modules.get(), "ombrel_framework.http"));
  PyRef exception = eval("__import__('sys').modules['ombrel_framework.http'].HTTPException(404)");
  PyDict_SetItemString(modules.get(), "ombrel_framework.http", Py_None);  // import raises ImportError
  // With the module's import failing, no envelope comes back and the ImportError must not stay
  // pending.
  EXPECT_FALSE(is_http_exception(exception.get()));
  EXPECT_FALSE(PyErr_Occurred());
  // Restored so that later tests find the module again.
  PyDict_SetItemString(modules.get(), "ombrel_framework.http", saved.get());
}

TEST(EnvelopeToPyDict, OnlyObjects) {
  EXPECT_EQ(repr(envelope_to_py_dict(Json{{"status", 200}, {"body", "x"}}).get()), "{'body': 'x', 'status': 200}");
  // Any Json value that is not an object raises RuntimeError with this message.
  EXPECT_THROW(envelope_to_py_dict(Json::array()), PyErrorAlreadySet);
  EXPECT_EQ(take_error(), "RuntimeError: expected object envelope");
}

}  // namespace
}  // namespace ombrel::py
