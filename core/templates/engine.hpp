#pragma once
// A set of parsed templates whose references are resolved: the object a
// render runs against. Built once, then immutable, so one engine is shared
// by any number of concurrent renders.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/json.hpp"
#include "core/templates/syntax_tree.hpp"
#include "core/templates/template_error.hpp"

namespace ombrel::templates {

/// (name, source text) pairs, in registration order.
using TemplateSources = std::vector<std::pair<std::string, std::string>>;

class Engine {
 public:
  /// Parses every source in order (a later name replaces an earlier one),
  /// then resolves parents, includes and component calls. Fails with the
  /// first syntax error, a reference to a missing template or component, or
  /// a cycle of `extends`.
  static std::variant<std::shared_ptr<const Engine>, TemplateError> build(const TemplateSources& sources);

  /// Renders the template `name` with the members of `context` (an object)
  /// as its variables.
  std::variant<std::string, TemplateError> render(std::string_view name, const Json& context) const;

  const Template* find(std::string_view name) const noexcept;
  const Component* find_component(std::string_view name) const noexcept;

  /// Registered names, in registration order.
  std::vector<std::string> names() const;

 private:
  Engine() = default;
  void add(std::unique_ptr<Template> parsed);
  void resolve();  // throws TemplateError
  void resolve_nodes(const Template& owner, NodeList& nodes);
  void resolve_parents(Template& leaf);

  std::vector<std::unique_ptr<Template>> templates_;
  std::map<std::string, Template*, std::less<>> by_name_;
  std::map<std::string, const Component*, std::less<>> components_;
};

}  // namespace ombrel::templates
