/*
 * Wraps the core header builders as Python functions. Each impl passes its str or optional-str
 * arguments to a core function that returns a sorted text map, and btree_to_pydict turns that map
 * into a new dict. The six `header` helpers are gathered in one array that is handed out as a
 * span. prefers_json returns a bool instead and is exported on its own. method_def pairs each
 * Signature's names and defaults with the converter types listed after the impl, and those types
 * follow the impl's parameters in order.
 */
#include "bindings/http/header_helpers.hpp"

#include <optional>
#include <string_view>

#include "bindings/convert/json.hpp"
#include "bindings/toolkit/args.hpp"
#include "core/http/headers.hpp"

namespace ombrel::py {

namespace {

using OptText = std::optional<std::string_view>;

PyRef attachment_impl(PyObject*, std::string_view filename) { return btree_to_pydict(attachment_headers(filename)); }
const Signature kAttachment("attachment", {arg("filename")},
                            "{\"Content-Disposition\": ...} offering the file as a download under its base name.");

PyRef inline_impl(PyObject*, OptText filename) { return btree_to_pydict(inline_headers(filename)); }
const Signature kInline("inline", {arg("filename", "None")},
                        "{\"Content-Disposition\": ...} showing the file in the browser, with its name when given.");

PyRef content_type_impl(PyObject*, std::string_view media_type, OptText charset) {
  return btree_to_pydict(content_type_headers(media_type, charset));
}
const Signature kContentType("content_type", {arg("media_type"), arg("charset", "None")},
                             "{\"Content-Type\": ...}, with \"; charset=...\" added unless the media type names one.");

PyRef location_impl(PyObject*, std::string_view url) { return btree_to_pydict(location_headers(url)); }
const Signature kLocation("location", {arg("url")}, "{\"Location\": url}, the url unchanged.");

PyRef cache_control_impl(PyObject*, std::string_view value) { return btree_to_pydict(cache_control_headers(value)); }
const Signature kCacheControl("cache_control", {arg("value")}, "{\"Cache-Control\": value}, the value unchanged.");

PyRef download_impl(PyObject*, std::string_view filename, OptText media_type) {
  return btree_to_pydict(download_headers(filename, media_type));
}
const Signature kDownload("download", {arg("filename"), arg("media_type", "None")},
                          "The attachment Content-Disposition and a Content-Type (application/octet-stream\n"
                          "unless media_type is given).");

PyRef prefers_json_impl(PyObject*, OptText accept, OptText format_query) {
  // The result is one of the two bool singletons taken through PyRef::borrow, so no new object is
  // built.
  return PyRef::borrow(prefers_json(accept, format_query) ? Py_True : Py_False);
}
const Signature kPrefersJson("prefers_json", {arg("accept", "None"), arg("format_query", "None")},
                             "Whether the client wants JSON rather than HTML: format_query \"json\", or an Accept\n"
                             "text that weighs application/json or text/json at least as high as HTML.");

// This array has no null end entry: callers get it as a std::span of exactly these six, and the
// order here is the order the `header` submodule registers them in.
PyMethodDef header_defs[] = {
    method_def<kAttachment, attachment_impl, Str>(),
    method_def<kInline, inline_impl, Opt<Str>>(),
    method_def<kContentType, content_type_impl, Str, Opt<Str>>(),
    method_def<kLocation, location_impl, Str>(),
    method_def<kCacheControl, cache_control_impl, Str>(),
    method_def<kDownload, download_impl, Str, Opt<Str>>(),
};

}  // namespace

std::span<PyMethodDef> header_helper_defs() { return header_defs; }

// This definition sits outside the anonymous namespace so the parent module can register it. Its
// two Opt<Str> converters let either argument be None or left out.
PyMethodDef prefers_json_def = method_def<kPrefersJson, prefers_json_impl, Opt<Str>, Opt<Str>>();

}  // namespace ombrel::py
