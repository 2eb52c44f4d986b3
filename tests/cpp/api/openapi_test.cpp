/*
 * Checks the OpenAPI builder. It covers per-parameter schemas by kind, version filtering,
 * conversion of route paths to OpenAPI keys, and whole documents built from DocumentedApi entries
 * and their RouteMountSlot routes. spec and slot build records by positional aggregate
 * initialisation, so their argument order must follow the field order of ParamSpec and
 * RouteMountSlot.
 */
#include "core/api/openapi.hpp"

#include <gtest/gtest.h>

namespace ombrel {
namespace {

ParamSpec spec(std::string name, ParamKind kind, bool optional = false, bool has_default = false) {
  return ParamSpec{std::move(name), optional, has_default, kind};
}

RouteMountSlot slot(std::string path, std::string method, std::string name, std::vector<ParamSpec> specs,
                    SwaggerMeta meta = {}) {
  return RouteMountSlot{std::move(path), std::move(method), std::move(name), std::move(specs), std::move(meta)};
}

TEST(SchemaForParam, ByKind) {
  // Int adds format int64; the second argument adds nullable.
  EXPECT_EQ(schema_for_param(ParamKind::Int, true),
            Json::parse(R"({"format":"int64","nullable":true,"type":"integer"})"));
  EXPECT_EQ(schema_for_param(ParamKind::Float, false), Json::parse(R"({"type":"number"})"));
  EXPECT_EQ(schema_for_param(ParamKind::Bool, false), Json::parse(R"({"type":"boolean"})"));
  EXPECT_EQ(schema_for_param(ParamKind::Str, false), Json::parse(R"({"type":"string"})"));
  // A kind outside the enumerators falls back to the string schema.
  EXPECT_EQ(schema_for_param(static_cast<ParamKind>(9), false), Json::parse(R"({"type":"string"})"));
  // Auto accepts any scalar through oneOf, listed as integer, number, boolean, string.
  EXPECT_EQ(schema_for_param(ParamKind::Auto, false),
            Json::parse(R"({"oneOf":[{"format":"int64","type":"integer"},{"type":"number"},{"type":"boolean"},)"
                        R"({"type":"string"}]})"));
}

TEST(VersionMatches, Filters) {
  const std::optional<std::string> none, beta = "beta";
  // An absent first version matches any second. A named one matches the same name
  // case-insensitively but untrimmed. "Default" or an empty string matches only an absent second.
  EXPECT_TRUE(version_matches(none, beta));
  EXPECT_TRUE(version_matches(none, none));
  EXPECT_TRUE(version_matches(std::string("BETA"), beta));
  EXPECT_FALSE(version_matches(std::string("beta "), beta));  // used untrimmed
  EXPECT_FALSE(version_matches(std::string("beta"), none));
  EXPECT_TRUE(version_matches(std::string("Default"), none));
  EXPECT_TRUE(version_matches(std::string(""), none));
  EXPECT_FALSE(version_matches(std::string("default"), beta));
  EXPECT_FALSE(version_matches(std::string(""), beta));
}

TEST(OpenApiPathKey, ParametersAsBraces) {
  EXPECT_EQ(openapi_path_key("/items/[pid]"), "/items/{pid}");
  // Only a whole [name] segment becomes {name}; empty brackets and partial segments stay as they
  // are, and a leading slash is added.
  EXPECT_EQ(openapi_path_key("users/{id}/[]/x[a]/[b]"), "/users/{id}/[]/x[a]/{b}");
  EXPECT_EQ(openapi_path_key(""), "/");
  EXPECT_EQ(openapi_path_key("/beta/"), "/beta/");
}

TEST(OpenApiDocument, Empty) {
  // Even with no APIs, info and an empty paths object are present; the minimal document omits
  // info.
  EXPECT_EQ(openapi_document({}),
            Json::parse(R"({"info":{"title":"ombrel-framework","version":"0.1.0"},"openapi":"3.0.3","paths":{}})"));
  EXPECT_EQ(minimal_openapi_document(), Json::parse(R"({"openapi":"3.0.3","paths":{}})"));
}

TEST(OpenApiDocument, OperationsParametersAndBodies) {
  // The fields are the class name, its slots, a version, and a flag that the later test shows adds
  // permission security.
  DocumentedApi users{"UsersModule", {}, std::nullopt, false};
  users.slots.push_back(
      slot("/users/[id]", "get", "show",
           {spec("id", ParamKind::Int, true), spec("limit", ParamKind::Int, false, true), spec("q", ParamKind::Str)},
           SwaggerMeta{{"users"}, std::string("One user"), std::string("Show"), true}));
  users.slots.push_back(
      slot("/users/{id}", "patch", "update", {spec("id", ParamKind::Int), spec("name", ParamKind::Str)}));
  users.slots.push_back(slot("users", "post", "create", {spec("page", ParamKind::Int, false, true)}));
  users.slots.push_back(slot("/users", "delete", "drop", {spec("all", ParamKind::Bool)},
                             SwaggerMeta{{"b", "a"}, std::nullopt, std::nullopt, false}));
  const Json doc = openapi_document({users});

  // The bracket and brace forms of the same path share this key.
  const Json& show = doc["paths"]["/users/{id}"]["get"];
  // The path parameter is required even though it is optional. Optional or defaulted parameters
  // get nullable schemas, and a defaulted query parameter is not required.
  EXPECT_EQ(show, Json::parse(R"({
    "deprecated": true, "description": "One user", "operationId": "UsersModule_show", "summary": "Show",
    "tags": ["users"],
    "parameters": [
      {"in": "path", "name": "id", "required": true,
       "schema": {"format": "int64", "nullable": true, "type": "integer"}},
      {"in": "query", "name": "limit", "required": false,
       "schema": {"format": "int64", "nullable": true, "type": "integer"}},
      {"in": "query", "name": "q", "required": true, "schema": {"type": "string"}}],
    "responses": {"200": {"content": {"application/json": {"schema": {"type": "object"}}}, "description": "OK"}}
  })"));

  // The bracket and the brace route share one key; a PATCH's other parameters go to the body.
  const Json& update = doc["paths"]["/users/{id}"]["patch"];
  // Without SwaggerMeta, the summary is the class name, a space and the handler name, and the
  // description is empty.
  EXPECT_EQ(update["summary"], "UsersModule update");
  EXPECT_EQ(update["description"], "");
  // Only the path id stays in parameters; name moves to the request body.
  EXPECT_EQ(update["parameters"].size(), 1u);
  EXPECT_EQ(update["requestBody"], Json::parse(R"({"content": {"application/json": {"schema": {
      "properties": {"name": {"type": "string"}}, "required": ["name"], "type": "object"}}}, "required": true})"));

  // A body of optional parameters only: not required, and no empty inner "required".
  const Json& create = doc["paths"]["/users"]["post"];
  EXPECT_EQ(create["requestBody"], Json::parse(R"({"content": {"application/json": {"schema": {
      "properties": {"page": {"format": "int64", "nullable": true, "type": "integer"}}, "type": "object"}}},
      "required": false})"));
  // When no parameter remains, the key is left out rather than given an empty list.
  EXPECT_FALSE(create.contains("parameters"));

  // DELETE keeps its non-path parameters in the query, unlike PATCH and POST.
  EXPECT_EQ(doc["paths"]["/users"]["delete"]["parameters"][0]["in"], "query");
  // Top-level tags collect the operation tags, sorted by name.
  EXPECT_EQ(doc["tags"], Json::parse(R"([{"name":"a"},{"name":"b"},{"name":"users"}])"));
  // components appears only when some operation carries the permission scheme.
  EXPECT_FALSE(doc.contains("components"));
}

TEST(OpenApiDocument, PermissionsAndReplacement) {
  // Two slots share a path and their methods differ only in case; the later one replaces the
  // earlier under the lowercase "get" key.
  DocumentedApi guarded{"Admin", {slot("/a", "get", "first", {}), slot("/a", "GET", "second", {})}, "beta", true};
  DocumentedApi empty{"Nothing", {}, std::nullopt, true};
  const Json doc = openapi_document({guarded, empty});
  const Json& op = doc["paths"]["/a"]["get"];
  EXPECT_EQ(op["operationId"], "Admin_second");
  EXPECT_EQ(op["security"], Json::parse(R"([{"OmbrelPermissions": []}])"));
  EXPECT_EQ(op["responses"]["403"]["description"], "Forbidden \u2014 permission check failed");
  EXPECT_EQ(doc["components"]["securitySchemes"]["OmbrelPermissions"]["in"], "header");
  // No top-level tags key when no operation has tags.
  EXPECT_FALSE(doc.contains("tags"));

  // Permissions on a class without routes add nothing.
  EXPECT_FALSE(openapi_document({empty}).contains("components"));
}

}  // namespace
}  // namespace ombrel
