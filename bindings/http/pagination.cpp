/*
 * Defines the Python PaginationParams type and the functions that make and use it.
 * parse_pagination turns a query dict into a text map and lets the core parse_page_params pick the
 * page, size and offset. It then either wraps the result in a new PaginationParams or raises the
 * companion HTTPException. paginated_body takes a PaginationParams back through the Params
 * converter and builds the items-and-pagination body. make_pagination_params_type must run first,
 * because both allocation and the Params type check read the stored type pointer.
 */
#include "bindings/http/pagination.hpp"

#include <cstdint>
#include <string>
#include <variant>

#include "bindings/convert/json.hpp"
#include "bindings/http/http_exception.hpp"
#include "bindings/toolkit/args.hpp"
#include "bindings/toolkit/native_type.hpp"
#include "bindings/toolkit/text.hpp"
#include "core/http/pagination.hpp"

namespace ombrel::py {

namespace {

// PageParams is stored inline after the object header, so sizeof this struct is the basic size
// given in the type spec.
struct PyPaginationParams {
  PyObject_HEAD
  PageParams params;  // set once, when made; the object is immutable
};

// This pointer stays null until make_pagination_params_type runs. Params::matches checks for that,
// so an argument passed before then is refused as a type mismatch.
PyTypeObject* pagination_params_type = nullptr;  // the class, kept alive by the module

PyRef new_pagination_params(const PageParams& params) {
  PyRef object = PyRef::checked(pagination_params_type->tp_alloc(pagination_params_type, 0));
  // The params are copied in before the object is returned, so no Python code ever sees an
  // instance without them.
  reinterpret_cast<PyPaginationParams*>(object.get())->params = params;
  return object;
}

PyRef u64_to_py(std::uint64_t value) { return PyRef::checked(PyLong_FromUnsignedLongLong(value)); }
PyRef bool_to_py(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }

/// A PaginationParams argument, as the page request it holds.
struct Params {
  using type = PageParams;
  static constexpr std::string_view wanted = "PaginationParams";
  static bool matches(PyObject* object) noexcept {
    return pagination_params_type != nullptr && PyObject_TypeCheck(object, pagination_params_type);
  }
  static type from(PyObject* object, const Param&) noexcept {
    // This returns a copy of the stored params, so paginated_body works on its own page request.
    return reinterpret_cast<PyPaginationParams*>(object)->params;
  }
};

// --- the class ------------------------------------------------------------------

// Instances come only from parse_pagination (the class is final, so the name is fixed).
PyObject* refuse_construction(PyObject*, PyObject* const*, std::size_t, PyObject*) noexcept {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for PaginationParams");
  return nullptr;
}

// This is the tp_new adapter: calling PaginationParams(...) from Python ends here with the same
// TypeError that refuse_construction gives on the path make_type wires it to.
PyObject* refuse_construction_new(PyTypeObject*, PyObject*, PyObject*) noexcept {
  return refuse_construction(nullptr, nullptr, 0, nullptr);
}

// The type reference is dropped only when the PyRef leaves scope, after tp_free, so the type
// outlives the freeing of its last instance.
void pagination_params_dealloc(PyObject* self) {
  PyRef type = PyRef::steal(reinterpret_cast<PyObject*>(Py_TYPE(self)));  // heap types own a reference
  Py_TYPE(self)->tp_free(self);
}

const PageParams& params_of(PyPaginationParams* self) { return self->params; }

PyRef page_get(PyPaginationParams* self) { return u64_to_py(params_of(self).page); }
// limit_get serves both the page_size and the limit attributes, which read the same stored value.
PyRef limit_get(PyPaginationParams* self) { return u64_to_py(params_of(self).limit); }
PyRef offset_get(PyPaginationParams* self) { return u64_to_py(params_of(self).offset); }

PyRef has_next_impl(PyPaginationParams* self, std::uint64_t total) {
  return bool_to_py(params_of(self).has_next(total));
}
const Signature kHasNext = Signature::method("PaginationParams", "has_next", {arg("total")},
                                             "Whether items remain after this page, out of total.");

PyRef has_prev_impl(PyPaginationParams* self) { return bool_to_py(params_of(self).has_prev()); }
const Signature kHasPrev =
    Signature::method("PaginationParams", "has_prev", {}, "Whether a page comes before this one.");

PyRef total_pages_impl(PyPaginationParams* self, std::uint64_t total) {
  return u64_to_py(params_of(self).total_pages(total));
}
const Signature kTotalPages = Signature::method("PaginationParams", "total_pages", {arg("total")},
                                                "How many pages total items fill (0 for a page size of 0).");

PyObject* pagination_params_repr(PyObject* self) noexcept {
  return call_guarded([&]() -> PyRef {
    const PageParams& p = params_of(reinterpret_cast<PyPaginationParams*>(self));
    // For example, page 3, limit 20 and offset 40 print as PaginationParams(page=3, page_size=20,
    // offset=40).
    const std::string text = "PaginationParams(page=" + std::to_string(p.page) +
                             ", page_size=" + std::to_string(p.limit) + ", offset=" + std::to_string(p.offset) + ")";
    return text_to_py(text);
  });
}

PyMethodDef pagination_params_methods[] = {
    method_def<kHasNext, has_next_impl, U64>(),
    method_def<kHasPrev, has_prev_impl>(),
    method_def<kTotalPages, total_pages_impl, U64>(),
    {nullptr, nullptr, 0, nullptr},
};

// No setters are given, so every attribute is read-only from Python.
PyGetSetDef pagination_params_getset[] = {
    {"page", getter<page_get>, nullptr, "The page number, 1 for the first page.", nullptr},
    {"page_size", getter<limit_get>, nullptr, "How many items a page holds.", nullptr},
    {"limit", getter<limit_get>, nullptr, "The page size, as page_size.", nullptr},
    {"offset", getter<offset_get>, nullptr, "How many items come before the page.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot pagination_params_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(refuse_construction_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(pagination_params_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(pagination_params_repr)},
    {Py_tp_methods, pagination_params_methods},
    {Py_tp_getset, pagination_params_getset},
    {Py_tp_doc, const_cast<char*>("One page request: page, page size and offset, made by parse_pagination.")},
    {0, nullptr},
};

// Py_TPFLAGS_IMMUTABLETYPE stops attributes being set on the class itself. Without
// Py_TPFLAGS_BASETYPE, the class cannot be subclassed.
PyType_Spec pagination_params_spec = {
    "ombrel_framework._ombrel.PaginationParams",   sizeof(PyPaginationParams), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, pagination_params_slots,
};

// --- the functions -----------------------------------------------------------------

const Param kQueryParam = arg("query");

// The query dict as a text map; items whose value is None are left out.
TextMap query_map(PyObject* query) {
  // A non-str key raises a TypeError that names the query argument. For example, {"page": "2",
  // "limit": None} gives a map holding only page.
  TextMap map;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // Nothing in the loop calls back into Python, so the borrowed items stay valid.
  while (PyDict_Next(query, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) raise_argument_type_error(kQueryParam, "keys", "str", key);
    if (value == Py_None) continue;
    if (!PyUnicode_Check(value)) raise_argument_type_error(kQueryParam, "values", "str or None", value);
    map.insert_or_assign(std::string(utf8_view(key)), std::string(utf8_view(value)));
  }
  return map;
}

// Raises the companion package's HTTPException(status, detail); a failure
// to import or build it is raised instead.
[[noreturn]] void raise_http_exception(const HttpError& error) {
  PyRef cls = http_exception_class();
  PyRef detail = json_to_py(error.body);
  // The class is called positionally as (status, detail), with the error body converted to Python
  // as the detail.
  PyRef exception = PyRef::checked(PyObject_CallFunction(cls.get(), "iO", int{error.status}, detail.get()));
  if (!PyExceptionInstance_Check(exception.get())) raise(PyExc_TypeError, "exceptions must derive from BaseException");
  // An instance is set as the current error under its own type, so Python sees it raised exactly
  // as it was built. If the call returns a non-exception, TypeError is raised instead.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
  throw PyErrorAlreadySet{};
}

PyRef parse_pagination_impl(PyObject*, PyObject* query, std::uint64_t default_page_size, std::uint64_t max_page_size) {
  auto result = parse_page_params(query_map(query), default_page_size, max_page_size);
  // The core result holds either a PageParams or an HttpError. The error branch never returns,
  // because raise_http_exception always throws.
  if (auto* error = std::get_if<HttpError>(&result)) raise_http_exception(*error);
  return new_pagination_params(std::get<PageParams>(result));
}
const Signature kParsePagination(
    "parse_pagination", {arg("query"), keyword_only("default_page_size", "20"), keyword_only("max_page_size", "100")},
    "The page request of a query dict: page, then page_size, per_page or limit (at most\n"
    "max_page_size), then offset. A page or page size of 0 raises HTTPException(400, ...).");

// By the time this runs, params has already passed the Params type check and arrives as a copied
// PageParams.
PyRef paginated_body_impl(PyObject*, Json items, std::uint64_t total, PageParams params) {
  return json_to_py(paginated_body(std::move(items), total, params));
}
const Signature kPaginatedBody("paginated_body", {arg("items"), arg("total"), arg("params")},
                               "{\"items\": items, \"pagination\": {...}}: one page and where it sits among total.");

}  // namespace

PyRef make_pagination_params_type(PyObject* module) {
  PyRef type = make_type(module, pagination_params_spec, refuse_construction);
  // Storing the pointer is what enables new_pagination_params and Params::matches. The module
  // keeps the type alive, so the raw pointer stays valid while the module lives.
  pagination_params_type = reinterpret_cast<PyTypeObject*>(type.get());
  return type;
}

// The numeric defaults here repeat the "20" and "100" written in kParsePagination, so they must be
// changed together.
PyMethodDef parse_pagination_def =
    method_def<kParsePagination, parse_pagination_impl, Dict, Default<U64, 20ul>, Default<U64, 100ul>>();

PyMethodDef paginated_body_def = method_def<kPaginatedBody, paginated_body_impl, JsonValue, U64, Params>();

}  // namespace ombrel::py
