/*
 * Provides native paths for model validation and JSON output, each of which can answer None to
 * hand the work back to the Python path. _decode_model parses the raw body once and walks a plan
 * of nested tuples built in Python. It decodes matching leaf values directly and sends every type
 * mismatch to the node's Python converter, which records errors in a shared list. The answer is
 * (value, errors), or None when the body does not parse or holds numbers Python's json might read
 * differently. _encode_json writes compact JSON for exact builtin types and for the classes listed
 * in field_names, and returns None for anything else.
 */
#include "bindings/models/model_codec.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/convert/json.hpp"
#include "bindings/toolkit/args.hpp"
#include "bindings/toolkit/text.hpp"
#include "core/base/json.hpp"

namespace ombrel::py {

namespace {

// Node kinds; the companion module's plan uses the same numbers.
enum Kind : long { kStr = 0, kInt = 1, kFloat = 2, kBool = 3, kOptional = 4, kList = 5, kObject = 6, kPython = 7 };

// A plan node: (kind, converter, ...). kOptional and kList add the inner
// node; kObject adds the class (dict for a TypedDict) and a tuple of fields
// (name, node, required, default, factory), the default `omit` when a
// missing key stays missing.
struct Node {
  // converter and tuple are borrowed from the plan, which the caller holds for the whole decode.
  long kind;
  PyObject* converter;
  PyObject* tuple;
};

Node node_of(PyObject* plan) {
  if (!PyTuple_Check(plan) || PyTuple_GET_SIZE(plan) < 2) {
    PyErr_SetString(PyExc_TypeError, "a model plan node must be a tuple (kind, converter, ...)");
    throw PyErrorAlreadySet{};
  }
  const long kind = PyLong_AsLong(PyTuple_GET_ITEM(plan, 0));
  if (kind == -1 && PyErr_Occurred()) throw PyErrorAlreadySet{};
  // The expected item counts are 5 for an object (kind, converter, class, fields, omit), 3 for
  // optional and list (kind, converter, inner), and 2 for every other kind. A kind outside 0 to 7
  // fails the same check.
  const Py_ssize_t wanted = kind == kObject ? 5 : (kind == kOptional || kind == kList) ? 3 : 2;
  if (kind < kStr || kind > kPython || PyTuple_GET_SIZE(plan) != wanted) {
    PyErr_Format(PyExc_TypeError, "a model plan node of kind %ld must have %zd items", kind, wanted);
    throw PyErrorAlreadySet{};
  }
  return Node{kind, PyTuple_GET_ITEM(plan, 1), plan};
}

// Above this a JSON number may have been an integer Python keeps exact (the
// parser here makes it a double): such a body goes back to the Python path.
constexpr double kExactLimit = 9223372036854775807.0;

// Undecided is thrown to abandon the whole native decode. decode_model_impl catches it and returns
// None, so the Python path handles the body from scratch.
struct Undecided {};

constexpr int kDeepest = 200;

class Decoder {
 public:
  // loc_ starts as the caller's prefix. Each list index or field name is pushed before descending
  // and popped after, so loc_tuple always names the path of the value being decoded.
  Decoder(PyObject* loc_prefix, PyObject* errors) : errors_(errors) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(loc_prefix); ++i) loc_.push_back(PyRef::borrow(PyTuple_GET_ITEM(loc_prefix, i)));
  }

  // The value, or null after errors were added.
  PyRef decode(PyObject* plan, const Json& value) {
    const Node node = node_of(plan);
    switch (node.kind) {
      case kStr:
        if (value.is_string()) return text_to_py(value.get_ref<const std::string&>());
        break;
      case kInt:
        if (value.is_number_integer()) return json_to_py(value);
        break;
      case kFloat:
        if (value.is_number_float()) return checked_float(value.get<double>());
        // A float node also takes a JSON integer, converted to a Python float: 3 becomes 3.0.
        if (value.is_number_integer()) return PyRef::checked(PyFloat_FromDouble(value.get<double>()));
        break;
      case kBool:
        if (value.is_boolean()) return json_to_py(value);
        break;
      case kOptional:
        // None is accepted only for JSON null. Any other value is decoded against the inner node
        // at the same location.
        if (value.is_null()) return PyRef::borrow(Py_None);
        return decode(PyTuple_GET_ITEM(node.tuple, 2), value);
      case kList:
        if (value.is_array()) return decode_list(PyTuple_GET_ITEM(node.tuple, 2), value);
        break;
      case kObject:
        if (value.is_object()) return decode_object(node, value);
        break;
      default:
        break;
    }
    // This is reached for kPython nodes and on every type mismatch. For example, the string "5"
    // under an int node goes to the converter, so Python's own rules decide.
    return delegate(node.converter, value);
  }

