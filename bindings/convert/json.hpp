#pragma once
// Conversions between Python objects and the core's JSON values, plus the
// two with a fixed target: a sorted text map to a dict, and a handler's
// result to a Response. All run with the interpreter lock held and report
// failure as a set Python error (PyErrorAlreadySet).

#include <string_view>

#include "bindings/toolkit/args.hpp"
#include "bindings/toolkit/pyref.hpp"
#include "core/base/json.hpp"
#include "core/http/http_error.hpp"
#include "core/http/response.hpp"

namespace ombrel::py {

/// None, bool, int, float, str, list (new), dict (new, in the object's
/// sorted key order). Deep values raise RecursionError.
PyRef json_to_py(const Json& value);

/// None → null; bool; int (signed 64-bit range, else OverflowError); float
/// (NaN and infinities → null); str (lone surrogates raise
/// UnicodeEncodeError); list → array; dict → object (str keys only, else
/// TypeError); anything else → its str(). Subclasses count as their base.
/// Deep values raise RecursionError.
Json py_to_json(PyObject* object);

/// A str from UTF-8 text; invalid bytes become U+FFFD.
PyRef text_to_py(std::string_view text);

/// A new dict with a str key per entry of `map` (in its iteration order) and
/// the entry's value through `convert`.
template <class Map, class Convert>
PyRef map_to_pydict(const Map& map, Convert convert) {
  PyRef dict = PyRef::checked(PyDict_New());
  for (const auto& [key, value] : map) {
    PyRef name = text_to_py(key);
    PyRef item = convert(value);
    check(PyDict_SetItem(dict.get(), name.get(), item.get()));
  }
  return dict;
}

/// A new dict of str → str, inserted in the map's order.
PyRef btree_to_pydict(const SortedTextMap& map);

/// A handler's result as a response: a dict whose "body" reads as bytes (a
/// sequence of ints 0-255, bytes and bytearray included, but not a str) is
/// a raw response with the dict's "status" and "headers"; everything else
/// goes through py_to_json and the envelope rules.
Response py_value_to_response(PyObject* object);

/// A response's headers given as a dict of str to str (or to a list of str:
/// one line per item), in the dict's order; TypeError for anything else.
HeaderList response_headers(PyObject* given);

/// Converter for arguments taken as JSON values; left out means null.
/// Conversion failures are those of py_to_json, unprefixed.
struct JsonValue {
  using type = Json;
  static constexpr std::string_view wanted = "a JSON-convertible value";
  static bool matches(PyObject*) noexcept { return true; }
  static type from(PyObject* object, const Param&) { return py_to_json(object); }
  static type missing() { return Json(nullptr); }
};

}  // namespace ombrel::py
