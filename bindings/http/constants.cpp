/*
 * Builds the "status" and "header" submodules and registers them under a parent module.
 * SubmoduleBuilder adds each attribute, collects its name in a list, and in finish sets that list
 * as __all__ and stores the module in sys.modules under a dotted key. Each make_ function fills
 * one builder from a constant table and calls finish last, because finish moves the module out of
 * the builder. The header table mixes literal values with names and values from
 * fingerprint_header_pairs, so it is built on each call rather than at compile time.
 */
#include "bindings/http/constants.hpp"

#include <string_view>

#include "bindings/convert/json.hpp"
#include "bindings/http/header_helpers.hpp"
#include "bindings/toolkit/args.hpp"
#include "bindings/toolkit/guard.hpp"
#include "core/http/fingerprint.hpp"

namespace ombrel::py {

namespace {

// One row of the status table: the attribute name and its integer code.
struct StatusConstant {
  const char* name;
  long value;
};

// The value may point into a literal or into fingerprint_header_pairs' storage. It only has to
// stay valid until text_to_py copies it into a str.
struct HeaderConstant {
  const char* name;
  std::string_view value;
};

// Adds members one by one and remembers their names for __all__.
class SubmoduleBuilder {
 public:
  // PyModule_New sets __name__ to the short name only; the dotted name exists just as the
  // sys.modules key.
  explicit SubmoduleBuilder(const char* short_name)
      : module_(PyRef::checked(PyModule_New(short_name))), names_(PyRef::checked(PyList_New(0))) {}

  void add(const char* name, PyRef value) {
    // PyModule_AddObjectRef adds its own reference, so the PyRef still releases its own when this
    // call returns.
    check(PyModule_AddObjectRef(module_.get(), name, value.get()));
    PyRef text = PyRef::checked(PyUnicode_FromString(name));
    // Names go into __all__ in the order they are added. Adding the same name twice would replace
    // the attribute but list the name twice.
    check(PyList_Append(names_.get(), text.get()));
  }

  /// A function whose home is this submodule.
  void add_function(PyMethodDef& def) { add(def.ml_name, make_function(def, module_.get())); }

  // Sets __all__ and registers the module as "<parent name>.<short name>",
  // so it imports by its dotted name without a package directory.
  PyRef finish(PyObject* parent) {
    // __all__ is the names list object itself, holding every name added so far.
    check(PyModule_AddObjectRef(module_.get(), "__all__", names_.get()));
    PyRef sys = PyRef::checked(PyImport_ImportModule("sys"));
    PyRef modules = PyRef::checked(PyObject_GetAttrString(sys.get(), "modules"));
    PyRef parent_name = PyRef::checked(PyModule_GetNameObject(parent));
    // The key joins the parent's name and the module's short name. For example, a parent named pkg
    // gives "pkg.status".
    PyRef key = PyRef::checked(PyUnicode_FromFormat("%U.%s", parent_name.get(), PyModule_GetName(module_.get())));
    check(PyObject_SetItem(modules.get(), key.get(), module_.get()));
    // Moving module_ out leaves the builder spent, so finish must be its last call.
    return std::move(module_);
  }

