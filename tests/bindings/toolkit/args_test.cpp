/*
 * Checks the argument binder behind method_def against CPython itself. Each Signature is paired
 * with an equivalent def, both are called with the same call text, and their TypeError messages
 * must match word for word. Implementations pack their bound arguments into a tuple, so the
 * result's repr shows which value went to which parameter. A further test converts arguments to
 * typed C++ parameters and counts calls to show that a conversion failure stops before the
 * implementation runs. python_def and outcome run source in fresh globals that hold only
 * __builtins__, so no call sees another's names.
 */
#include "bindings/toolkit/args.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/bindings/interpreter.hpp"

namespace ombrel::py {
namespace {

using testing::eval;
using testing::repr;
using testing::take_error;

// One signature with every kind of parameter, and the same as a Python def.
const Signature kEveryKind("f", {positional_only("a"), positional_only("b", "None"), arg("c", "None"), arg("d", "None"),
                                 keyword_only("e"), keyword_only("g", "None")});
// Must declare the same parameters, defaults and kinds as kEveryKind; the def's error text is the
// reference that ours must equal.
constexpr const char* kEveryKindDef = "def f(a, b=None, /, c=None, d=None, *, e, g=None): pass";

PyRef every_kind_impl(PyObject*, PyObject* a, PyObject* b, PyObject* c, PyObject* d, PyObject* e, PyObject* g) {
  // Absent optional arguments show up as None in this tuple, as the expected reprs in the tests
  // show.
  return PyRef::checked(PyTuple_Pack(6, a, b, c, d, e, g));
}
// method_def takes one converter per implementation parameter after the first, in signature order;
// Object matches a PyObject* parameter.
PyMethodDef every_kind_def = method_def<kEveryKind, every_kind_impl, Object, Object, Object, Object, Object, Object>();

const Signature kPlain("f", {positional_only("a"), arg("c"), arg("d", "None"), keyword_only("e"),
                             keyword_only("g", "None")});
constexpr const char* kPlainDef = "def f(a, /, c, d=None, *, e, g=None): pass";
PyRef plain_impl(PyObject*, PyObject* a, PyObject* c, PyObject* d, PyObject* e, PyObject* g) {
  return PyRef::checked(PyTuple_Pack(5, a, c, d, e, g));
}
PyMethodDef plain_def = method_def<kPlain, plain_impl, Object, Object, Object, Object, Object>();

const Signature kNone("f", {});
constexpr const char* kNoneDef = "def f(): pass";
PyRef none_impl(PyObject*) { return PyRef::borrow(Py_None); }
PyMethodDef none_def = method_def<kNone, none_impl>();

const Signature kKwargs("f", {arg("a"), var_keyword("kwargs")});
constexpr const char* kKwargsDef = "def f(a, **kwargs): pass";
// The KwArgs converter delivers the extra keywords as an owned PyRef to a dict, which is empty
// when there are none.
PyRef kwargs_impl(PyObject*, PyObject* a, PyRef kwargs) { return PyRef::checked(PyTuple_Pack(2, a, kwargs.get())); }
PyMethodDef kwargs_def = method_def<kKwargs, kwargs_impl, Object, KwArgs>();

PyRef python_def(const char* source) {
  PyRef globals = eval("{'__builtins__': __builtins__}");
  PyRef ran = PyRef::steal(PyRun_String(source, Py_file_input, globals.get(), globals.get()));
  EXPECT_TRUE(ran) << take_error();
  // PyDict_GetItemString returns a borrowed reference, so it is wrapped with borrow rather than
  // steal.
  return PyRef::borrow(PyDict_GetItemString(globals.get(), "f"));
}

// The message a call raises (or the result's repr), calling with Python
// source text for the arguments: "f(1, 2, e=3)" becomes `f(1, 2, e=3)`.
std::string outcome(PyObject* function, const std::string& call) {
  PyRef globals = eval("{'__builtins__': __builtins__}");
  PyDict_SetItemString(globals.get(), "f", function);
  PyRef result = PyRef::steal(PyRun_String(call.c_str(), Py_eval_input, globals.get(), globals.get()));
  // A failing call gives text such as "TypeError: f() missing ..."; a successful one gives the
  // repr of its result.
  if (!result) return take_error();
  return repr(result.get());
}

TEST(Arguments, ArityAndKeywordErrorsReadAsTheInterpreterWritesThem) {
  struct Table {
    PyMethodDef* def;
    const char* python;
    std::vector<const char*> calls;
  };
  const std::vector<Table> tables = {
      {&plain_def,
       kPlainDef,
       {"f()", "f(1)", "f(1, 2)", "f(1, e=5)", "f(1, 2, 3, 4)", "f(1, 2, 3, 4, e=5)", "f(1, 2, 3, 4, e=5, g=6)",
        "f(1, 2, e=5, x=1)", "f(1, 2, c=3, e=5)", "f(a=1, c=2, e=3)", "f(1, 2, 3, 4, 5, x=1)", "f(c=2, x=1, a=1)",
        "f(1, 2, d=3, e=4, g=5)", "f(e=1)", "f(1, 2, 3)", "f(*range(9))", "f(1, 2, **{'e': 5, 'd': 6})"}},
      {&none_def, kNoneDef, {"f()", "f(1)", "f(1, 2)", "f(x=1)", "f(1, x=1)"}},
      {&kwargs_def, kKwargsDef, {"f()", "f(1, 2)", "f(1, b=2, a=3)", "f(1, b=2)", "f(a=1)"}},
  };
  for (const Table& table : tables) {
    PyRef ours = make_function(*table.def, eval("__import__('sys')").get());
    PyRef theirs = python_def(table.python);
    for (const char* call : table.calls) {
      const std::string expected = outcome(theirs.get(), call);
      const std::string got = outcome(ours.get(), call);
      // Only TypeError text is compared exactly: the def returns None on success while ours
      // returns the packed tuple, so for calls Python accepts, the check is only that ours raises
      // no TypeError.
      if (expected.rfind("TypeError", 0) == 0) {
        EXPECT_EQ(got, expected) << table.python << "  called as  " << call;
      } else {
        EXPECT_EQ(got.rfind("TypeError", 0), std::string::npos)
            << table.python << "  called as  " << call << ": " << got;
      }
    }
  }
}

TEST(Arguments, PositionalOnlyByKeywordListsEveryName) {
  PyRef ours = make_function(every_kind_def, eval("__import__('sys')").get());
  // Both names appear in one message, joined inside a single pair of quotes, as CPython writes it.
  EXPECT_EQ(outcome(ours.get(), "f(a=1, b=2, e=3)"),
            "TypeError: f() got some positional-only arguments passed as keyword arguments: 'a, b'");
  EXPECT_EQ(outcome(ours.get(), "f(1, e=2)"), "(1, None, None, None, 2, None)");
  EXPECT_EQ(outcome(ours.get(), "f(1, 2, 3, 4, e=5, g=6)"), "(1, 2, 3, 4, 5, 6)");
  // The same checks in a def give the same text.
  PyRef theirs = python_def(kEveryKindDef);
  EXPECT_EQ(outcome(theirs.get(), "f(a=1, b=2, e=3)"),
            "TypeError: f() got some positional-only arguments passed as keyword arguments: 'a, b'");
}

TEST(Arguments, VarKeywordsCollectTheRestAndPositionalOnlyNames) {
  PyRef ours = make_function(kwargs_def, eval("__import__('sys')").get());
  EXPECT_EQ(outcome(ours.get(), "f(1, b=2, c=3)"), "(1, {'b': 2, 'c': 3})");
  EXPECT_EQ(outcome(ours.get(), "f(a=1)"), "(1, {})");
}

TEST(Arguments, TextSignatures) {
  // doc() puts the text signature before "\n--\n\n", the form from which Python reads a builtin's
  // signature out of its docstring.
  EXPECT_STREQ(kEveryKind.doc(), "f(a, b=None, /, c=None, d=None, *, e, g=None)\n--\n\n");
  EXPECT_STREQ(kKwargs.doc(), "f(a, **kwargs)\n--\n\n");
  const Signature method = Signature::method("T", "m", {arg("x"), keyword_only("y", "...")}, "Does m.");
  // method puts $self before the parameters to mark the bound one, and the docstring follows the
  // separator.
  EXPECT_STREQ(method.doc(), "m($self, x, *, y=...)\n--\n\nDoes m.");
  const Signature constructor = Signature::constructor("T", {arg("request")});
  // A constructor's text signature carries the type name and has no $self.
  EXPECT_STREQ(constructor.doc(), "T(request)\n--\n\n");
}

// Conversion happens in signature order, after binding, and stops at the
// first failure.
const Signature kTyped("t", {arg("s"), arg("n", "0"), arg("m", "None"), arg("roots", "None")});
// Counts runs of the implementation, so a case can show that a conversion error stopped the call
// first.
int typed_calls = 0;
PyRef typed_impl(PyObject*, std::string_view s, unsigned short n, std::optional<SortedTextMap> m,
                 std::optional<std::vector<std::string>> roots) {
  ++typed_calls;
  // An absent optional reports -1 so None and an empty container differ: ('x', 1, -1, 0) means m
  // was None and roots an empty list.
  return PyRef::checked(Py_BuildValue("(s#Hnn)", s.data(), static_cast<Py_ssize_t>(s.size()), n,
                                      static_cast<Py_ssize_t>(m ? m->size() : -1),
                                      static_cast<Py_ssize_t>(roots ? roots->size() : -1)));
}
// Default<U16, 7> supplies 7 when n is absent, even though the signature text shows "0", as the
// first case expects.
PyMethodDef typed_def = method_def<kTyped, typed_impl, Str, Default<U16, 7>, Opt<StrMap>, Opt<StrSeq>>();

TEST(Arguments, ConvertersInSignatureOrder) {
  PyRef t = make_function(typed_def, eval("__import__('sys')").get());
  struct Case {
    const char* call;
    const char* outcome;
  };
  // f(1, 70000, ...) reports only s, because conversion stops at the first failure in signature
  // order. True converts to 1, being an int subclass. A str for roots is refused even though str
  // is a sequence.
  const std::vector<Case> cases = {
      {"f('x')", "('x', 7, -1, -1)"},
      {"f('x', 65535, {'a': 'b'}, ('r', 's'))", "('x', 65535, 1, 2)"},
      {"f('x', True, None, [])", "('x', 1, -1, 0)"},
      {"f(1, 70000, [], 'r')", "TypeError: argument 's': must be str, not int"},
      {"f('x', 70000, [], 'r')", "OverflowError: Python int too large for C unsigned short"},
      {"f('x', -1)", "OverflowError: can't convert negative value to unsigned int"},
      {"f('x', 2**64)", "OverflowError: Python int too large to convert to C unsigned long"},
      {"f('x', 1.0)", "TypeError: argument 'n': must be int, not float"},
      {"f('x', None)", "TypeError: argument 'n': must be int, not None"},
      {"f('x', 1, [], 'r')", "TypeError: argument 'm': must be dict or None, not list"},
      {"f('x', 1, {1: 'a'})", "TypeError: argument 'm': keys must be str, not int"},
      {"f('x', 1, {'a': b'b'})", "TypeError: argument 'm': values must be str, not bytes"},
      {"f('x', 1, None, 'r')", "TypeError: argument 'roots': must be a sequence of str or None, not str"},
      {"f('x', 1, None, {'r'})", "TypeError: argument 'roots': must be a sequence of str or None, not set"},
      {"f('x', 1, None, ['r', 2])", "TypeError: argument 'roots': items must be str, not int"},
      {"f('\\ud800')",
       "UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed"},
      {"f(n=1)", "TypeError: t() missing 1 required positional argument: 's'"},
  };
  for (const Case& c : cases) {
    typed_calls = 0;
    const std::string got = outcome(t.get(), c.call);
    EXPECT_EQ(got, c.outcome) << c.call;
    // The implementation must run exactly once for a tuple result and never for an error.
    EXPECT_EQ(typed_calls, got[0] == '(' ? 1 : 0) << c.call;
  }
}

}  // namespace
}  // namespace ombrel::py
