/*
 * Exposes the core's coerce_param to Python. The raw text and a kind name go through
 * param_kind_from_name and coerce_param, and the resulting Json comes back through json_to_py.
 */
#include "bindings/http/coerce.hpp"

#include "bindings/convert/json.hpp"
#include "bindings/toolkit/args.hpp"
#include "core/http/coerce.hpp"

namespace ombrel::py {

namespace {

// A kind name, "auto" when left out.
struct KindName : Str {
  // A missing kind reads as "auto", matching the default that kCoerceParam documents.
  static type missing() noexcept { return "auto"; }
};

// The first parameter, the module object, is not used.
PyRef coerce_param_impl(PyObject*, std::string_view raw, std::string_view kind) {
  return json_to_py(coerce_param(raw, param_kind_from_name(kind)));
}

const Signature kCoerceParam("coerce_param", {arg("raw"), arg("kind", "\"auto\"")},
                             "The text coerced by a kind name: \"int\", \"float\", \"bool\", \"str\" or \"auto\"\n"
                             "(whatever the text looks like). Text that does not fit its kind comes back as it is.");

}  // namespace

PyMethodDef coerce_param_def = method_def<kCoerceParam, coerce_param_impl, Str, KindName>();

}  // namespace ombrel::py
