/*
 * Builds a module class from a spec and installs the given vectorcall function as its constructor.
 */
#include "bindings/toolkit/native_type.hpp"

#include <string_view>

namespace ombrel::py {

PyRef make_type(PyObject* module, PyType_Spec& spec, vectorcallfunc constructor) {
  PyRef type = PyRef::checked(PyType_FromModuleAndSpec(module, &spec, nullptr));
  auto* type_object = reinterpret_cast<PyTypeObject*>(type.get());
  constexpr std::string_view builtins = "builtins.";
  // For "builtins.Name", tp_name points at "Name" inside the spec's own string.
  if (std::string_view(spec.name).starts_with(builtins)) type_object->tp_name = spec.name + builtins.size();
  type_object->tp_vectorcall = constructor;
  return type;
}

}  // namespace ombrel::py
