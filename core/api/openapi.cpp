/*
 * Builds an OpenAPI 3.0.3 JSON document from documented APIs. Each route slot becomes one
 * operation under its path key and lower-cased HTTP method, with its parameters sorted into path,
 * query or a JSON request body. Tags are gathered from all slots, and a security scheme is
 * declared once any slot belongs to an API that requires permissions. schema_for_param maps
 * parameter kinds to schemas, and version_matches picks APIs by version.
 */
#include "core/api/openapi.hpp"

#include <algorithm>
#include <set>

#include "core/api/naming.hpp"
#include "core/base/ascii.hpp"

namespace ombrel {

namespace {

constexpr const char* kOpenApiVersion = "3.0.3";
constexpr const char* kSecurityScheme = "OmbrelPermissions";

Json integer_schema() { return Json{{"type", "integer"}, {"format", "int64"}}; }

// At least three characters, so "{}" or "[]" alone stays literal text while "{id}" and "[id]"
// qualify.
bool is_parameter_segment(std::string_view piece) {
  return piece.size() >= 3 &&
         ((piece.front() == '{' && piece.back() == '}') || (piece.front() == '[' && piece.back() == ']'));
}

// Compared without regard to ASCII case, so "POST" and "post" both send parameters to the body.
bool has_body(std::string_view http_method) {
  return equals_ignoring_ascii_case(http_method, "put") || equals_ignoring_ascii_case(http_method, "post") ||
         equals_ignoring_ascii_case(http_method, "patch");
}

Json parameter(const std::string& name, const char* in, bool required, Json schema) {
  return Json{{"name", name}, {"in", in}, {"required", required}, {"schema", std::move(schema)}};
}

Json operation(const DocumentedApi& api, const RouteMountSlot& slot, const std::string& key) {
  // The key already has "[id]" rewritten as "{id}" by openapi_path_key; both forms are parsed as
  // parameters.
  const std::vector<std::string> path_params = extract_path_params_from_pattern(key);
  Json parameters = Json::array();
  Json body_properties = Json::object();
  Json body_required = Json::array();
  const bool body_method = has_body(slot.http_method);
  for (const ParamSpec& spec : slot.param_specs) {
    // A parameter with a default or marked optional is nullable and never listed as required.
    const bool nullable = spec.optional || spec.has_default;
    Json schema = schema_for_param(spec.kind, nullable);
    // A name found among the path's parameters goes to the path; otherwise PUT, POST and PATCH put
    // it in the body, and any other method in the query string.
    if (std::find(path_params.begin(), path_params.end(), spec.name) != path_params.end()) {
      // A path always holds a value for each of its parameters.
      parameters.push_back(parameter(spec.name, "path", true, std::move(schema)));
    } else if (body_method) {
      body_properties[spec.name] = std::move(schema);
      if (!nullable) body_required.push_back(spec.name);
    } else {
      parameters.push_back(parameter(spec.name, "query", !nullable, std::move(schema)));
    }
  }

  Json op = Json::object();
  op["tags"] = slot.swagger.tags;
  // Without a title the summary is class and method joined by a space: "Users list".
  op["summary"] = slot.swagger.title ? *slot.swagger.title : api.class_name + " " + slot.method_name;
  op["description"] = slot.swagger.desc.value_or("");
  op["operationId"] = api.class_name + "_" + slot.method_name;
  op["deprecated"] = slot.swagger.deprecated;
  // Every operation declares the same generic 200 response with a JSON object body.
  op["responses"] =
      Json{{"200", {{"description", "OK"}, {"content", {{"application/json", {{"schema", {{"type", "object"}}}}}}}}}};
  if (!parameters.empty()) op["parameters"] = std::move(parameters);
  if (!body_properties.empty()) {
    Json schema = Json{{"type", "object"}, {"properties", std::move(body_properties)}};
    const bool required = !body_required.empty();
    // OpenAPI 3.0 wants a schema's "required" non-empty when present.
    if (required) schema["required"] = std::move(body_required);
    op["requestBody"] = Json{{"required", required}, {"content", {{"application/json", {{"schema", schema}}}}}};
  }
  if (api.requires_permissions) {
    // An empty scope list, as OpenAPI requires for an apiKey scheme; a 403 response is added
    // beside it.
    op["security"] = Json::array({Json{{kSecurityScheme, Json::array()}}});
    op["responses"]["403"] = Json{{"description", "Forbidden \u2014 permission check failed"}};
  }
  return op;
}

}  // namespace

// Every kind other than the four listed maps to string; nullable adds "nullable": true, the
// OpenAPI 3.0 form.
Json schema_for_param(ParamKind kind, bool nullable) {
  Json schema;
  switch (kind) {
    case ParamKind::Int:
      schema = integer_schema();
      break;
    case ParamKind::Float:
      schema = Json{{"type", "number"}};
      break;
    case ParamKind::Bool:
      schema = Json{{"type", "boolean"}};
      break;
    case ParamKind::Auto:
      schema = Json{{"oneOf", Json::array({integer_schema(), Json{{"type", "number"}}, Json{{"type", "boolean"}},
                                           Json{{"type", "string"}}})}};
      break;
    default:
      schema = Json{{"type", "string"}};
      break;
  }
  if (nullable) schema["nullable"] = true;
  return schema;
}

bool version_matches(const std::optional<std::string>& filter, const std::optional<std::string>& version) {
  if (!filter) return true;
  // No filter matches every version; an empty filter or "default" in any case matches only
  // unversioned APIs; any other filter matches a version equal to it without regard to ASCII case.
  if (filter->empty() || equals_ignoring_ascii_case(*filter, "default")) return !version.has_value();
  return version && equals_ignoring_ascii_case(*filter, *version);
}

// Each segment between slashes is copied, with "{x}" or "[x]" written as "{x}", and a leading
// slash is added when missing: "users/[id]" gives "/users/{id}", and "/a/" stays "/a/".
std::string openapi_path_key(std::string_view path) {
  std::string key;
  key.reserve(path.size() + 1);
  if (path.empty() || path.front() != '/') key += '/';
  // The bound includes path.size() so the piece after the last slash, even an empty one, is
  // processed before the loop ends.
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(at, end - at);
    if (is_parameter_segment(piece)) {
      key += '{';
      key.append(piece.substr(1, piece.size() - 2));
      key += '}';
    } else {
      key.append(piece);
    }
    if (end < path.size()) key += '/';
    at = end + 1;
  }
  return key;
}

