/*
 * Exposes `_decompress` to Python: it maps the coding name to a known coding, decodes the whole
 * body in one call and returns the result as bytes. It raises ValueError for an unknown name, or
 * for data that does not decode completely within the kMostDecoded cap.
 */
#include "bindings/http/content_coding.hpp"

#include <string>

#include "bindings/toolkit/args.hpp"
#include "bindings/toolkit/gil.hpp"
#include "bindings/toolkit/guard.hpp"
#include "core/compression/coding.hpp"

namespace ombrel::py {

namespace {

// More than any answer a test reads; a body that decodes to more is refused.
constexpr std::size_t kMostDecoded = std::size_t{1} << 32;

PyRef decompress_impl(PyObject*, std::string_view encoding, std::string_view data) {
  const std::optional<Coding> coding = coding_named(encoding);
  if (!coding) {
    PyErr_Format(PyExc_ValueError, "unknown content coding '%s' (gzip, br and zstd are known)",
                 std::string(encoding).c_str());
    throw PyErrorAlreadySet{};
  }
  std::optional<std::string> decoded;
  {
    // The GIL is held only outside this block, so other Python threads run during the pure C++
    // decode, and no Python object is touched inside it.
    ReleasedGil released;
    decoded = decompress(*coding, data, kMostDecoded);
  }
  if (!decoded) {
    PyErr_Format(PyExc_ValueError, "the body is not complete, valid %s data", std::string(encoding).c_str());
    throw PyErrorAlreadySet{};
  }
  return PyRef::checked(PyBytes_FromStringAndSize(decoded->data(), static_cast<Py_ssize_t>(decoded->size())));
}

const Signature kDecompress("_decompress", {arg("encoding"), arg("data")},
                            "The decoded bytes of a whole body in the content coding gzip, br or zstd.");

}  // namespace

PyMethodDef decompress_def = method_def<kDecompress, decompress_impl, Str, Bytes>();

}  // namespace ombrel::py
