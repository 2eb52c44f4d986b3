#pragma once
// Fourth stage: a resolved syntax tree and a context to text.

#include <string>

#include "core/base/json.hpp"
#include "core/templates/syntax_tree.hpp"

namespace ombrel::templates {

/// Nested renders (statement bodies, includes, component calls) may go this
/// deep; deeper, for example an include that includes itself, fails the
/// render instead of exhausting the stack.
inline constexpr int kMaxRenderDepth = 200;

/// Appends the rendering of `entry` (its `extends` root, with its block
/// table) to `out`, with the members of `context`, an object, as variables.
/// Throws TemplateError (render) naming the template, line and column.
void render_tree(const Template& entry, const Json& context, std::string& out);

/// `text` with &, <, >, " and ' replaced by their HTML character references.
void append_escaped(std::string& out, std::string_view text);

}  // namespace ombrel::templates
