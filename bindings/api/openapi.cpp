#include "bindings/api/openapi.hpp"

#include <optional>
#include <string>
#include <vector>

#include "bindings/api/registry.hpp"
#include "bindings/convert/json.hpp"
#include "bindings/toolkit/args.hpp"
#include "core/api/openapi.hpp"

namespace ombrel::py {

namespace {

// Whether a class is a template page: its __ombrel_template__ is True, or it
// subclasses ombrel_framework.template.OmbrelBaseTemplate. Any failure on
// the way means it is not one.
bool is_template_page(PyObject* api_cls) {
  PyRef marker = PyRef::steal(PyObject_GetAttrString(api_cls, "__ombrel_template__"));
  if (marker && PyBool_Check(marker.get())) {
    if (marker.get() == Py_True) return true;
  }
  PyErr_Clear();
  PyRef module = PyRef::steal(PyImport_ImportModule("ombrel_framework.template"));
  PyRef base = module ? PyRef::steal(PyObject_GetAttrString(module.get(), "OmbrelBaseTemplate")) : PyRef();
  if (!base) {
    PyErr_Clear();
    return false;
  }
  const int subclass = PyObject_IsSubclass(api_cls, base.get());
  if (subclass < 0) {
    PyErr_Clear();
    return false;
  }
  return subclass != 0;
}

// The entries are copied under the registry lock and the template tests run
// after it is released: they run Python code, which must never wait for the
// registry lock's holder or make it wait for the interpreter lock.
Json openapi_spec_for(const std::optional<std::string>& version) {
  std::optional<std::vector<DocumentEntry>> entries = document_snapshot();
  if (!entries) return minimal_openapi_document();
  std::vector<DocumentedApi> documented;
  for (DocumentEntry& entry : *entries) {
    if (!version_matches(version, entry.api.version)) continue;
    if (is_template_page(entry.api_cls.get())) continue;
    documented.push_back(std::move(entry.api));
  }
  return openapi_document(documented);
}

PyRef openapi_spec_impl(PyObject*, std::optional<std::string_view> version) {
  return json_to_py(openapi_spec_for(version ? std::optional<std::string>(*version) : std::nullopt));
}

const Signature kOpenApiSpec("openapi_spec", {arg("version", "None")},
                             "The OpenAPI 3.0.3 document of the registered APIs, as a dict. version picks the APIs\n"
                             "of one version (any case); \"default\" or \"\" the unversioned ones; None all of them.");

}  // namespace

PyMethodDef openapi_spec_def = method_def<kOpenApiSpec, openapi_spec_impl, Opt<Str>>();

}  // namespace ombrel::py
