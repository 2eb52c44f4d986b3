#include "core/templates/syntax_tree.hpp"

namespace ombrel::templates {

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

bool autoescapes(std::string_view template_name) noexcept {
  return template_name.ends_with(".html") || template_name.ends_with(".htm") || template_name.ends_with(".xml");
}

}  // namespace ombrel::templates
