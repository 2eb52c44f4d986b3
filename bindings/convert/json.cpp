/*
 * Converts between Python objects and the core's Json values, and turns a handler's return value
 * into a Response. py_to_json dispatches on exact built-in types by pointer comparison and hands
 * subclasses and all other objects to uncommon_to_json. List and dict conversion call back into
 * py_to_json under a RecursionGuard, and json_to_py does the same for arrays and objects.
 * py_value_to_response first tries the raw path, which is a dict whose "body" reads as bytes, and
 * otherwise falls back to the JSON envelope. Failures leave a Python exception set and throw
 * PyErrorAlreadySet.
 */
#include "bindings/convert/json.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "bindings/toolkit/text.hpp"
#include "core/http/serialize.hpp"

namespace ombrel::py {

namespace {

// Keys that py_value_to_response and its helpers look up in a handler's result dict.
StaticString body_key("body");
StaticString status_key("status");
StaticString headers_key("headers");

/// Py_EnterRecursiveCall for the extent of one nesting level, so deep input
/// raises RecursionError instead of exhausting the C stack.
class RecursionGuard {
 public:
  // If Enter fails, the constructor throws, so the destructor never runs. Leave is therefore
  // called only after an Enter that succeeded.
  explicit RecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where) != 0) throw PyErrorAlreadySet{};
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  // Copying is deleted so that each guard makes exactly one Leave call.
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// --- Python → JSON ---------------------------------------------------------

Json str_to_json(PyObject* str) { return Json(std::string(utf8_view(str))); }

Json int_to_json(PyObject* integer) {
  // The build fails where long is narrower than 64 bits, so PyLong_AsLong covers the whole int64
  // range.
  static_assert(sizeof(long) == sizeof(std::int64_t));
  const long value = PyLong_AsLong(integer);  // the interpreter's OverflowError outside the range
  // A result of -1 is also a real value, so only PyErr_Occurred tells failure apart. For example,
  // int -1 gives Json(-1), while 2**63 sets OverflowError and throws.
  if (value == -1 && PyErr_Occurred()) throw PyErrorAlreadySet{};
  return Json(static_cast<std::int64_t>(value));
}

Json float_to_json(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

Json list_to_json(PyObject* list) {
  RecursionGuard guard(" while converting a list to JSON");
  Json array = Json::array();
  auto& items = array.get_ref<Json::array_t&>();
  // The reserve uses the starting size only; the loop bound below is what keeps indexing in range.
  items.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list)));
  // The size is read again each round: str() of an element may change the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
    items.push_back(py_to_json(item.get()));
  }
  return array;
}

// Keys must pass PyUnicode_Check, so str subclasses are accepted. For example, {1: 'a'} raises
// TypeError naming int.
Json dict_to_json(PyObject* dict) {
  RecursionGuard guard(" while converting a dict to JSON");
  Json object = Json::object();
  auto& members = object.get_ref<Json::object_t&>();
  Py_ssize_t pos = 0;
  PyObject* borrowed_key = nullptr;
  PyObject* borrowed_value = nullptr;
  while (PyDict_Next(dict, &pos, &borrowed_key, &borrowed_value)) {
    PyRef key = PyRef::borrow(borrowed_key);
    PyRef value = PyRef::borrow(borrowed_value);
    if (!PyUnicode_Check(key.get())) {
      PyErr_Format(PyExc_TypeError, "dict keys must be str, not %s", type_name(key.get()));
      throw PyErrorAlreadySet{};
    }
    std::string name(utf8_view(key.get()));
    // If two keys give the same UTF-8 text, insert_or_assign keeps only the later value.
    members.insert_or_assign(std::move(name), py_to_json(value.get()));
  }
  return object;
}

// Subclasses of the common types, then everything else as its str().
[[gnu::noinline]] Json uncommon_to_json(PyObject* object) {
  // An int subclass such as an IntEnum member passes PyLong_Check here, so it converts to its
  // integer value rather than to its str().
  if (PyLong_Check(object)) return int_to_json(object);
  if (PyFloat_Check(object)) return float_to_json(PyFloat_AS_DOUBLE(object));
  if (PyUnicode_Check(object)) return str_to_json(object);
  if (PyList_Check(object)) return list_to_json(object);
  if (PyDict_Check(object)) return dict_to_json(object);
  // Any other object converts to the text of its str(). For example, the tuple (1, 2) becomes the
  // JSON string "(1, 2)".
  PyRef text = PyRef::checked(PyObject_Str(object));
  return str_to_json(text.get());
}

