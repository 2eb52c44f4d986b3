#pragma once
// Arguments of every function and method the module exposes.
//
// Each callable declares its parameters once, in a `Signature`: names, kinds
// and how defaults read. The same table gives the text signature shown by
// help() and inspect, binds a METH_FASTCALL | METH_KEYWORDS call (or a
// type's vectorcall) with the interpreter's own TypeError wording, and then
// converts each argument, in signature order, with a converter type. Nothing
// of the callable's work runs before every argument has converted.
//
// A module function in full:
//
//   PyRef http_error_to_response_impl(PyObject* module, std::uint16_t status, Json detail,
//                                     std::optional<SortedTextMap> headers);
//
//   const Signature kHttpErrorToResponse("http_error_to_response",
//                                        {arg("status"), arg("detail"), arg("headers")});
//   PyMethodDef http_error_to_response_def =
//       method_def<kHttpErrorToResponse, http_error_to_response_impl, U16, JsonValue, Opt<StrMap>>();
//
// and one line in module.cpp's member table:
//   {"http_error_to_response", function<http_error_to_response_def>},
//
// A method is the same with Signature::method("Settings", "get", ...), the
// object's own struct pointer as the implementation's first parameter, and
// the PyMethodDef in the type's method table.
//
// Wording of conversion failures: "argument 'status': must be int, not str",
// "argument 'path': must be str or None, not int", "argument 'headers':
// values must be str, not int". Bounded unsigned ints raise the interpreter's
// OverflowError texts ("can't convert negative value to unsigned int",
// "Python int too large for C unsigned short").

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/toolkit/guard.hpp"
#include "bindings/toolkit/pyref.hpp"
#include "core/base/text_map.hpp"

namespace ombrel::py {

enum class ParamKind : std::uint8_t {
  /// Only by position; shown before "/" in the text signature.
  positional_only,
  /// By position or by keyword.
  positional_or_keyword,
  /// Only by keyword; shown after "*".
  keyword_only,
  /// "**name": every keyword that names no other parameter, as a dict.
  var_keyword,
};

struct Param {
  const char* name;
  /// The default as the text signature shows it ("None", "200", "...");
  /// null for a parameter that must be given.
  const char* default_text = nullptr;
  ParamKind kind = ParamKind::positional_or_keyword;

  bool required() const noexcept { return default_text == nullptr && kind != ParamKind::var_keyword; }
};

constexpr Param arg(const char* name, const char* default_text = nullptr) {
  return Param{name, default_text, ParamKind::positional_or_keyword};
}
constexpr Param positional_only(const char* name, const char* default_text = nullptr) {
  return Param{name, default_text, ParamKind::positional_only};
}
constexpr Param keyword_only(const char* name, const char* default_text = nullptr) {
  return Param{name, default_text, ParamKind::keyword_only};
}
constexpr Param var_keyword(const char* name) { return Param{name, nullptr, ParamKind::var_keyword}; }

class Signature {
 public:
  /// A module function: messages and the text signature use `name`.
  Signature(const char* name, std::initializer_list<Param> params, std::string_view summary = {});
  /// A method of `owner`: messages say "Owner.name()", the text signature
  /// starts with "$self".
  static Signature method(const char* owner, const char* name, std::initializer_list<Param> params,
                          std::string_view summary = {});
  /// A type's constructor: its doc becomes the type's tp_doc, so the type's
  /// __text_signature__ reads "(params)".
  static Signature constructor(const char* type_name, std::initializer_list<Param> params,
                               std::string_view summary = {});

  /// The Python-visible name (PyMethodDef's ml_name).
  const char* name() const noexcept { return name_; }
  /// "name(sig)\n--\n\n" followed by the summary: the docstring convention
  /// from which CPython reads __text_signature__.
  const char* doc() const noexcept { return doc_.c_str(); }
  std::span<const Param> params() const noexcept { return params_; }