 private:
  PyRef checked_float(double number) {
    if (!std::isfinite(number) || std::fabs(number) >= kExactLimit) throw Undecided{};
    return PyRef::checked(PyFloat_FromDouble(number));
  }

  // Any other JSON type goes to the node's Python converter, which says
  // exactly what the Python path says: a converted value or its errors.
  PyRef delegate(PyObject* converter, const Json& value) {
    refuse_inexact(value);
    PyRef given = json_to_py(value);
    PyRef loc = loc_tuple();
    PyRef result = PyRef::checked(PyObject_CallFunctionObjArgs(converter, given.get(), loc.get(), errors_, nullptr));
    // errors_seen_ counts the errors already accounted for. Only growth in the list during this
    // call marks the value as failed, even if the converter also returned something.
    if (PyList_GET_SIZE(errors_) > errors_seen_) {
      errors_seen_ = PyList_GET_SIZE(errors_);
      return PyRef();
    }
    return result;
  }

  // Numbers that the parser here and Python's json read differently. A
  // body nested deeper than any model goes back whole, unread here.
  void refuse_inexact(const Json& value, int depth = 0) {
    if (depth > kDeepest) throw Undecided{};
    if (value.is_number_float()) {
      const double number = value.get<double>();
      if (!std::isfinite(number) || std::fabs(number) >= kExactLimit) throw Undecided{};
    } else if (value.is_array()) {
      for (const Json& item : value.get_ref<const Json::array_t&>()) refuse_inexact(item, depth + 1);
    } else if (value.is_object()) {
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) refuse_inexact(member, depth + 1);
    }
  }

  // Every item is decoded even after a failure, so all errors are gathered. A failed slot is
  // filled with None to keep the list valid, and the whole list is dropped if any item failed.
  PyRef decode_list(PyObject* item_plan, const Json& value) {
    const auto& items = value.get_ref<const Json::array_t&>();
    PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
    bool failed = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
      loc_.push_back(PyRef::checked(PyLong_FromSize_t(i)));
      PyRef item = decode(item_plan, items[i]);
      loc_.pop_back();
      if (!item) {
        failed = true;
        item = PyRef::borrow(Py_None);
      }
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return failed ? PyRef() : std::move(list);
  }

  // Fields are read in plan order, and body keys that name no field are ignored. For a missing
  // key, a required field adds a "missing" error, and a factory is called for a fresh value.
  // Failing that, a default other than omit is used as it stands, and otherwise the key stays out
  // of kwargs.
  PyRef decode_object(const Node& node, const Json& value) {
    PyObject* cls = PyTuple_GET_ITEM(node.tuple, 2);
    PyObject* fields = PyTuple_GET_ITEM(node.tuple, 3);
    PyObject* omit = PyTuple_GET_ITEM(node.tuple, 4);
    if (!PyTuple_Check(fields)) {
      PyErr_SetString(PyExc_TypeError, "a model plan's fields must be a tuple");
      throw PyErrorAlreadySet{};
    }
    const auto& members = value.get_ref<const Json::object_t&>();
    PyRef kwargs = PyRef::checked(PyDict_New());
    bool failed = false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields); ++i) {
      PyObject* field = PyTuple_GET_ITEM(fields, i);
      if (!PyTuple_Check(field) || PyTuple_GET_SIZE(field) != 5 || !PyUnicode_Check(PyTuple_GET_ITEM(field, 0))) {
        PyErr_SetString(PyExc_TypeError, "a model plan's field must be (name, node, required, default, factory)");
        throw PyErrorAlreadySet{};
      }
      PyObject* name = PyTuple_GET_ITEM(field, 0);
      const auto found = members.find(std::string(utf8_view(name)));
      if (found != members.end()) {
        loc_.push_back(PyRef::borrow(name));
        PyRef converted = decode(PyTuple_GET_ITEM(field, 1), found->second);
        loc_.pop_back();
        if (!converted) {
          failed = true;
          // A failed field stays out of kwargs, and the remaining fields are still decoded to
          // collect their errors.
          continue;
        }
        check(PyDict_SetItem(kwargs.get(), name, converted.get()));
      } else if (PyTuple_GET_ITEM(field, 2) == Py_True) {
        loc_.push_back(PyRef::borrow(name));
        missing();
        loc_.pop_back();
        failed = true;
      } else if (PyObject* factory = PyTuple_GET_ITEM(field, 4); factory != Py_None) {
        PyRef made = PyRef::checked(PyObject_CallNoArgs(factory));
        check(PyDict_SetItem(kwargs.get(), name, made.get()));
      } else if (PyObject* fallback = PyTuple_GET_ITEM(field, 3); fallback != omit) {
        check(PyDict_SetItem(kwargs.get(), name, fallback));
      }
    }
    if (failed) return PyRef();
    // A TypedDict's class is dict itself, so the kwargs dict is returned as the value. Any other
    // class is called with the fields as keywords, and any exception it raises propagates instead
    // of becoming a validation error.
    if (cls == reinterpret_cast<PyObject*>(&PyDict_Type)) return kwargs;
    PyRef no_args = PyRef::checked(PyTuple_New(0));
    return PyRef::checked(PyObject_Call(cls, no_args.get(), kwargs.get()));
  }

  // This appends an error dict {loc, msg, type} with the current path as a list, then moves
  // errors_seen_ up so a later delegate call does not count this error as its own.
  void missing() {
    PyRef loc = PyRef::checked(PySequence_List(loc_tuple().get()));
    PyRef error = PyRef::checked(Py_BuildValue("{s:O,s:s,s:s}", "loc", loc.get(), "msg", "Field required", "type", "missing"));
    check(PyList_Append(errors_, error.get()));
    errors_seen_ = PyList_GET_SIZE(errors_);
  }

  PyRef loc_tuple() const {
    PyRef tuple = PyRef::checked(PyTuple_New(static_cast<Py_ssize_t>(loc_.size())));
    for (std::size_t i = 0; i < loc_.size(); ++i) {
      PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), loc_[i].copy().release());
    }
    return tuple;
  }

  PyObject* errors_;
  Py_ssize_t errors_seen_ = 0;
  std::vector<PyRef> loc_;
};

