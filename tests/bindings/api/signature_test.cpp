/*
 * Tests extract_param_specs, is_none_type and is_union_origin against functions defined in one
 * embedded Python source. SetUpTestSuite runs that source once into a globals dict that every test
 * shares. describe looks a function up by name, runs the extraction and renders each spec
 * compactly. It turns a Python error into its "Type: text" form, so success and failure compare
 * alike as strings.
 */
#include "bindings/api/signature.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/bindings/interpreter.hpp"

namespace ombrel::py {
namespace {

using testing::eval;
using testing::take_error;

// Functions to analyse, defined once; each test case names one.
const char* const kSource = R"(
import typing
from typing import Any, Optional, Union

class Named:
    pass
Named.__name__ = "float"

class MyInt(int):
    pass

class BadEq:
    def __eq__(self, other):
        raise ValueError("no comparing")

class NoneLike:
    def __eq__(self, other):
        return other is None

def plain(self, a, b=1, *args, c, **kw): pass
def typed(self, id: int, limit: int = 5, ratio: float = 0.5, flag: Optional[bool] = None, name: str = ""): pass
def nones(x: None, y: "None", z: Optional[None] = None): pass
def unions(a: Union[int, str], b: int | None, c: Optional[Union[int, float]], d: Union[None, float]): pass
def anys(a: Any, b: Named, c: MyInt, d: list, e: typing.List[int], f: dict[str, int]): pass
def strings_resolved(a: "int", b: "Optional[float]"): pass
def strings_unresolved(a: "int", b: "Unknown", c: bool): pass
def cls_kept(cls, self): pass
def only_self(self): pass
def bad_default(a=BadEq()): pass
def none_like(a: NoneLike()): pass
class Api:
    def method(self, n: int): pass
bound = Api().method
)";

class SignatureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    globals_ = eval("{'__builtins__': __builtins__, '__name__': 'sigtest'}").release();
    // In Py_file_input mode the classes and functions become globals of that dict; a failure stops
    // the suite and shows the Python error.
    PyRef ran = PyRef::steal(PyRun_String(kSource, Py_file_input, globals_, globals_));
    ASSERT_TRUE(ran) << take_error();
  }

  // "name:kind" with "?" when optional and "=" when it has a default.
  static std::string describe(const char* function) {
    PyObject* func = PyDict_GetItemString(globals_, function);
    if (func == nullptr) return std::string("no function ") + function;
    try {
      std::string out;
      for (const ParamSpec& spec : extract_param_specs(func)) {
        // Indexed by spec.kind's integer value, so this order must match the enumeration's order.
        static const char* const kinds[] = {"str", "int", "float", "bool", "auto"};
        if (!out.empty()) out += " ";
        // For example, limit: int = 5 renders as "limit:int=" and flag: Optional[bool] = None as
        // "flag:bool?=".
        out += spec.name + ":" + kinds[static_cast<int>(spec.kind)];
        if (spec.optional) out += "?";
        if (spec.has_default) out += "=";
      }
      return out;
    } catch (const PyErrorAlreadySet&) {
      return take_error();
    }
  }

  static inline PyObject* globals_ = nullptr;  // kept for the process
};

TEST_F(SignatureTest, ClassifiesEachParameter) {
  // Unannotated parameters and unrecognised hints such as Any or list read as str. Named reads as
  // float through its __name__. A leading self is dropped, while cls is kept. In bad_default, the
  // ValueError from the default's __eq__ reaches describe as the expected text.
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "a:str b:str= args:str c:str kw:str"},
      {"typed", "id:int limit:int= ratio:float= flag:bool?= name:str="},
      {"nones", "x:str? y:str? z:str?="},
      // A union without None is judged by the union object's own name.
      {"unions", "a:str b:int? c:str d:float?"},
      // A subclass of int is judged by its own name.
      {"anys", "a:str b:float c:str d:str e:str f:str"},
      {"strings_resolved", "a:int b:float?"},
      // One unresolvable hint drops the hints of every parameter.
      {"strings_unresolved", "a:str b:str c:bool"},
      {"cls_kept", "cls:str"},
      {"only_self", ""},
      {"bound", "n:int"},
      {"none_like", "a:str?"},
      {"bad_default", "ValueError: no comparing"},
  };
  for (const auto& [function, expected] : cases) EXPECT_EQ(describe(function), expected) << function;
}

TEST_F(SignatureTest, NotCallableFails) {
  PyRef number = eval("42");
  EXPECT_THROW(extract_param_specs(number.get()), PyErrorAlreadySet);
  // rfind at position 0 is a prefix test: the message must start with "TypeError: ".
  EXPECT_EQ(take_error().rfind("TypeError: ", 0), 0u);
}

TEST_F(SignatureTest, NoneTypeAndUnionOrigins) {
  PyRef none_type = eval("type(None)");
  PyRef bad = eval("type('B', (), {'__eq__': lambda s, o: 1 / 0})()");
  EXPECT_TRUE(is_none_type(none_type.get()));
  EXPECT_TRUE(is_none_type(Py_None));
  // An object whose __eq__ raises is judged not None, and the next line checks that the comparison
  // leaves no error set.
  EXPECT_FALSE(is_none_type(bad.get()));
  EXPECT_FALSE(PyErr_Occurred());
  PyRef union_origin = eval("__import__('typing').get_origin(__import__('typing').Union[int, str])");
  PyRef pipe_origin = eval("__import__('typing').get_origin(int | str)");
  PyRef list_origin = eval("list");
  // Both typing.Union and the X | Y form count as union origins; a plain class such as list does
  // not.
  EXPECT_TRUE(is_union_origin(union_origin.get()));
  EXPECT_TRUE(is_union_origin(pipe_origin.get()));
  EXPECT_FALSE(is_union_origin(list_origin.get()));
}

}  // namespace
}  // namespace ombrel::py