  /// Sorts a vectorcall's arguments into one borrowed slot per parameter,
  /// null where left out; the var-keyword slot gets `extra`, a dict made for
  /// it. Raises TypeError in the interpreter's wording when the call does
  /// not fit. Checks in the interpreter's order: keywords as they come,
  /// then too many positional arguments, then missing ones.
  void bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots, PyRef& extra) const;

 private:
  Signature(const char* owner, const char* name, std::initializer_list<Param> params, std::string_view summary,
            bool is_method, bool is_constructor);

  std::ptrdiff_t find_keyword(PyObject* keyword) const;
  [[noreturn]] void raise_unexpected_keyword(PyObject* keyword, PyObject* kwnames) const;
  [[noreturn]] void raise_too_many_positional(Py_ssize_t given, PyObject* const* slots) const;
  void check_missing(Py_ssize_t nargs, PyObject* const* slots) const;

  const char* name_;
  std::string qualname_;  // "f" or "Owner.f": what messages start with
  std::string doc_;
  std::vector<Param> params_;
  std::size_t positional_count_ = 0;  // positional-only + positional-or-keyword
  std::size_t positional_only_count_ = 0;
  std::ptrdiff_t var_keyword_index_ = -1;
  mutable std::vector<PyObject*> interned_names_;  // made on first use, never given back
};

/// TypeError "argument 'NAME': [WHAT ]must be WANTED, not GIVEN", GIVEN being
/// the type name of `given` ("None" for None). `what` names a part of the
/// argument ("keys", "values", "items") or is empty.
[[noreturn]] void raise_argument_type_error(const Param& param, std::string_view what, std::string_view wanted,
                                            PyObject* given);

// ---------------------------------------------------------------------------
// Converters. A converter is a type with
//   using type = ...;                              the implementation's parameter type
//   static constexpr std::string_view wanted;      for "must be WANTED"
//   static bool matches(PyObject*);                the type test
//   static type from(PyObject*, const Param&);     the conversion, after the test
// and, when a left-out argument has a value, `static type missing();`.
// Conversion failures other than the type test (OverflowError, an encoding
// error, a user's __len__ raising) propagate as they are.

/// Any object, borrowed for the call; None when left out.
struct Object {
  using type = PyObject*;
  static constexpr std::string_view wanted = "object";
  static bool matches(PyObject*) noexcept { return true; }
  static type from(PyObject* object, const Param&) noexcept { return object; }
  static type missing() noexcept { return Py_None; }
};

/// A str (or subclass) as its UTF-8 text, valid during the call. A str
/// with lone surrogates raises the interpreter's UnicodeEncodeError.
struct Str {
  using type = std::string_view;
  static constexpr std::string_view wanted = "str";
  static bool matches(PyObject* object) noexcept { return PyUnicode_Check(object); }
  static type from(PyObject* object, const Param&);
};

/// A real bool (an int is refused), False when left out.
struct StrictBool {
  using type = bool;
  static constexpr std::string_view wanted = "bool";
  static bool matches(PyObject* object) noexcept { return PyBool_Check(object); }
  static type from(PyObject* object, const Param&) noexcept { return object == Py_True; }
  static type missing() noexcept { return false; }
};

/// A dict (or subclass), borrowed for the call.
struct Dict {
  using type = PyObject*;
  static constexpr std::string_view wanted = "dict";
  static bool matches(PyObject* object) noexcept { return PyDict_Check(object); }
  static type from(PyObject* object, const Param&) noexcept { return object; }
};

/// A dict whose keys and values are all str, as a sorted text map.
struct StrMap {
  using type = SortedTextMap;
  static constexpr std::string_view wanted = "dict";
  static bool matches(PyObject* object) noexcept { return PyDict_Check(object); }
  static type from(PyObject* object, const Param& param);
};

