#pragma once
// The one failure type of the template engine: what went wrong, where.

#include <cstdint>
#include <string>

namespace ombrel::templates {

/// A place in a template's source; line and column count from 1 (columns in
/// code points).
struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
};

class TemplateError {
 public:
  enum class Kind : std::uint8_t {
    /// The text does not lex or parse.
    syntax,
    /// A name between templates cannot be resolved: a missing parent,
    /// included template or component, or a cycle of `extends`.
    reference,
    /// The rendering context is not an object.
    context,
    /// Rendering failed: a missing variable, a bad operand, a component
    /// called with a wrong attribute, nesting too deep.
    render,
  };

  TemplateError(Kind kind, std::string detail, std::string template_name = {}, Position position = {})
      : kind_(kind),
        detail_(std::move(detail)),
        template_name_(std::move(template_name)),
        position_(position),
        located_(!template_name_.empty()) {}

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  const std::string& template_name() const noexcept { return template_name_; }
  Position position() const noexcept { return position_; }

  /// Fills in the template and position once, where the failure leaves the
  /// stage that knows them; later calls keep the first place.
  void locate(const std::string& template_name, Position position);

  /// "syntax error in page.html at 3:14: unexpected '%}'"; without a
  /// template name, "context error: ...".
  std::string to_string() const;

 private:
  Kind kind_;
  std::string detail_;
  std::string template_name_;
  Position position_;
  bool located_ = false;
};

/// "syntax", "reference", "context" or "render".
const char* kind_name(TemplateError::Kind kind) noexcept;

}  // namespace ombrel::templates