Json openapi_document(const std::vector<DocumentedApi>& apis) {
  Json paths = Json::object();
  std::set<std::string> tags;
  bool permissions_seen = false;
  for (const DocumentedApi& api : apis) {
    for (const RouteMountSlot& slot : api.slots) {
      const std::string key = openapi_path_key(slot.path);
      // A later slot with the same key and method replaces the earlier operation.
      paths[key][to_lower_ascii(slot.http_method)] = operation(api, slot, key);
      // The set keeps tags unique and sorted, so the document's tag list is in name order.
      tags.insert(slot.swagger.tags.begin(), slot.swagger.tags.end());
      // Set only while walking slots, so an API with no slots never adds the security scheme.
      permissions_seen = permissions_seen || api.requires_permissions;
    }
  }
  Json document = Json{{"openapi", kOpenApiVersion},
                       {"info", {{"title", "ombrel-framework"}, {"version", "0.1.0"}}},
                       {"paths", std::move(paths)}};
  if (permissions_seen) {
    // Declares the scheme that operations of permission-checked APIs reference by name.
    document["components"] = Json{{"securitySchemes",
                                   {{kSecurityScheme,
                                     {{"type", "apiKey"},
                                      {"in", "header"},
                                      {"name", "Authorization"},
                                      {"description", "Route requires custom permission checks to pass"}}}}}};
  }
  if (!tags.empty()) {
    Json list = Json::array();
    for (const std::string& tag : tags) list.push_back(Json{{"name", tag}});
    document["tags"] = std::move(list);
  }
  return document;
}

// Has no info section or operations: just the version and an empty paths object.
Json minimal_openapi_document() { return Json{{"openapi", kOpenApiVersion}, {"paths", Json::object()}}; }

}  // namespace ombrel
