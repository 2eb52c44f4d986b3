#pragma once
// The OpenAPI 3.0.3 document of the registered class-based routes, built from
// what registration recorded; no handler is called.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/route_slot.hpp"
#include "core/base/json.hpp"

namespace ombrel {

/// One registered API class as the document sees it.
struct DocumentedApi {
  std::string class_name;
  std::vector<RouteMountSlot> slots;
  /// Absent: unversioned.
  std::optional<std::string> version;
  bool requires_permissions = false;
};

/// The JSON schema of a parameter of `kind`, with "nullable": true when asked.
Json schema_for_param(ParamKind kind, bool nullable);

/// Whether an API of `version` is documented under `filter`: no filter keeps
/// all; "" or "default" (any case) keeps the unversioned; anything else the
/// versions equal to it ignoring ASCII case.
bool version_matches(const std::optional<std::string>& filter, const std::optional<std::string>& version);

/// The document's key for a route path: a leading "/" added when missing,
/// and every parameter segment written as "{name}", the only form OpenAPI
/// path templating knows ('/users/[id]' gives '/users/{id}').
std::string openapi_path_key(std::string_view path);

/// The document for `apis`, in order (the caller has applied the version
/// filter and left out template pages). A later operation on the same path
/// key and method replaces an earlier one.
Json openapi_document(const std::vector<DocumentedApi>& apis);

/// The document of a registry that cannot be read.
Json minimal_openapi_document();

}  // namespace ombrel
