/*
 * Binds the core template renderer as render_template. The context dict becomes Json, or an empty
 * object when it is left out or None. The root defaults to a relative "templates" path. A
 * TemplateFailure becomes a RuntimeError carrying its message, and a rendered page comes back as a
 * str.
 */
#include "bindings/templates/render_template.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bindings/convert/json.hpp"
#include "bindings/toolkit/args.hpp"
#include "bindings/toolkit/guard.hpp"
#include "core/templates/templates.hpp"

namespace ombrel::py {

namespace {

// The interpreter lock stays held for the whole call: the context is
// converted first, and the core never calls back into Python.
PyRef render_template_impl(PyObject*, std::string_view template_name, std::optional<PyObject*> context,
                           std::optional<std::string_view> templates_root) {
  const Json variables = context ? py_to_json(*context) : Json::object();
  // The default is a relative path, so it resolves against the process's working directory at each
  // call, not against the module's location.
  const std::filesystem::path root(templates_root ? std::string(*templates_root) : std::string("templates"));
  auto rendered = render_template(template_name, variables, root);
  // get_if tests for the failure first, so the std::get below only runs on the string alternative.
  if (auto* failure = std::get_if<TemplateFailure>(&rendered)) raise_runtime_error(failure->message);
  return text_to_py(std::get<std::string>(rendered));
}

const Signature kRenderTemplate(
    "render_template", {arg("template_name"), arg("context", "None"), arg("templates_root", "None")},
    "Renders a template with the context's items as variables, from the built-in templates and those under\n"
    "templates_root (default: \"templates\" in the working directory).");

}  // namespace

PyMethodDef render_template_def = method_def<kRenderTemplate, render_template_impl, Str, Opt<Dict>, Opt<Str>>();

}  // namespace ombrel::py
