/*
 * Turns a form body read by the core into the Python values a route handler gets. read_form_impl
 * opens a FormReader for the content type, feeds it the whole body and finishes it, raising the
 * first FormError as the framework's HTTP exception. form_to_python then fills three dicts,
 * wrapping each upload in an UploadFile over either an in-memory BytesIO or a duplicated spill
 * descriptor.
 */
#include "bindings/multipart/form_to_python.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bindings/convert/json.hpp"
#include "bindings/http/http_exception.hpp"
#include "bindings/toolkit/args.hpp"
#include "bindings/toolkit/guard.hpp"

namespace ombrel::py {

namespace {

// Imports on every call; a module that is already imported comes back from sys.modules, so
// repeated calls stay cheap.
PyRef attribute_of_module(const char* module_name, const char* attribute) {
  PyRef module = PyRef::checked(PyImport_ImportModule(module_name));
  return PyRef::checked(PyObject_GetAttrString(module.get(), attribute));
}

// The descriptor is duplicated because the core closes its own with the
// spill file, which may happen while Python still reads the upload.
PyRef file_object(const UploadedFile& file) {
  if (!file.spill) {
    PyRef bytes = PyRef::checked(PyBytes_FromStringAndSize(file.memory.data(), static_cast<Py_ssize_t>(file.memory.size())));
    PyRef bytes_io = attribute_of_module("io", "BytesIO");
    return PyRef::checked(PyObject_CallOneArg(bytes_io.get(), bytes.get()));
  }
  // Takes the lowest free descriptor at or above 0 and marks it close-on-exec, so spawned child
  // processes do not inherit the upload.
  const int fd = ::fcntl(file.spill->fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    throw PyErrorAlreadySet{};
  }
  // closefd=1 hands the descriptor to the file object, which then closes it; when creation fails
  // no object owns the descriptor, so it is closed here.
  PyObject* object = PyFile_FromFd(fd, nullptr, "rb", -1, nullptr, nullptr, nullptr, 1);
  if (object == nullptr) ::close(fd);
  return PyRef::checked(object);
}

PyRef upload_file(PyObject* upload_class, const UploadedFile& file) {
  PyRef headers = PyRef::checked(PyDict_New());
  for (const auto& [name, value] : file.headers) {
    PyRef key = text_to_py(name);
    PyRef item = text_to_py(value);
    check(PyDict_SetItem(headers.get(), key.get(), item.get()));
  }
  PyRef args = PyRef::checked(PyTuple_New(0));
  PyRef kwargs = PyRef::checked(PyDict_New());
  const auto set = [&](const char* name, PyRef value) { check(PyDict_SetItemString(kwargs.get(), name, value.get())); };
  set("file", file_object(file));
  set("filename", text_to_py(file.filename));
  set("content_type", text_to_py(file.content_type));
  set("size", PyRef::checked(PyLong_FromUnsignedLongLong(file.size)));
  set("headers", std::move(headers));
  return PyRef::checked(PyObject_Call(upload_class, args.get(), kwargs.get()));
}

// Appends `item` to the list under `key`, making the list on first use.
void append_under(PyObject* dict, PyObject* key, PyObject* item) {
  // A null result means either a missing key or a failed lookup, such as an unhashable key;
  // PyErr_Occurred tells the two apart.
  PyObject* list = PyDict_GetItemWithError(dict, key);  // borrowed
  if (list == nullptr) {
    if (PyErr_Occurred()) throw PyErrorAlreadySet{};
    PyRef made = PyRef::checked(PyList_New(0));
    check(PyDict_SetItem(dict, key, made.get()));
    list = made.get();  // the dict holds it now
  }
  check(PyList_Append(list, item));
}

PyRef read_form_impl(PyObject*, std::string_view content_type, std::string_view body, unsigned long spool_bytes,
                     std::optional<std::string_view> upload_dir) {
  FormLimits limits;
  limits.spool_bytes = spool_bytes;
  if (upload_dir) limits.upload_dir = std::string(*upload_dir);
  auto opened = FormReader::open(content_type, limits);
  std::optional<FormError> error;
  FormData data;
  // open returns either a refusal or a reader; a refused content type skips feeding entirely.
  if (auto* refused = std::get_if<FormError>(&opened)) {
    error = *refused;
  } else {
    FormReader& reader = *std::get<std::unique_ptr<FormReader>>(opened);
    error = reader.feed(body);
    // Each step runs only if the previous one succeeded, so error holds the first failure and data
    // stays empty on any error.
    if (!error) error = reader.finish();
    if (!error) data = reader.take();
  }
  if (error) {
    PyRef exception_class = http_exception_class();
    // "I" passes the status as an unsigned int and "s#" reads the message by pointer and length,
    // so the message needs no trailing NUL.
    PyRef exception = PyRef::checked(PyObject_CallFunction(exception_class.get(), "Is#", static_cast<unsigned>(error->status),
                                                           error->message.data(),
                                                           static_cast<Py_ssize_t>(error->message.size())));
    PyErr_SetObject(exception_class.get(), exception.get());
    throw PyErrorAlreadySet{};
  }
  return form_to_python(data);
}

const Signature kReadForm("_read_form",
                          {arg("content_type"), arg("body"), arg("spool_bytes", "1048576"), arg("upload_dir", "None")},
                          "Reads a whole form body as a route receives it: (form, form_lists, files).");

}  // namespace

PyRef form_to_python(const FormData& data) {
  PyRef form = PyRef::checked(PyDict_New());
  PyRef form_lists = PyRef::checked(PyDict_New());
  PyRef files = PyRef::checked(PyDict_New());
  // Repeated names overwrite in form but accumulate in form_lists: fields a=1 then a=2 give form
  // {"a": "2"} and form_lists {"a": ["1", "2"]}.
  for (const auto& [name, value] : data.fields) {
    PyRef key = text_to_py(name);
    PyRef item = text_to_py(value);
    check(PyDict_SetItem(form.get(), key.get(), item.get()));
    append_under(form_lists.get(), key.get(), item.get());
  }
  if (!data.files.empty()) {
    PyRef upload_class = attribute_of_module("ombrel_framework.uploads", "UploadFile");
    for (const UploadedFile& file : data.files) {
      PyRef key = text_to_py(file.field);
      PyRef upload = upload_file(upload_class.get(), file);
      append_under(files.get(), key.get(), upload.get());
    }
  }
  return PyRef::checked(PyTuple_Pack(3, form.get(), form_lists.get(), files.get()));
}

// The converters follow the impl's parameter order; 1UL << 20 is 1048576, the same default the
// signature shows.
PyMethodDef read_form_def = method_def<kReadForm, read_form_impl, Str, Bytes, Default<U64, 1UL << 20>, Opt<Str>>();

}  // namespace ombrel::py
