/*
 * Derives ParamSpecs from a Python callable by calling inspect.signature and
 * typing.get_type_hints, then classifying each parameter's annotation. The modules and their
 * attributes are looked up again on every call rather than cached. A resolved hint wins over the
 * raw annotation; when get_type_hints fails, its error is cleared and every parameter uses its raw
 * annotation. Only Int, Float, Bool and Str are produced, so anything unrecognised reads as Str.
 */
#include "bindings/api/signature.hpp"

#include <string_view>

#include "bindings/toolkit/pyref.hpp"
#include "bindings/toolkit/text.hpp"

namespace ombrel::py {

namespace {

PyRef attr(PyObject* object, const char* name) { return PyRef::checked(PyObject_GetAttrString(object, name)); }

PyRef module_attr(const char* module, const char* name) {
  PyRef imported = PyRef::checked(PyImport_ImportModule(module));
  return attr(imported.get(), name);
}

// Python's a == b, taken for its truth.
bool equals(PyObject* a, PyObject* b) {
  // The comparison may run either object's __eq__; an error from it or from the truth test
  // propagates.
  PyRef result = PyRef::checked(PyObject_RichCompare(a, b, Py_EQ));
  return check(PyObject_IsTrue(result.get())) != 0;
}

// The hints dict of `func`, or null when typing cannot resolve them.
PyRef type_hints(PyObject* func) {
  // Hints that cannot be resolved, such as a forward reference to an unknown name, make the call
  // fail; that error is cleared below.
  PyRef get_type_hints = module_attr("typing", "get_type_hints");
  PyRef hints = PyRef::steal(PyObject_CallOneArg(get_type_hints.get(), func));
  if (!hints) {
    PyErr_Clear();
    return {};
  }
  // A non-dict result is treated like a failure.
  if (!PyDict_Check(hints.get())) return {};
  return hints;
}

// Matched by exact text, so any class named int, float or bool, not only the built-ins, gets that
// kind.
ParamKind kind_named(std::string_view name) {
  if (name == "int") return ParamKind::Int;
  if (name == "float") return ParamKind::Float;
  if (name == "bool") return ParamKind::Bool;
  return ParamKind::Str;
}

}  // namespace

bool is_none_type(PyObject* object) noexcept {
  // NoneType is matched by identity; otherwise equality with None decides, so a raw annotation of
  // None matches as well.
  if (object == reinterpret_cast<PyObject*>(Py_TYPE(Py_None))) return true;
  PyRef result = PyRef::steal(PyObject_RichCompare(object, Py_None, Py_EQ));
  const int truth = result ? PyObject_IsTrue(result.get()) : -1;
  // Any error from the comparison or the truth test is cleared and reads as false, keeping the
  // noexcept promise.
  if (truth < 0) {
    PyErr_Clear();
    return false;
  }
  return truth != 0;
}

bool is_union_origin(PyObject* origin) {
  PyRef typing_union = module_attr("typing", "Union");
  if (equals(origin, typing_union.get())) return true;
  // When the types module or its UnionType is unavailable, the error is cleared and only
  // typing.Union counts.
  PyRef types = PyRef::steal(PyImport_ImportModule("types"));
  PyRef union_type = types ? PyRef::steal(PyObject_GetAttrString(types.get(), "UnionType")) : PyRef();
  if (!union_type) {
    PyErr_Clear();
    return false;
  }
  return equals(origin, union_type.get());
}

ParamKind annotation_kind(PyObject* annotation) {
  PyRef any = module_attr("typing", "Any");
  if (equals(annotation, any.get())) return ParamKind::Str;
  // Built-ins are matched by identity, so bool gets Bool even though it subclasses int, and other
  // subclasses fall through to the name test.
  if (PyType_Check(annotation)) {
    if (annotation == reinterpret_cast<PyObject*>(&PyLong_Type)) return ParamKind::Int;
    if (annotation == reinterpret_cast<PyObject*>(&PyFloat_Type)) return ParamKind::Float;
    if (annotation == reinterpret_cast<PyObject*>(&PyBool_Type)) return ParamKind::Bool;
    if (annotation == reinterpret_cast<PyObject*>(&PyUnicode_Type)) return ParamKind::Str;
  }
  // An object without a str __name__, or whose name cannot be viewed as UTF-8, reads as Str.
  PyRef name = PyRef::steal(PyObject_GetAttrString(annotation, "__name__"));
  if (!name) {
    PyErr_Clear();
    return ParamKind::Str;
  }
  if (!PyUnicode_Check(name.get())) return ParamKind::Str;
  try {
    return kind_named(utf8_view(name.get()));
  } catch (const PyErrorAlreadySet&) {
    PyErr_Clear();
    return ParamKind::Str;
  }
}

std::pair<bool, ParamKind> classify_annotation(PyObject* annotation, PyObject* get_origin, PyObject* get_args) {
  PyRef empty = module_attr("inspect", "Parameter");
  empty = attr(empty.get(), "empty");
  // No annotation at all: not optional, kind Str.
  if (equals(annotation, empty.get())) return {false, ParamKind::Str};
  if (is_none_type(annotation)) return {true, ParamKind::Str};
  PyRef origin = PyRef::checked(PyObject_CallOneArg(get_origin, annotation));
  // Any annotation whose origin is not a union is classified by itself.
  if (origin.get() == Py_None || !is_union_origin(origin.get())) return {false, annotation_kind(annotation)};

  PyRef args = PyRef::checked(PyObject_CallOneArg(get_args, annotation));
  PyRef iterator = PyRef::checked(PyObject_GetIter(args.get()));
  std::vector<PyRef> others;
  bool has_none = false;
  // Worked cases: Optional[int] leaves others = [int] with has_none set, giving (true, Int);
  // Union[int, str] has no None and is classified whole; Union[int, str, None] keeps two others
  // and is not optional.
  while (PyRef member = PyRef::steal(PyIter_Next(iterator.get()))) {
    if (is_none_type(member.get())) {
      has_none = true;
    } else {
      others.push_back(std::move(member));
    }
  }
  // PyIter_Next returns null both at the end and on error; this check tells the two apart.
  if (PyErr_Occurred()) throw PyErrorAlreadySet{};
  if (!has_none) return {false, annotation_kind(annotation)};
  if (others.empty()) return {true, ParamKind::Str};
  if (others.size() == 1) return {true, annotation_kind(others.front().get())};
  return {false, annotation_kind(annotation)};
}

std::vector<ParamSpec> extract_param_specs(PyObject* func) {
  PyRef parameter_class = module_attr("inspect", "Parameter");
  PyRef empty = attr(parameter_class.get(), "empty");
  PyRef signature_fn = module_attr("inspect", "signature");
  PyRef signature = PyRef::checked(PyObject_CallOneArg(signature_fn.get(), func));
  PyRef parameters = attr(signature.get(), "parameters");
  PyRef get_origin = module_attr("typing", "get_origin");
  PyRef get_args = module_attr("typing", "get_args");
  PyRef hints = type_hints(func);
  // The parameters are copied into a plain dict, which keeps signature order; the specs follow
  // that order.
  PyRef by_name = PyRef::checked(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), parameters.get()));

  std::vector<ParamSpec> specs;
  Py_ssize_t position = 0;
  PyObject* borrowed_name = nullptr;
  PyObject* borrowed_parameter = nullptr;
  while (PyDict_Next(by_name.get(), &position, &borrowed_name, &borrowed_parameter)) {
    // Comparisons below may run Python code: keep our own references.
    PyRef name = PyRef::borrow(borrowed_name);
    PyRef parameter = PyRef::borrow(borrowed_parameter);
    if (!PyUnicode_Check(name.get())) {
      PyErr_Format(PyExc_TypeError, "parameter name must be str, not %s", type_name(name.get()));
      throw PyErrorAlreadySet{};
    }
    std::string name_text(utf8_view(name.get()));
    // A parameter named self is skipped wherever it appears, not only in first position.
    if (name_text == "self") continue;

    PyRef annotation;
    if (hints) {
      annotation = PyRef::borrow(PyDict_GetItemWithError(hints.get(), name.get()));
      if (!annotation && PyErr_Occurred()) throw PyErrorAlreadySet{};
    }
    // No hints, or no hint for this name, falls back to the parameter's raw annotation.
    if (!annotation) annotation = attr(parameter.get(), "annotation");
    PyRef default_value = attr(parameter.get(), "default");
    // A parameter has a default unless its default equals inspect.Parameter.empty.
    const bool has_default = !equals(default_value.get(), empty.get());
    const auto [optional, kind] = classify_annotation(annotation.get(), get_origin.get(), get_args.get());
    specs.push_back(ParamSpec{std::move(name_text), optional, has_default, kind});
  }
  return specs;
}

}  // namespace ombrel::py
