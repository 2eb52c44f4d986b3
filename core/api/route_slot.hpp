#pragma once
// What registration records of one class-based route: its final path, its
// HTTP method, the method it calls, its parameters and its documentation.

#include <optional>
#include <string>
#include <vector>

#include "core/http/coerce.hpp"

namespace ombrel {

/// Documentation of one route.
struct SwaggerMeta {
  std::vector<std::string> tags;
  std::optional<std::string> desc;
  std::optional<std::string> title;
  bool deprecated = false;
};

struct RouteMountSlot {
  /// The final URL pattern; "{name}" and "[name]" segments are path parameters.
  std::string path;
  /// Lower-case ASCII: "get", "post", ...
  std::string http_method;
  /// The attribute name of the method on the class.
  std::string method_name;
  std::vector<ParamSpec> param_specs;
  SwaggerMeta swagger;
  /// The route reads its body as a form (fields and uploaded files).
  bool uploads = false;
};

}  // namespace ombrel