/// A sequence of str, a str itself refused (it would read as its letters).
struct StrSeq {
  using type = std::vector<std::string>;
  static constexpr std::string_view wanted = "a sequence of str";
  static bool matches(PyObject* object) noexcept { return !PyUnicode_Check(object) && PySequence_Check(object); }
  static type from(PyObject* object, const Param& param);
};

/// A sequence of (str, str) pairs, in order (a list of header fields).
struct StrPairSeq {
  using type = std::vector<std::pair<std::string, std::string>>;
  static constexpr std::string_view wanted = "a sequence of (str, str) pairs";
  static bool matches(PyObject* object) noexcept { return !PyUnicode_Check(object) && PySequence_Check(object); }
  static type from(PyObject* object, const Param& param);
};

/// A bytes object (or subclass) as its bytes, valid during the call.
struct Bytes {
  using type = std::string_view;
  static constexpr std::string_view wanted = "bytes";
  static bool matches(PyObject* object) noexcept { return PyBytes_Check(object); }
  static type from(PyObject* object, const Param&) noexcept {
    return {PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object))};
  }
};

namespace detail {
/// The interpreter's own texts for an int above an unsigned C type's range.
template <class T>
constexpr const char* too_large_text();
template <>
constexpr const char* too_large_text<unsigned short>() {
  return "Python int too large for C unsigned short";
}
template <>
constexpr const char* too_large_text<unsigned int>() {
  return "Python int too large for C unsigned int";
}
template <>
constexpr const char* too_large_text<unsigned long>() {
  return "Python int too large to convert to C unsigned long";
}

unsigned long as_unsigned_long(PyObject* object);
}  // namespace detail

/// An int (or subclass, bool included) in the range of an unsigned type;
/// outside it, the interpreter's OverflowError.
template <class T>
struct UInt {
  static_assert(std::is_unsigned_v<T> && sizeof(T) <= sizeof(unsigned long));
  using type = T;
  static constexpr std::string_view wanted = "int";
  static bool matches(PyObject* object) noexcept { return PyLong_Check(object); }
  static type from(PyObject* object, const Param&) {
    const unsigned long value = detail::as_unsigned_long(object);
    if (value > std::numeric_limits<T>::max()) raise(PyExc_OverflowError, detail::too_large_text<T>());
    return static_cast<T>(value);
  }
};
using U16 = UInt<unsigned short>;
using U32 = UInt<unsigned int>;
using U64 = UInt<unsigned long>;
static_assert(sizeof(unsigned short) == 2 && sizeof(unsigned long) == 8);

/// The wrapped converter's value, or nothing for None and when left out.
template <class C>
struct Opt {
  using type = std::optional<typename C::type>;
  static constexpr std::string_view wanted = C::wanted;
  static constexpr bool accepts_none = true;
  static bool matches(PyObject* object) noexcept { return object == Py_None || C::matches(object); }
  static type from(PyObject* object, const Param& param) {
    if (object == Py_None) return std::nullopt;
    return C::from(object, param);
  }
  static type missing() noexcept { return std::nullopt; }
};

/// The wrapped converter's value, or `Value` when left out.
template <class C, auto Value>
struct Default : C {
  static typename C::type missing() { return Value; }
};

/// The "**kwargs" dict (a new one, possibly empty).
struct KwArgs {
  using type = PyRef;
  static constexpr std::string_view wanted = "dict";
  static bool matches(PyObject*) noexcept { return true; }
  static type from(PyObject* object, const Param&) { return PyRef::borrow(object); }
  static type missing() { return PyRef::checked(PyDict_New()); }
};

/// One argument through its converter; `object` null when left out.
template <class C>
typename C::type convert_argument(PyObject* object, const Param& param) {
  if (object == nullptr) {
    if constexpr (requires { C::missing(); }) {
      return C::missing();
    } else {
      raise(PyExc_SystemError, "argument left out has no default");
    }
  }
  if (!C::matches(object)) {
    if constexpr (requires { C::accepts_none; }) {
      raise_argument_type_error(param, {}, std::string(C::wanted) + " or None", object);
    } else {
      raise_argument_type_error(param, {}, C::wanted, object);
    }
  }
  return C::from(object, param);
}