PyRef decode_model_impl(PyObject*, PyObject* plan, std::string_view raw, PyObject* loc) {
  if (!PyTuple_Check(loc)) {
    PyErr_SetString(PyExc_TypeError, "loc must be a tuple");
    throw PyErrorAlreadySet{};
  }
  // With allow_exceptions set to false, invalid JSON yields a discarded value instead of throwing.
  Json value = Json::parse(raw.begin(), raw.end(), nullptr, false);
  if (value.is_discarded()) return PyRef::borrow(Py_None);  // Python's json says why, or reads it
  PyRef errors = PyRef::checked(PyList_New(0));
  PyRef decoded;
  try {
    Decoder decoder(loc, errors.get());
    decoded = decoder.decode(plan, value);
  } catch (const Undecided&) {
    return PyRef::borrow(Py_None);
  }
  // Any recorded error, or a null result, makes the value None, so a value is returned only
  // alongside an empty error list.
  if (PyList_GET_SIZE(errors.get()) > 0 || !decoded) decoded = PyRef::borrow(Py_None);
  return PyRef::checked(PyTuple_Pack(2, decoded.get(), errors.get()));
}

// --- writing ------------------------------------------------------------------

struct Unwritable {};

class Encoder {
 public:
  // field_names maps an exact type to a tuple of attribute names, which are written in that order
  // as the object's members.
  explicit Encoder(PyObject* field_names) : field_names_(field_names) {}

