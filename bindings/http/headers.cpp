/*
 * Exposes fingerprint_headers() to Python: it copies the core fingerprint name/value pairs into a
 * sorted text map and returns it as a new dict. If a name repeats, emplace keeps its first value.
 */
#include "bindings/http/headers.hpp"

#include "bindings/convert/json.hpp"
#include "bindings/toolkit/args.hpp"
#include "core/http/fingerprint.hpp"

namespace ombrel::py {

namespace {

PyRef fingerprint_headers_impl(PyObject*) {
  SortedTextMap headers;
  for (const auto& [name, value] : fingerprint_header_pairs()) headers.emplace(name, value);
  return btree_to_pydict(headers);
}
const Signature kFingerprintHeaders("fingerprint_headers", {},
                                    "The headers the server adds when fingerprint.enabled is set.");

}  // namespace

PyMethodDef fingerprint_headers_def = method_def<kFingerprintHeaders, fingerprint_headers_impl>();

}  // namespace ombrel::py
