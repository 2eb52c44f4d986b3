#pragma once
// The Python function render_template.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace ombrel::py {

/// render_template(template_name, context=None, templates_root=None): the
/// page as a str; core failures raise RuntimeError with their message.
extern PyMethodDef render_template_def;

}  // namespace ombrel::py
