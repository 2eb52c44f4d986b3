/*
 * Small helpers for the syntax tree: storing an expression's operands, and naming and checking
 * component parameter types.
 */
#include "core/templates/syntax_tree.hpp"

#include <algorithm>

namespace ombrel::templates {

// Moves the operands into an array sized once, and keeps the count beside it.
void Expr::set_operands(std::vector<Expr> items) {
  operand_items = std::make_unique<Expr[]>(items.size());
  std::move(items.begin(), items.end(), operand_items.get());
  operand_count = static_cast<std::uint32_t>(items.size());
}

const char* param_type_name(ParamType type) noexcept {
  switch (type) {
    case ParamType::string:
      return "string";
    case ParamType::number:
      return "number";
    case ParamType::boolean:
      return "bool";
    case ParamType::array:
      return "array";
  }
  return "value";
}

// A number parameter accepts integers and floats alike.
bool has_type(const Json& value, ParamType type) noexcept {
  switch (type) {
    case ParamType::string:
      return value.is_string();
    case ParamType::number:
      return value.is_number();
    case ParamType::boolean:
      return value.is_boolean();
    case ParamType::array:
      return value.is_array();
  }
  return false;
}

// Autoescaping is chosen only from the name's ending, case-sensitively: "page.html" escapes, while
// "page.HTML" and "page.txt" do not.
bool autoescapes(std::string_view template_name) noexcept {
  return template_name.ends_with(".html") || template_name.ends_with(".htm") || template_name.ends_with(".xml");
}

}  // namespace ombrel::templates