 private:
  PyRef module_;
  PyRef names_;
};

}  // namespace

PyRef make_status_module(PyObject* parent) {
  // HTTP_SUCCESS is the one name without its code in it: 200, after HTTP_200_OK.
  static constexpr StatusConstant kStatus[] = {
      {"HTTP_100_CONTINUE", 100},
      {"HTTP_101_SWITCHING_PROTOCOLS", 101},
      {"HTTP_102_PROCESSING", 102},
      {"HTTP_103_EARLY_HINTS", 103},
      {"HTTP_200_OK", 200},
      {"HTTP_SUCCESS", 200},
      {"HTTP_201_CREATED", 201},
      {"HTTP_202_ACCEPTED", 202},
      {"HTTP_203_NON_AUTHORITATIVE_INFORMATION", 203},
      {"HTTP_204_NO_CONTENT", 204},
      {"HTTP_205_RESET_CONTENT", 205},
      {"HTTP_206_PARTIAL_CONTENT", 206},
      {"HTTP_207_MULTI_STATUS", 207},
      {"HTTP_208_ALREADY_REPORTED", 208},
      {"HTTP_226_IM_USED", 226},
      {"HTTP_300_MULTIPLE_CHOICES", 300},
      {"HTTP_301_MOVED_PERMANENTLY", 301},
      {"HTTP_302_FOUND", 302},
      {"HTTP_303_SEE_OTHER", 303},
      {"HTTP_304_NOT_MODIFIED", 304},
      {"HTTP_305_USE_PROXY", 305},
      {"HTTP_306_RESERVED", 306},
      {"HTTP_307_TEMPORARY_REDIRECT", 307},
      {"HTTP_308_PERMANENT_REDIRECT", 308},
      {"HTTP_400_BAD_REQUEST", 400},
      {"HTTP_401_UNAUTHORIZED", 401},
      {"HTTP_402_PAYMENT_REQUIRED", 402},
      {"HTTP_403_FORBIDDEN", 403},
      {"HTTP_404_NOT_FOUND", 404},
      {"HTTP_405_METHOD_NOT_ALLOWED", 405},
      {"HTTP_406_NOT_ACCEPTABLE", 406},
      {"HTTP_407_PROXY_AUTHENTICATION_REQUIRED", 407},
      {"HTTP_408_REQUEST_TIMEOUT", 408},
      {"HTTP_409_CONFLICT", 409},
      {"HTTP_410_GONE", 410},
      {"HTTP_411_LENGTH_REQUIRED", 411},
      {"HTTP_412_PRECONDITION_FAILED", 412},
      {"HTTP_413_REQUEST_ENTITY_TOO_LARGE", 413},
      {"HTTP_414_REQUEST_URI_TOO_LONG", 414},
      {"HTTP_415_UNSUPPORTED_MEDIA_TYPE", 415},
      {"HTTP_416_REQUESTED_RANGE_NOT_SATISFIABLE", 416},
      {"HTTP_417_EXPECTATION_FAILED", 417},
      {"HTTP_418_IM_A_TEAPOT", 418},
      {"HTTP_421_MISDIRECTED_REQUEST", 421},
      {"HTTP_422_UNPROCESSABLE_ENTITY", 422},
      {"HTTP_423_LOCKED", 423},
      {"HTTP_424_FAILED_DEPENDENCY", 424},
      {"HTTP_425_TOO_EARLY", 425},
      {"HTTP_426_UPGRADE_REQUIRED", 426},
      {"HTTP_428_PRECONDITION_REQUIRED", 428},
      {"HTTP_429_TOO_MANY_REQUESTS", 429},
      {"HTTP_431_REQUEST_HEADER_FIELDS_TOO_LARGE", 431},
      {"HTTP_451_UNAVAILABLE_FOR_LEGAL_REASONS", 451},
      {"HTTP_500_INTERNAL_SERVER_ERROR", 500},
      {"HTTP_501_NOT_IMPLEMENTED", 501},
      {"HTTP_502_BAD_GATEWAY", 502},
      {"HTTP_503_SERVICE_UNAVAILABLE", 503},
      {"HTTP_504_GATEWAY_TIMEOUT", 504},
      {"HTTP_505_HTTP_VERSION_NOT_SUPPORTED", 505},
      {"HTTP_506_VARIANT_ALSO_NEGOTIATES", 506},
      {"HTTP_507_INSUFFICIENT_STORAGE", 507},
      {"HTTP_508_LOOP_DETECTED", 508},
      {"HTTP_509_BANDWIDTH_LIMIT_EXCEEDED", 509},
      {"HTTP_510_NOT_EXTENDED", 510},
      {"HTTP_511_NETWORK_AUTHENTICATION_REQUIRED", 511},
  };
  // Each row becomes an int attribute. For example, HTTP_404_NOT_FOUND is 404, and HTTP_200_OK and
  // HTTP_SUCCESS both read 200.
  SubmoduleBuilder status("status");
  for (const StatusConstant& constant : kStatus)
    status.add(constant.name, PyRef::checked(PyLong_FromLong(constant.value)));
  return status.finish(parent);
}

PyRef make_header_module(PyObject* parent) {
  // The fingerprint names and values come from the server, so both agree.
  const auto& fingerprint = fingerprint_header_pairs();
  // The table is not static because five of its values come from fingerprint_header_pairs at run
  // time. Indexes 0 to 2 require at least three pairs.
  const HeaderConstant kHeaders[] = {
      {"ACCEPT", "Accept"},
      {"ACCEPT_ENCODING", "Accept-Encoding"},
      {"ACCEPT_LANGUAGE", "Accept-Language"},
      {"AUTHORIZATION", "Authorization"},
      {"CACHE_CONTROL", "Cache-Control"},
      {"CONNECTION", "Connection"},
      {"CONTENT_DISPOSITION", "Content-Disposition"},
      {"CONTENT_ENCODING", "Content-Encoding"},
      {"CONTENT_LENGTH", "Content-Length"},
      {"CONTENT_RANGE", "Content-Range"},
      {"CONTENT_TYPE", "Content-Type"},
      {"COOKIE", "Cookie"},
      {"DATE", "Date"},
      {"ETAG", "ETag"},
      {"EXPECT", "Expect"},
      {"EXPIRES", "Expires"},
      {"HOST", "Host"},
      {"IF_MATCH", "If-Match"},
      {"IF_MODIFIED_SINCE", "If-Modified-Since"},
      {"IF_NONE_MATCH", "If-None-Match"},
      {"IF_RANGE", "If-Range"},
      {"IF_UNMODIFIED_SINCE", "If-Unmodified-Since"},
      {"LAST_MODIFIED", "Last-Modified"},
      {"LOCATION", "Location"},
      {"ORIGIN", "Origin"},
      {"PRAGMA", "Pragma"},
      {"RANGE", "Range"},
      {"REFERER", "Referer"},
      {"RETRY_AFTER", "Retry-After"},
      {"SERVER", "Server"},
      {"SET_COOKIE", "Set-Cookie"},
      {"TE", "TE"},
      {"TRAILER", "Trailer"},
      {"TRANSFER_ENCODING", "Transfer-Encoding"},
      {"UPGRADE", "Upgrade"},
      {"USER_AGENT", "User-Agent"},
      {"VARY", "Vary"},
      {"VIA", "Via"},
      {"WARNING", "Warning"},
      {"WWW_AUTHENTICATE", "WWW-Authenticate"},
      {"X_CONTENT_TYPE_OPTIONS", "X-Content-Type-Options"},
      {"X_FRAME_OPTIONS", "X-Frame-Options"},
      {"X_REQUESTED_WITH", "X-Requested-With"},
      {"X_FORWARDED_FOR", "X-Forwarded-For"},
      {"X_FORWARDED_PROTO", "X-Forwarded-Proto"},
      {"X_REAL_IP", "X-Real-IP"},
      {"ACCESS_CONTROL_ALLOW_ORIGIN", "Access-Control-Allow-Origin"},
      {"ACCESS_CONTROL_ALLOW_METHODS", "Access-Control-Allow-Methods"},
      {"ACCESS_CONTROL_ALLOW_HEADERS", "Access-Control-Allow-Headers"},
      {"ACCESS_CONTROL_ALLOW_CREDENTIALS", "Access-Control-Allow-Credentials"},
      {"ACCESS_CONTROL_EXPOSE_HEADERS", "Access-Control-Expose-Headers"},
      {"ACCESS_CONTROL_MAX_AGE", "Access-Control-Max-Age"},
      {"ACCESS_CONTROL_REQUEST_METHOD", "Access-Control-Request-Method"},
      {"ACCESS_CONTROL_REQUEST_HEADERS", "Access-Control-Request-Headers"},
      {"X_POWERED_BY", fingerprint[0].first},
      {"X_FRAMEWORK", fingerprint[1].first},
      {"X_OMBREL_VERSION", fingerprint[2].first},
      {"FRAMEWORK_POWERED_BY", fingerprint[0].second},
      {"FRAMEWORK_ID", fingerprint[1].second},
      {"APPLICATION_JSON", "application/json"},
      {"APPLICATION_JSON_UTF8", "application/json; charset=utf-8"},
      {"APPLICATION_OCTET_STREAM", "application/octet-stream"},
      {"APPLICATION_PDF", "application/pdf"},
      {"APPLICATION_XML", "application/xml"},
      {"APPLICATION_FORM_URLENCODED", "application/x-www-form-urlencoded"},
      {"MULTIPART_FORM_DATA", "multipart/form-data"},
      {"TEXT_PLAIN", "text/plain"},
      {"TEXT_PLAIN_UTF8", "text/plain; charset=utf-8"},
      {"TEXT_HTML", "text/html"},
      {"TEXT_HTML_UTF8", "text/html; charset=utf-8"},
      {"TEXT_CSS", "text/css"},
      {"TEXT_CSV", "text/csv"},
      {"TEXT_JAVASCRIPT", "text/javascript"},
      {"IMAGE_PNG", "image/png"},
      {"IMAGE_JPEG", "image/jpeg"},
      {"IMAGE_GIF", "image/gif"},
      {"IMAGE_WEBP", "image/webp"},
      {"IMAGE_SVG", "image/svg+xml"},
  };
  SubmoduleBuilder header("header");
  // Each value becomes a new str, so the string_views in kHeaders need not outlive this loop.
  for (const HeaderConstant& constant : kHeaders) header.add(constant.name, text_to_py(constant.value));
  // The header functions follow the constants.
  for (PyMethodDef& def : header_helper_defs()) header.add_function(def);
  // finish sets __all__ to every constant and helper function name, in the order they were added.
  return header.finish(parent);
}

}  // namespace ombrel::py
