#pragma once
// Second stage: tokens to the syntax tree of one template.

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/templates/syntax_tree.hpp"
#include "core/templates/template_error.hpp"

namespace ombrel::templates {

/// Statements may nest this deep (if in for in block ...), and so may
/// expressions; deeper text is a syntax error, never a deep recursion.
inline constexpr int kMaxParseDepth = 64;

/// Lexes and parses `source` as the template `name`, which keeps a copy of
/// it. Pure: no other template is consulted, so references stay
/// unresolved. A syntax error names the template, line and column.
std::variant<std::unique_ptr<Template>, TemplateError> parse_template(std::string name, std::string_view source);

}  // namespace ombrel::templates
