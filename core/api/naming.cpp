/*
 * Derives route paths from class and method names: a trailing Module or Action is cut and the rest
 * lower-cased, substituted for "[module]" and "[action]" in a template, and joined to a prefix
 * with single slashes. Also lists the parameter names of a route pattern.
 */
#include "core/api/naming.hpp"

#include "core/base/unicode_case.hpp"
#include "core/http/router.hpp"

namespace ombrel {

namespace {

// `name` without `upper` or `lower` at its end, unless that is all of it.
std::string_view without_suffix(std::string_view name, std::string_view upper, std::string_view lower) {
  // Only the two casings given are cut, so "Usersmodule" keeps its suffix; the strict comparison
  // keeps a name that is only the suffix, so "Module" stays "Module".
  if (name.size() > upper.size() && (name.ends_with(upper) || name.ends_with(lower))) {
    name.remove_suffix(upper.size());
  }
  return name;
}

std::string replace_all(std::string_view text, std::string_view placeholder, std::string_view value) {
  std::string out;
  out.reserve(text.size());
  // The search resumes after each inserted value, so a value that itself contains the placeholder
  // is not replaced again: "[module]/[module]" with "users" gives "users/users".
  for (std::size_t at = 0;;) {
    const std::size_t found = text.find(placeholder, at);
    if (found == std::string_view::npos) {
      out.append(text.substr(at));
      return out;
    }
    out.append(text.substr(at, found - at));
    out.append(value);
    at = found + placeholder.size();
  }
}

std::string_view strip(std::string_view text, bool leading, bool trailing) {
  while (leading && !text.empty() && text.front() == '/') text.remove_prefix(1);
  while (trailing && !text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

std::string api_resource_name(std::string_view class_name) {
  return to_lower_full(without_suffix(class_name, "MODULE", "Module"));
}

std::string resolve_route_path(std::string_view template_text, std::string_view class_name) {
  return replace_all(template_text, "[module]", api_resource_name(class_name));
}

std::string resolve_method_route_path(std::string_view template_text, std::string_view class_name,
                                      std::string_view method_name) {
  const std::string action = to_lower_full(without_suffix(method_name, "ACTION", "Action"));
  return replace_all(resolve_route_path(template_text, class_name), "[action]", action);
}

std::string join_route_paths(std::string_view base, std::string_view path) {
  base = strip(base, false, true);
  path = strip(path, true, true);
  // An empty path gives the base alone, or "/" when the base is empty too; base "" and path "x"
  // give "/x".
  if (path.empty()) return base.empty() ? std::string("/") : std::string(base);
  std::string out(base);
  out += '/';
  out += path;
  return out;
}

std::string resolve_handler_route(std::string_view prefix, std::string_view template_text, std::string_view class_name,
                                  std::string_view method_name) {
  const std::string resolved = resolve_method_route_path(template_text, class_name, method_name);
  // Tested on the raw template, before placeholders are replaced.
  const bool absolute = !template_text.empty() && template_text.front() == '/';
  return join_route_paths(absolute ? std::string_view() : prefix, resolved);
}

std::vector<std::string> extract_path_params_from_pattern(std::string_view pattern) {
  std::vector<std::string> names;
  for (Segment& segment : parse_pattern(pattern)) {
    // Only parameter segments give names; literal segments are skipped.
    if (auto* param = std::get_if<Segment::Param>(&segment.kind)) names.push_back(std::move(param->name));
  }
  return names;
}

}  // namespace ombrel
