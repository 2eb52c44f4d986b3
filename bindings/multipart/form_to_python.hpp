#pragma once
// A form read by the core, as the Python values a handler receives.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "bindings/toolkit/pyref.hpp"
#include "core/multipart/form_reader.hpp"

namespace ombrel::py {

/// (form, form_lists, files):
///   form        dict name -> str, the last value of a repeated field;
///   form_lists  dict name -> list[str], every value in body order;
///   files       dict field -> list[ombrel_framework.uploads.UploadFile],
///               in body order.
/// An in-memory file becomes an io.BytesIO; a spilled one a binary file
/// object over a duplicate of the spill file's descriptor, so it stays
/// readable after the FormData (which the caller keeps until the response
/// is written) removes the file from disk. Needs the interpreter lock;
/// Python failures throw PyErrorAlreadySet.
PyRef form_to_python(const FormData& data);

/// The module function _read_form(content_type, body, spool_bytes=1048576,
/// upload_dir=None): a whole body through FormReader then form_to_python;
/// a form error raises HTTPException(status, message). For tests.
extern PyMethodDef read_form_def;

}  // namespace ombrel::py