// --- Raw response bodies -----------------------------------------------------

// The bytes of a body that reads as a sequence of ints 0-255, or nothing.
// Whatever fails on the way (a user's __getitem__ included) only means
// "not raw"; its error is dropped.
std::optional<std::string> raw_body(PyObject* body) {
  if (PyBytes_Check(body))
    return std::string(PyBytes_AS_STRING(body), static_cast<std::size_t>(PyBytes_GET_SIZE(body)));
  if (PyByteArray_Check(body)) {
    return std::string(PyByteArray_AS_STRING(body), static_cast<std::size_t>(PyByteArray_GET_SIZE(body)));
  }
  // A str is a sequence but is never treated as raw, so "abc" stays JSON text. A dict fails
  // PySequence_Check, so it is never raw either.
  if (PyUnicode_Check(body) || !PySequence_Check(body)) return std::nullopt;
  const Py_ssize_t size = PySequence_Size(body);
  if (size < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::string bytes;
  // The reserve is capped at 65536 because the size comes from a user's __len__ and may be huge or
  // untrue.
  bytes.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(size, 1 << 16)));
  for (Py_ssize_t i = 0; i < size; ++i) {
    // PySequence_GetItem returns a new reference, so it is stolen rather than borrowed.
    PyRef item = PyRef::steal(PySequence_GetItem(body, i));
    if (!item) {
      PyErr_Clear();
      return std::nullopt;
    }
    if (!PyLong_Check(item.get())) return std::nullopt;
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(item.get(), &overflow);
    // Any single out-of-range element makes the whole body not raw. For example, [0, 255] gives
    // two bytes, while [0, 256] or [-1] sends the dict down the JSON path.
    if (overflow != 0 || value < 0 || value > 255) return std::nullopt;
    bytes.push_back(static_cast<char>(static_cast<unsigned char>(value)));
  }
  return bytes;
}

// A borrowed dict item, or null when the key is absent.
PyObject* dict_item(PyObject* dict, PyObject* key) {
  // The function returns null with no error set when the key is absent, and null with an error set
  // when the lookup itself fails. Only the second case throws.
  PyObject* item = PyDict_GetItemWithError(dict, key);
  if (item == nullptr && PyErr_Occurred()) throw PyErrorAlreadySet{};
  return item;
}

std::uint16_t raw_status(PyObject* dict) {
  PyObject* status = dict_item(dict, status_key.get());
  // A missing or non-int status gives 200. For example, "404" given as a str yields 200, and so
  // does 10**30 through the overflow check.
  if (status == nullptr || !PyLong_Check(status)) return 200;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(status, &overflow);
  if (value == -1 && PyErr_Occurred()) throw PyErrorAlreadySet{};
  return overflow ? 200 : status_from_integer(value, 200);
}

// A list (or tuple) value is the field repeated, one line per item in order.
void add_repeated_header(HeaderList& headers, PyObject* name, PyObject* values) {
  // Callers pass only lists and tuples, which the Fast macros read directly. For example,
  // {"Set-Cookie": ["a=1", "b=2"]} adds two lines in that order.
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(values);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(values, i);
    if (!PyUnicode_Check(item)) {
      PyErr_Format(PyExc_TypeError, "response header values must be str or a list of str, not a list holding %s",
                   type_name(item));
      throw PyErrorAlreadySet{};
    }
    headers.emplace_back(utf8_view(name), utf8_view(item));
  }
}

HeaderList raw_headers(PyObject* dict) {
  PyObject* given = dict_item(dict, headers_key.get());
  // A missing "headers" key means no headers. A key that is present but not a dict raises
  // TypeError, and the raw response is not silently dropped.
  if (given == nullptr) return {};
  return response_headers(given);
}

}  // namespace