/// Binds and converts a vectorcall's arguments, one converter per parameter.
template <class... Cs>
std::tuple<typename Cs::type...> parse(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  constexpr std::size_t n = sizeof...(Cs);
  if (sig.params().size() != n) raise(PyExc_SystemError, "converter list does not match the signature");
  std::array<PyObject*, n == 0 ? 1 : n> slots{};
  PyRef extra;
  sig.bind(args, nargs, kwnames, slots.data(), extra);
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    // A braced list converts left to right: signature order.
    return std::tuple<typename Cs::type...>{convert_argument<Cs>(slots[I], sig.params()[I])...};
  }
  (std::index_sequence_for<Cs...>{});
}

namespace detail {
template <class F>
struct first_parameter;
template <class R, class First, class... Rest>
struct first_parameter<R (*)(First, Rest...)> {
  using type = First;
};

template <auto Impl>
using self_type = typename first_parameter<decltype(Impl)>::type;

using FastcallFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

/// Builds a PyMethodDef's function pointer from a fastcall function.
inline PyCFunction as_pycfunction(FastcallFunction function) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}
}  // namespace detail

/// The METH_FASTCALL | METH_KEYWORDS entry point of `Impl`, which takes the
/// module (or the object, as its own struct pointer) and the converted
/// arguments, and returns a PyRef.
template <const Signature& Sig, auto Impl, class... Cs>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_guarded([&]() -> PyRef {
    auto values = parse<Cs...>(Sig, args, nargs, kwnames);
    using Self = detail::self_type<Impl>;
    return std::apply([&](auto&... value) { return Impl(reinterpret_cast<Self>(self), std::move(value)...); }, values);
  });
}

/// The method table entry of a function or method.
template <const Signature& Sig, auto Impl, class... Cs>
PyMethodDef method_def() noexcept {
  return PyMethodDef{Sig.name(), detail::as_pycfunction(&fastcall<Sig, Impl, Cs...>), METH_FASTCALL | METH_KEYWORDS,
                     Sig.doc()};
}

/// A type's vectorcall constructor: `Impl(PyTypeObject*, converted...)`.
template <const Signature& Sig, auto Impl, class... Cs>
PyObject* vectorcall_new(PyObject* type, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  return call_guarded([&]() -> PyRef {
    auto values = parse<Cs...>(Sig, args, PyVectorcall_NARGS(nargsf), kwnames);
    return std::apply([&](auto&... value) { return Impl(reinterpret_cast<PyTypeObject*>(type), std::move(value)...); },
                      values);
  });
}

/// The same constructor as tp_new, for the rare calls that come with a
/// tuple and a dict (cls.__new__(cls, ...)).
template <const Signature& Sig, auto Impl, class... Cs>
PyObject* tuple_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);

/// Reads a property through `Impl(self)`.
template <auto Impl>
PyObject* getter(PyObject* self, void*) {
  return call_guarded([&]() -> PyRef { return Impl(reinterpret_cast<detail::self_type<Impl>>(self)); });
}

/// A module function object for `def`, which must outlive it (static).
PyRef make_function(PyMethodDef& def, PyObject* module);

/// Calls `call` with a vectorcall-shaped view of a tuple and a dict.
PyObject* call_with_tuple_and_dict(PyObject* callable, vectorcallfunc call, PyObject* args, PyObject* kwargs);

template <const Signature& Sig, auto Impl, class... Cs>
PyObject* tuple_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return call_with_tuple_and_dict(reinterpret_cast<PyObject*>(type), &vectorcall_new<Sig, Impl, Cs...>, args, kwargs);
}

}  // namespace ombrel::py
