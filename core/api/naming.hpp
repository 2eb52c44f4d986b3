#pragma once
// The path arithmetic of class-based APIs: resource and action names taken
// from class and method names, and the joining of class and method paths.

#include <string>
#include <string_view>
#include <vector>

namespace ombrel {

/// The class name without a trailing "Module" or "MODULE" (unless that is
/// the whole name), lower-cased: 'UsersModule' gives 'users'.
std::string api_resource_name(std::string_view class_name);

/// The template with every "[module]" replaced by the resource name.
std::string resolve_route_path(std::string_view template_text, std::string_view class_name);

/// As resolve_route_path, then every "[action]" replaced by the method name
/// without a trailing "Action" or "ACTION", lower-cased.
std::string resolve_method_route_path(std::string_view template_text, std::string_view class_name,
                                      std::string_view method_name);

/// base and path joined by exactly one "/": ('/api/users/', '/list/') gives
/// '/api/users/list'; ('', '') gives '/'.
std::string join_route_paths(std::string_view base, std::string_view path);

/// A method's final path: an absolute template (leading "/") ignores the
/// prefix, a relative one is joined to it.
std::string resolve_handler_route(std::string_view prefix, std::string_view template_text, std::string_view class_name,
                                  std::string_view method_name);

/// The names of the pattern's parameter segments ("{name}" or "[name]"), in order.
std::vector<std::string> extract_path_params_from_pattern(std::string_view pattern);

}  // namespace ombrel