HeaderList response_headers(PyObject* given) {
  if (!PyDict_Check(given)) {
    PyErr_Format(PyExc_TypeError, "response headers must be dict, not %s", type_name(given));
    throw PyErrorAlreadySet{};
  }
  HeaderList headers;
  // This reserves one slot per key; a list value adds further lines past the reserve.
  headers.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(given)));
  Py_ssize_t pos = 0;
  PyObject* name = nullptr;
  PyObject* value = nullptr;
  // Nothing here calls back into Python, so the borrowed items stay valid.
  while (PyDict_Next(given, &pos, &name, &value)) {
    if (!PyUnicode_Check(name)) {
      PyErr_Format(PyExc_TypeError, "response header names must be str, not %s", type_name(name));
      throw PyErrorAlreadySet{};
    }
    if (PyUnicode_Check(value)) {
      headers.emplace_back(utf8_view(name), utf8_view(value));
    } else if (PyList_Check(value) || PyTuple_Check(value)) {
      add_repeated_header(headers, name, value);
    } else {
      PyErr_Format(PyExc_TypeError, "response header values must be str or a list of str, not %s", type_name(value));
      throw PyErrorAlreadySet{};
    }
  }
  return headers;
}

Json py_to_json(PyObject* object) {
  // Exact types first: one pointer comparison each for nearly every value.
  PyTypeObject* type = Py_TYPE(object);
  // The None check comes first because None is a singleton and needs only a pointer comparison.
  if (object == Py_None) return Json(nullptr);
  if (type == &PyUnicode_Type) return str_to_json(object);
  // Only exact int matches here. True has type bool, so it converts below as a JSON boolean, not
  // as 1.
  if (type == &PyLong_Type) return int_to_json(object);
  if (type == &PyBool_Type) return Json(object == Py_True);
  if (type == &PyFloat_Type) return float_to_json(PyFloat_AS_DOUBLE(object));
  if (type == &PyDict_Type) return dict_to_json(object);
  if (type == &PyList_Type) return list_to_json(object);
  return uncommon_to_json(object);
}

PyRef text_to_py(std::string_view text) {
  return PyRef::checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

PyRef json_to_py(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return PyRef::checked(PyBool_FromLong(value.get<bool>()));
    case Json::value_t::number_integer:
      return PyRef::checked(PyLong_FromLongLong(value.get<std::int64_t>()));
    // Integers above the int64 range arrive as number_unsigned and convert without loss.
    case Json::value_t::number_unsigned:
      return PyRef::checked(PyLong_FromUnsignedLongLong(value.get<std::uint64_t>()));
    case Json::value_t::number_float:
      return PyRef::checked(PyFloat_FromDouble(value.get<double>()));
    case Json::value_t::string:
      return text_to_py(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      RecursionGuard guard(" while converting a JSON array");
      const auto& items = value.get_ref<const Json::array_t&>();
      PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
      for (std::size_t i = 0; i < items.size(); ++i) {
        // PyList_SET_ITEM takes over each released reference. If a later item throws, the list is
        // released with its remaining slots still empty.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), json_to_py(items[i]).release());
      }
      return list;
    }
    case Json::value_t::object: {
      RecursionGuard guard(" while converting a JSON object");
      PyRef dict = PyRef::checked(PyDict_New());
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        PyRef name = text_to_py(key);
        PyRef item = json_to_py(member);
        check(PyDict_SetItem(dict.get(), name.get(), item.get()));
      }
      return dict;
    }
    case Json::value_t::null:
    case Json::value_t::binary:     // never built by the core
    case Json::value_t::discarded:  // only a failed parse makes one
      break;
  }
  // Null, binary and discarded values all come back as None.
  return PyRef::borrow(Py_None);
}

PyRef btree_to_pydict(const SortedTextMap& map) {
  // Both keys and values go through text_to_py, so invalid UTF-8 in either becomes U+FFFD.
  return map_to_pydict(map, [](const std::string& value) { return text_to_py(value); });
}

// Errors from raw_body only mean "not raw". Errors from raw_status and raw_headers propagate. For
// example, {"body": b"ok", "status": 201} gives a 201 with a two-byte body and no headers.
Response py_value_to_response(PyObject* object) {
  if (PyDict_Check(object)) {
    PyRef body = PyRef::borrow(dict_item(object, body_key.get()));
    if (body) {
      if (std::optional<std::string> bytes = raw_body(body.get())) {
        Response response;
        response.status = raw_status(object);
        response.headers = raw_headers(object);
        response.body = std::move(*bytes);
        return response;
      }
    }
  }
  return response_from_value(py_to_json(object));
}

}  // namespace ombrel::py
