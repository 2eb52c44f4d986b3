/*
 * Table tests for the route-naming helpers. They cover how a module class name becomes a resource
 * name, how [module] and [action] placeholders are filled, how route parts join with slashes, and
 * which path segments count as parameters.
 */
#include "core/api/naming.hpp"

#include <gtest/gtest.h>

namespace ombrel {
namespace {

TEST(ApiResourceName, Table) {
  // A trailing "module" is dropped case-insensitively, but only at the very end and only when text
  // precedes it: "UserModules" keeps its ending and "Module" alone stays. Lowercasing also applies
  // to non-ASCII letters such as É.
  const std::pair<const char*, const char*> cases[] = {
      {"UsersModule", "users"},       {"ORDERSMODULE", "orders"},   {"Module", "module"}, {"MODULE", "module"},
      {"UserModules", "usermodules"}, {"BlogModULE", "blogmodule"}, {"ÉtéModule", "été"}, {"XModule", "x"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(api_resource_name(name), expected) << name;
}

TEST(ResolvePaths, PlaceholdersAndJoins) {
  // Every [module] is replaced, but [action] stays because this call has no action.
  EXPECT_EQ(resolve_route_path("/api/[module]/[module]/[action]", "UsersModule"), "/api/users/users/[action]");
  // A trailing "action" is dropped case-insensitively; when nothing precedes it, "action" itself
  // remains.
  EXPECT_EQ(resolve_method_route_path("[module]/[action]", "UsersModule", "listAction"), "users/list");
  EXPECT_EQ(resolve_method_route_path("[action]", "A", "Action"), "action");
  EXPECT_EQ(resolve_method_route_path("[action]", "A", "SHOWACTION"), "show");

  // Slashes are trimmed where base and path meet and the result always has exactly one leading
  // slash, but doubled slashes inside the path are kept.
  const std::tuple<const char*, const char*, const char*> joins[] = {
      {"/api/users/", "/list/", "/api/users/list"},
      {"", "x", "/x"},
      {"/api", "", "/api"},
      {"", "", "/"},
      {"/api", "a//b", "/api/a//b"},
      {"//", "//", "/"},
  };
  for (const auto& [base, path, expected] : joins) EXPECT_EQ(join_route_paths(base, path), expected) << base << path;

  // Absolute templates ignore the prefix (and with it any version).
  EXPECT_EQ(resolve_handler_route("/beta/api/users", "/health", "UsersModule", "health"), "/health");
  EXPECT_EQ(resolve_handler_route("/beta/api/users", "[action]", "UsersModule", "listAction"), "/beta/api/users/list");
  EXPECT_EQ(resolve_handler_route("/api/users", "", "UsersModule", "get"), "/api/users");
  EXPECT_EQ(resolve_handler_route("/api/users", "/", "UsersModule", "get"), "/");
}

TEST(ExtractPathParams, SameSegmentRuleAsTheRouter) {
  using V = std::vector<std::string>;
  EXPECT_EQ(extract_path_params_from_pattern("/users/[id]/posts/{post_id}"), (V{"id", "post_id"}));
  // A segment counts only when the whole segment is [name] or {name} with a non-empty name.
  EXPECT_EQ(extract_path_params_from_pattern("/[]/x[id]/{}/{a]/"), V{});
}

}  // namespace
}  // namespace ombrel
