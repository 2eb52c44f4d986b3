/*
 * Exposes the core naming functions api_resource_name and resolve_route_path to Python as
 * module-level functions taking and returning str.
 */
#include "bindings/api/naming.hpp"

#include "bindings/convert/json.hpp"
#include "bindings/toolkit/args.hpp"
#include "core/api/naming.hpp"

namespace ombrel::py {

namespace {

PyRef api_resource_name_impl(PyObject*, std::string_view class_name) {
  // The unused first parameter receives the module object.
  return text_to_py(api_resource_name(class_name));
}

PyRef resolve_route_path_impl(PyObject*, std::string_view template_text, std::string_view class_name) {
  return text_to_py(resolve_route_path(template_text, class_name));
}

const Signature kApiResourceName("api_resource_name", {arg("class_name")},
                                 "The class name without a trailing \"Module\", lower-cased: 'UsersModule' gives "
                                 "'users'.");
const Signature kResolveRoutePath("resolve_route_path", {arg("template"), arg("class_name")},
                                  "The template with every \"[module]\" replaced by the class's resource name.");

}  // namespace

// Each definition pairs a signature with its implementation and one converter per argument, here a
// str each.
PyMethodDef api_resource_name_def = method_def<kApiResourceName, api_resource_name_impl, Str>();
PyMethodDef resolve_route_path_def = method_def<kResolveRoutePath, resolve_route_path_impl, Str, Str>();

}  // namespace ombrel::py
