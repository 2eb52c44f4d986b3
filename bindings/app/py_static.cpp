/*
 * Builds the natively served static-file handler behind `App.static`: it checks that the prefix is
 * a plain path starting with '/', turns the directory argument into a filesystem-encoded path and
 * opens it as the root, checks the index name, and hands a `StaticMount` the open root, its
 * options and a reporter that prints failures as red lines. Each failed check sets a Python
 * exception and throws `PyErrorAlreadySet`, so nothing is built from bad input.
 */
#include "bindings/app/py_static.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include "bindings/toolkit/guard.hpp"
#include "bindings/toolkit/text.hpp"
#include "core/server/terminal.hpp"
#include "core/static_files/static_mount.hpp"

namespace ombrel::py {

namespace {

// Sets the ValueError and throws, so the Python call that reached here fails with that message.
[[noreturn]] void raise_value_error(const std::string& text) {
  PyErr_SetString(PyExc_ValueError, text.c_str());
  throw PyErrorAlreadySet{};
}

void report_static_failure(std::string_view line) { print_message(Color::red, "ombrel: " + std::string(line)); }

}  // namespace

std::shared_ptr<const Handler> static_mount_handler(std::string_view prefix, PyObject* directory,
                                                    std::optional<std::string_view> index,
                                                    std::optional<std::uint64_t> max_age, bool precompressed) {
  if (prefix.empty() || prefix.front() != '/') raise_value_error("a static prefix must start with '/': " + std::string(prefix));
  // Any parameter segment, such as one parsed from "/files/{name}", rejects the whole prefix.
  for (const Segment& segment : parse_pattern(prefix)) {
    if (!std::holds_alternative<Segment::Static>(segment.kind)) {
      raise_value_error("a static prefix has no parameters: " + std::string(prefix));
    }
  }
  // `PyOS_FSPath` accepts str, bytes or any os.PathLike; bytes results are rejected just below, so
  // only text paths get through.
  PyRef path = PyRef::checked(PyOS_FSPath(directory));
  if (!PyUnicode_Check(path.get())) {
    PyErr_Format(PyExc_TypeError, "directory must be str or os.PathLike[str], not %s", type_name(path.get()));
    throw PyErrorAlreadySet{};
  }
  PyRef encoded = PyRef::checked(PyUnicode_EncodeFSDefault(path.get()));
  // The path is copied with its explicit size from the encoded bytes object, using the filesystem
  // encoding.
  const std::string where(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
  FileHandle root = open_root_directory(where);
  // `errno` is read right after the failed open, with no call between them that could overwrite
  // it.
  if (!root) raise_value_error("cannot serve " + where + ": " + std::strerror(errno));
  // Checked after the directory is opened, so a directory that cannot be opened is reported before
  // a bad index name.
  if (index && (index->empty() || index->find('/') != std::string_view::npos)) {
    raise_value_error("index must be a file name, not " + std::string(*index));
  }

  StaticMountOptions options;
  // Only the prefix's segment count is kept, not its text.
  options.prefix_segments = split_path(prefix).size();
  options.index = index ? std::optional<std::string>(std::string(*index)) : std::nullopt;
  options.max_age = max_age;
  options.precompressed = precompressed;
  return std::make_shared<const StaticMount>(std::move(root), std::move(options), report_static_failure);
}

}  // namespace ombrel::py