  // Only exact builtin types match here, so subclasses of str, int, float, list or dict fall
  // through to the field_names lookup. True and False are tested by identity before the int
  // branch.
  void write(PyObject* value, int depth) {
    if (depth > 64) throw Unwritable{};  // deeper (or a cycle): the Python encoder's own rules
    if (value == Py_None) {
      out_ += "null";
    } else if (value == Py_True) {
      out_ += "true";
    } else if (value == Py_False) {
      out_ += "false";
    } else if (PyUnicode_CheckExact(value)) {
      write_string(value);
    } else if (PyLong_CheckExact(value)) {
      // str() of an exact int gives all of its decimal digits, so large ints are written exactly.
      PyRef text = PyRef::checked(PyObject_Str(value));
      out_ += utf8_view(text.get());
    } else if (PyFloat_CheckExact(value)) {
      write_float(PyFloat_AS_DOUBLE(value));
    } else if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
      // PySequence_Fast returns the list or tuple itself with a new reference, which gives both
      // types one indexed access path.
      PyRef items = PyRef::checked(PySequence_Fast(value, "a sequence"));
      out_ += '[';
      // The size is read again each round and each item held: a dataclass
      // field read below runs Python code, which may change the list.
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
        if (i > 0) out_ += ',';
        PyRef item = PyRef::borrow(PySequence_Fast_GET_ITEM(items.get(), i));
        write(item.get(), depth + 1);
      }
      out_ += ']';
    } else if (PyDict_CheckExact(value)) {
      out_ += '{';
      Py_ssize_t position = 0;
      PyObject* key = nullptr;
      PyObject* item = nullptr;
      bool first = true;
      while (PyDict_Next(value, &position, &key, &item)) {
        // Non-str keys make the whole value fall back to the Python encoder.
        if (!PyUnicode_CheckExact(key)) throw Unwritable{};
        if (!first) out_ += ',';
        first = false;
        write_string(key);
        out_ += ':';
        PyRef held = PyRef::borrow(item);
        write(held.get(), depth + 1);
      }
      out_ += '}';
    } else if (PyObject* found = PyDict_GetItemWithError(field_names_, reinterpret_cast<PyObject*>(Py_TYPE(value)))) {
      PyRef names = PyRef::borrow(found);  // reading a field may change the dict
      if (!PyTuple_Check(names.get())) throw Unwritable{};
      out_ += '{';
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.get()); ++i) {
        PyObject* name = PyTuple_GET_ITEM(names.get(), i);
        if (!PyUnicode_Check(name)) throw Unwritable{};
        if (i > 0) out_ += ',';
        write_string(name);
        out_ += ':';
        // getattr can run Python code and raise, and any such error propagates to the caller.
        PyRef field = PyRef::checked(PyObject_GetAttr(value, name));
        write(field.get(), depth + 1);
      }
      out_ += '}';
    } else {
      if (PyErr_Occurred()) throw PyErrorAlreadySet{};
      throw Unwritable{};
    }
  }

  const std::string& text() const noexcept { return out_; }

 private:
  void write_float(double number) {
    // A non-finite float raises ValueError here instead of falling back to None.
    if (!std::isfinite(number)) {
      PyErr_Format(PyExc_ValueError, "Out of range float values are not JSON compliant: %R",
                   PyRef::checked(PyFloat_FromDouble(number)).get());
      throw PyErrorAlreadySet{};
    }
    // float.__repr__, as the json module writes floats.
    char* text = PyOS_double_to_string(number, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) throw PyErrorAlreadySet{};
    // Mode 'r' gives the shortest text that reads back to the same double, and Py_DTSF_ADD_DOT_0
    // turns 1 into 1.0.
    out_ += text;
    PyMem_Free(text);
  }

  void write_string(PyObject* str) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);  // a lone surrogate raises, as encoding it does
    if (data == nullptr) throw PyErrorAlreadySet{};
    out_ += '"';
    for (Py_ssize_t i = 0; i < size; ++i) {
      const unsigned char c = static_cast<unsigned char>(data[i]);
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        default:
          if (c < 0x20) {
            static constexpr char kHex[] = "0123456789abcdef";
            out_ += "\\u00";
            out_ += kHex[c >> 4];
            out_ += kHex[c & 0xF];
          } else {
            out_ += static_cast<char>(c);
          }
      }
    }
    out_ += '"';
  }

  PyObject* field_names_;
  std::string out_;
};

// Unwritable anywhere discards the partial text and returns None. Python errors thrown as
// PyErrorAlreadySet propagate to the caller instead.
PyRef encode_json_impl(PyObject*, PyObject* value, PyObject* field_names) {
  if (!PyDict_Check(field_names)) {
    PyErr_SetString(PyExc_TypeError, "field_names must be a dict");
    throw PyErrorAlreadySet{};
  }
  Encoder encoder(field_names);
  try {
    encoder.write(value, 0);
  } catch (const Unwritable&) {
    return PyRef::borrow(Py_None);
  }
  const std::string& text = encoder.text();
  return PyRef::checked(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

const Signature kDecodeModel("_decode_model", {arg("plan"), arg("raw"), arg("loc")},
                             "A JSON body validated against a model plan: (value, errors), or None.");
const Signature kEncodeJson("_encode_json", {arg("value"), arg("field_names")},
                            "Compact JSON bytes of plain values and known dataclasses, or None.");

}  // namespace

// The converter list follows the impl's parameters in order: plan and loc are plain objects that
// the code checks as it uses them, and raw must be bytes.
PyMethodDef decode_model_def = method_def<kDecodeModel, decode_model_impl, Object, Bytes, Object>();
PyMethodDef encode_json_def = method_def<kEncodeJson, encode_json_impl, Object, Object>();

}  // namespace ombrel::py
