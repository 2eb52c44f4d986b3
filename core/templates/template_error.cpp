/*
 * Renders a TemplateError as one line: kind_name names the kind, locate stamps the place once, and
 * to_string joins kind, place and detail.
 */
#include "core/templates/template_error.hpp"

namespace ombrel::templates {

const char* kind_name(TemplateError::Kind kind) noexcept {
  switch (kind) {
    case TemplateError::Kind::syntax:
      return "syntax";
    case TemplateError::Kind::reference:
      return "reference";
    case TemplateError::Kind::context:
      return "context";
    case TemplateError::Kind::render:
      return "render";
  }
  // Reached only for a value outside the four named kinds.
  return "template";
}

void TemplateError::locate(const std::string& template_name, Position position) {
  // An error constructed with a template name counts as located already, so the place it was made
  // with is kept.
  if (located_) return;
  located_ = true;
  template_name_ = template_name;
  position_ = position;
}

std::string TemplateError::to_string() const {
  std::string text = kind_name(kind_);
  text += " error";
  if (!template_name_.empty()) {
    text += " in ";
    text += template_name_;
    text += " at ";
    text += std::to_string(position_.line);
    text += ':';
    text += std::to_string(position_.column);
  }
  text += ": ";
  text += detail_;
  return text;
}

}  // namespace ombrel::templates
