/*
 * Renders a resolved template tree into a string by walking its nodes recursively, with one
 * Renderer object holding all state for a single render. Statements go through nodes and render,
 * which dispatch to loops, blocks, includes and component calls. Expressions go through evaluate,
 * which returns pointers to JSON held by the context, the tree, a few constants or the render's
 * scratch deque, never copies. Names are looked up in a stack of locals and then in the context
 * object, except inside a component. Each nested body raises a depth counter, and structured
 * values are measured before being printed or compared.
 */
#include "core/templates/renderer.hpp"

#include <deque>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/unicode_case.hpp"
#include "core/templates/template_error.hpp"

namespace ombrel::templates {

namespace {

// Shared constants let comparisons, logical operators and a refused link return a Value pointing
// at storage that outlives every render, with no scratch allocation.
const Json kTrue(true);
const Json kFalse(false);
const Json kEmptyText("");

// What an expression evaluates to: a JSON value that lives at least as long
// as the render (in the context, the tree or the render's scratch space), or
// nothing for an undefined name. `safe` output is not escaped.
struct Value {
  // Null means undefined. Only lenient evaluation (under `default`) lets it escape; strict
  // evaluation fails first, so most callers dereference the pointer without checking it.
  const Json* json = nullptr;
  bool safe = false;

  bool defined() const noexcept { return json != nullptr; }
};

// One entry of the scope stack: a loop variable, the loop state, a component parameter or `body`.
struct Local {
  std::string_view name;
  Value value;
};

// Type names for error messages. The three JSON number kinds all read as number, and any other
// kind reads as value.
const char* type_name(const Json& value) noexcept {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

// Truth as `if`, `and`, `or` and `not` see it: false, empty text, empty arrays and objects, zero
// and null are false. For example 0.0 and "" are false, while "0" and [0] are true.
bool truthy(const Json& value) noexcept {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    default:
      return false;
  }
}

// Printing and comparing arrays and objects recurse into them, and a
// context can come from anywhere: such values are measured first, without
// recursion.
constexpr std::size_t kMaxValueDepth = 512;

// Walks the value with an explicit stack instead of recursion, so the measuring cannot itself
// overflow. The top value is depth 1 and each structured child one more: [[1]] reaches depth 2.
// Scalars return false at once.
bool nested_deeper_than(const Json& value, std::size_t limit) {
  if (!value.is_structured()) return false;
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [current, depth] = pending.back();
    pending.pop_back();
    if (depth > limit) return true;
    for (const Json& child : *current) {
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

// Names used in filter error messages.
const char* filter_name(FilterKind kind) noexcept {
  switch (kind) {
    case FilterKind::length:
      return "length";
    case FilterKind::upper:
      return "upper";
    case FilterKind::lower:
      return "lower";
    case FilterKind::title:
      return "title";
    case FilterKind::trim:
      return "trim";
    case FilterKind::join:
      return "join";
    case FilterKind::replace:
      return "replace";
    case FilterKind::truncate:
      return "truncate";
    case FilterKind::first:
      return "first";
    case FilterKind::last:
      return "last";
    case FilterKind::tojson:
      return "tojson";
    case FilterKind::link_href:
      return "link_href";
  }
  return "?";
}

// Counts UTF-8 characters by counting the bytes that are not continuation bytes (10xxxxxx):
// "héllo" is 6 bytes and 5 characters.
std::size_t count_characters(std::string_view text) noexcept {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// The byte length of the first `characters` characters of `text`.
std::size_t prefix_bytes(std::string_view text, std::uint64_t characters) noexcept {
  // Counts lead bytes until it reaches the one after the wanted count. For "héllo" and 2, h and é
  // are seen, then l at byte 3 breaks, giving 3 bytes. A count past the end gives the whole size.
  std::size_t at = 0;
  for (std::uint64_t seen = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && seen++ == characters) break;
  }
  return at;
}

// Text within the limit comes back unchanged; longer text keeps `characters` characters and gains
// "...", so "héllo" at 2 gives "hé...". The ellipsis is not counted against the limit.
std::string truncated(const std::string& text, std::uint64_t characters) {
  if (count_characters(text) <= characters) return text;
  return text.substr(0, prefix_bytes(text, characters)) + "...";
}

// The first whole UTF-8 character; empty text gives empty text.
std::string first_character(std::string_view text) { return std::string(text.substr(0, prefix_bytes(text, 1))); }

// Steps back from the final byte over continuation bytes to the last lead byte. This needs
// non-empty text, and the filter rejects empty text before calling it.
std::string last_character(std::string_view text) {
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return std::string(text.substr(start));
}

bool is_ascii_alphanumeric(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Words are runs of letters and digits (any non-ASCII character counts as
// one); each starts upper case and goes on lower case.
std::string title_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Walks one UTF-8 character at a time. in_word records whether the previous character was a word
  // character, so "hello wORLD-x2" gives "Hello World-X2": the x after the hyphen starts a word.
  std::size_t at = 0;
  bool in_word = false;
  while (at < text.size()) {
    std::size_t end = at + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    const std::string_view character = text.substr(at, end - at);
    // Any multi-byte character counts as a letter, so non-ASCII characters join words and are
    // case-mapped.
    const bool word_character = character.size() > 1 || is_ascii_alphanumeric(character[0]);
    if (!word_character) {
      out += character;
    } else {
      out += in_word ? to_lower_full(character) : to_upper_full(character);
    }
    in_word = word_character;
    at = end;
  }
  return out;
}

std::string replace_all(const std::string& text, const std::string& old_text, const std::string& new_text) {
  // An empty search text would match everywhere, so the text is returned unchanged.
  if (old_text.empty()) return text;
  std::string out;
  std::size_t from = 0;
  // Matches do not overlap and are taken from left to right: replacing "aa" with "b" in "aaa"
  // gives "ba".
  for (std::size_t found = text.find(old_text); found != std::string::npos; found = text.find(old_text, from)) {
    out.append(text, from, found - from);
    out += new_text;
    from = found + old_text.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

// A value as `{{ }}` prints it, unescaped: text as is, null as nothing,
// arrays and objects as JSON.
std::string plain_text(const Json& value) {
  // Null prints as nothing rather than as "null".
  if (value.is_null()) return {};
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  // Everything else, numbers included, becomes JSON text. A string here would come out quoted,
  // which is why join passes strings through directly.
  return write_json(value);
}

// JSON that can sit inside a script element or a single-quoted attribute:
// the characters HTML gives a meaning there become \u escapes, which every
// JSON reader reads back as the same characters.
std::string html_safe_json(const Json& value) {
  const std::string json = write_json(value);
  std::string out;
  out.reserve(json.size());
  for (const char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\'':
        out += "\\u0027";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Whether a link may point at `url`: http and https URLs and relative ones.
// Browsers drop tabs and line breaks anywhere and blanks and controls at
// the ends, so "java\tscript:" is read the way they read it.
bool is_linkable_url(std::string_view url) {
  // Tabs and line breaks are removed anywhere, then leading bytes up to space are skipped. So "
  // java\tscript:x" becomes "javascript:x" and is refused.
  std::string cleaned;
  for (const char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  std::size_t start = 0;
  while (start < cleaned.size() && static_cast<unsigned char>(cleaned[start]) <= 0x20) ++start;
  const std::string_view rest = std::string_view(cleaned).substr(start);
  const std::size_t colon = rest.find(':');
  // No colon, or a /, ? or # before the first colon, means there is no scheme. So "/a:b" and
  // "?x=y:z" are relative and allowed.
  if (colon == std::string_view::npos || rest.find_first_of("/?#") < colon) return true;  // relative
  std::string scheme(rest.substr(0, colon));
  // The scheme is lowered in ASCII, so "HTTPS:" passes while "mailto:" and "data:" do not.
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return scheme == "http" || scheme == "https";
}

// Holds the mutable state of one render. Its members point into the caller's context and output,
// the tree, or scratch_.
class Renderer {
 public:
  // The context and the output are held by reference and must stay alive for the whole render.
  Renderer(const Json& context, std::string& out) : globals_(context), out_(out) {}

  void render_entry(const Template& entry, Position position) {
    // Checks the depth without raising it. nodes raises it for the body, so an include that
    // includes itself still stops at the bound.
    check_depth(position);
    const Template* saved_template = current_;
    const std::vector<BlockRef>* saved_blocks = blocks_;
    // A template that extends another renders its root's body, while the entry's block table
    // chooses the overrides.
    current_ = entry.resolved_root != nullptr ? entry.resolved_root : &entry;
    blocks_ = &entry.resolved_blocks;
    // Top-level nodes get a default position, since no node inside asked for this body.
    nodes(current_->body, Position{});
    // These are restored so an include returns to the includer's template, autoescaping and block
    // table.
    current_ = saved_template;
    blocks_ = saved_blocks;
  }

 private:
  [[noreturn]] void fail(std::string detail, Position position) const {
    // Errors name the template being rendered at that moment, or an empty name before any template
    // is current.
    throw TemplateError(TemplateError::Kind::render, std::move(detail), current_ ? current_->name : std::string(),
                        position);
  }

  // --- statements -----------------------------------------------------------

  // Fails before a nested render would go deeper than the bound; the
  // failure names the place in the template that asked for it.
  void check_depth(Position position) const {
    if (depth_ >= kMaxRenderDepth) {
      fail("nesting deeper than " + std::to_string(kMaxRenderDepth) +
               " levels (does an include or a component call itself?)",
           position);
    }
  }

  void nodes(const NodeList& list, Position position) {
    check_depth(position);
    // The counter rises for every nested body, so the depth counts statement nesting, includes and
    // calls together.
    ++depth_;
    for (const Node& node : list) render(node);
    --depth_;
  }

  void render(const Node& node) {
    switch (node.kind()) {
      case NodeKind::text:
        // Literal text is copied as is, never escaped.
        out_ += node.text();
        break;
      case NodeKind::output: {
        const Expr& value = node.output();
        output(evaluate(value, false), value.position);
        break;
      }
      case NodeKind::if_chain:
        // Branches are tried in order. A branch without a condition always matches, and only the
        // first matching branch renders.
        for (const Branch& branch : node.branches()) {
          if (!branch.condition || test(*branch.condition)) {
            nodes(branch.body, node.position);
            break;
          }
        }
        break;
      case NodeKind::for_loop:
        for_loop(node.as<ForLoop>(), node.position);
        break;
      case NodeKind::block:
        block(node.as<Block>(), node.position);
        break;
      case NodeKind::include:
        render_entry(*node.as<Include>().resolved, node.position);
        break;
      case NodeKind::call:
        call(node.as<Call>(), node.position);
        break;
    }
  }

  void for_loop(const ForLoop& loop, Position position) {
    // Evaluation is strict, so the items are defined. Only arrays loop; an object or a string
    // fails.
    const Value items = evaluate(loop.items, false);
    if (!items.json->is_array()) {
      fail(std::string("cannot loop over ") + type_name(*items.json) + ", only over an array", loop.items.position);
    }
    // The else body renders only for an empty array.
    if (items.json->empty()) {
      nodes(loop.else_body, position);
      return;
    }
    const std::size_t count = items.json->size();
    // Everything pushed from here on, including the `loop` state, is popped by resizing back to
    // this size once the loop ends.
    const std::size_t first_local = locals_.size();
    Json* state = nullptr;  // `loop`, kept only for a body that reads it
    if (loop.uses_loop) {
      // The state lives in scratch_, so values added to scratch_ later cannot move it while the
      // body points into it.
      state = &scratch_.emplace_back(Json::object());
      (*state)["length"] = count;
      locals_.push_back(Local{"loop", Value{state}});
    }
    // The loop variable goes on top, so it shadows `loop` and any outer name that is the same. Its
    // slot is reused on each pass.
    locals_.push_back(Local{loop.variable, Value{}});
    const std::size_t slot = locals_.size() - 1;
    std::size_t index = 0;
    for (const Json& item : *items.json) {
      // For 3 items the passes see index0 as 0, 1, 2 and index as 1, 2, 3; first is true only on
      // the first pass and last only on the third.
      if (state != nullptr) {
        (*state)["index0"] = index;
        (*state)["index"] = index + 1;
        (*state)["first"] = index == 0;
        (*state)["last"] = index + 1 == count;
      }
      // Each item keeps the array's safe mark, so the items of a safe array print unescaped.
      locals_[slot].value = Value{&item, items.safe};
      nodes(loop.body, position);
      ++index;
    }
    locals_.resize(first_local);
  }

  void block(const Block& block, Position position) {
    // The first entry in the block table with this name wins. It renders with its owning template
    // current, so that template's autoescaping and name apply. The block's own body is the
    // fallback.
    for (const BlockRef& ref : *blocks_) {
      if (ref.block->name != block.name) continue;
      const Template* saved = current_;
      current_ = ref.owner;
      nodes(ref.block->body, position);
      current_ = saved;
      return;
    }
    nodes(block.body, position);
  }

  void call(const Call& node, Position position) {
    const Component& component = *node.resolved;
    // Every attribute must name a parameter. An unknown one fails before any argument is
    // evaluated.
    for (const Attribute& attribute : node.attributes) {
      bool known = false;
      for (const Param& param : component.params) known = known || param.name == attribute.name;
      if (!known) {
        fail("component '" + component.name + "' has no parameter '" + attribute.name + "'", attribute.position);
      }
    }
    // Arguments are evaluated in the caller's scope, then the component
    // renders in a scope of its own: its parameters and `body`.
    std::vector<Local> arguments;
    arguments.reserve(component.params.size() + 1);
    for (const Param& param : component.params) {
      const Attribute* given = nullptr;
      // When an attribute repeats, the last one given wins.
      for (const Attribute& attribute : node.attributes) {
        if (attribute.name == param.name) given = &attribute;
      }
      Value value;
      if (given != nullptr) {
        value = evaluate(given->value, false);
        // Only given values are type-checked; defaults are used as they are.
        if (!has_type(*value.json, param.type)) {
          fail("component '" + component.name + "': parameter '" + param.name + "' must be " +
                   param_type_name(param.type) + ", not " + type_name(*value.json),
               given->position);
        }
      } else if (param.default_value) {
        value = Value{&*param.default_value, false};
      } else {
        // A parameter with neither a value nor a default fails at the call's position.
        fail("component '" + component.name + "' needs the parameter '" + param.name + "'", position);
      }
      arguments.push_back(Local{param.name, value});
    }
    // Without a body, `body` is empty text, marked safe like a rendered body.
    Value body{&kEmptyText, true};
    if (node.has_body) {
      std::string saved;
      // The body renders into an emptied buffer in the caller's scope. The swaps then restore the
      // output and leave the body text in `saved`, which is stored in scratch_ and marked safe
      // because it was already escaped as its template required.
      saved.swap(out_);
      nodes(node.body, position);
      out_.swap(saved);
      body = Value{&scratch_.emplace_back(std::move(saved)), true};
    }
    arguments.push_back(Local{"body", body});

    check_depth(position);
    const std::size_t saved_barrier = barrier_;
    const bool saved_isolated = isolated_;
    const Template* saved_template = current_;
    const std::vector<BlockRef>* saved_blocks = blocks_;
    // The barrier hides the caller's locals and isolated_ hides the context, so the component sees
    // only its arguments. All four fields are restored afterwards so that nested calls unwind
    // correctly.
    barrier_ = locals_.size();
    isolated_ = true;
    current_ = component.owner;
    // Blocks inside a component come from its owning template's table, not from the caller's.
    blocks_ = &component.owner->resolved_blocks;
    locals_.insert(locals_.end(), arguments.begin(), arguments.end());
    nodes(component.body, position);
    // Dropping back to the barrier removes this call's arguments.
    locals_.resize(barrier_);
    barrier_ = saved_barrier;
    isolated_ = saved_isolated;
    current_ = saved_template;
    blocks_ = saved_blocks;
  }

  // --- output ---------------------------------------------------------------

  void check_value_depth(const Json& value, Position position) const {
    // Runs before anything that recurses into a structured value.
    if (nested_deeper_than(value, kMaxValueDepth)) {
      fail("value nested deeper than " + std::to_string(kMaxValueDepth) + " levels", position);
    }
  }

  void output(const Value& value, Position position) {
    const Json& json = *value.json;
    // Escaping follows the template current at this moment, so a block or component uses its
    // owner's setting. Safe values skip it.
    const bool escape = current_->autoescape && !value.safe;
    switch (json.type()) {
      case Json::value_t::string: {
        const std::string& text = json.get_ref<const std::string&>();
        if (escape) {
          append_escaped(out_, text);
        } else {
          out_ += text;
        }
        break;
      }
      case Json::value_t::null:
        break;
      case Json::value_t::boolean:
        out_ += json.get<bool>() ? "true" : "false";
        break;
      case Json::value_t::number_integer:
        out_ += std::to_string(json.get<std::int64_t>());
        break;
      case Json::value_t::number_unsigned:
        out_ += std::to_string(json.get<std::uint64_t>());
        break;
      // Floats, arrays and objects print as JSON and are escaped like text. The depth check only
      // matters for the structured ones.
      default: {
        check_value_depth(json, position);
        std::string text = write_json(json);
        if (escape) {
          append_escaped(out_, text);
        } else {
          out_ += text;
        }
      }
    }
  }

  // --- expressions ----------------------------------------------------------

  bool test(const Expr& expr) { return truthy(*evaluate(expr, false).json); }

  // Evaluates `expr`. With `lenient` (under `default`), a missing name,
  // member or element gives an undefined value; otherwise it fails.
  Value evaluate(const Expr& expr, bool lenient) {
    switch (expr.kind) {
      case ExprKind::literal:
        // Literals point into the tree, which outlives the render.
        return Value{&expr.literal};
      case ExprKind::variable: {
        const Value value = variable(expr.name);
        // Under `default`, an undefined name passes up as undefined; anywhere else it fails.
        if (!value.defined() && !lenient) fail("undefined variable '" + std::string(expr.name) + "'", expr.position);
        return value;
      }
      case ExprKind::attribute: {
        const Value object = evaluate(expr.operands()[0], lenient);
        // Undefined stays undefined down a chain: with `user` missing, user.name under `default`
        // is still undefined rather than an error.
        if (!object.defined()) return object;
        if (!object.json->is_object()) {
          fail("cannot read attribute '" + std::string(expr.name) + "' of " + type_name(*object.json), expr.position);
        }
        auto found = object.json->find(expr.name);
        // A member keeps its parent's safe mark.
        if (found != object.json->end()) return Value{&*found, object.safe};
        if (!lenient) fail("object has no member '" + std::string(expr.name) + "'", expr.position);
        return Value{};
      }
      case ExprKind::index:
        return index(expr, lenient);
      case ExprKind::compare:
        return boolean(compare(expr));
      case ExprKind::logical_and:
        // && and || short-circuit, so the right side is not evaluated, and cannot fail, when the
        // left side decides.
        return boolean(test(expr.operands()[0]) && test(expr.operands()[1]));
      case ExprKind::logical_or:
        return boolean(test(expr.operands()[0]) || test(expr.operands()[1]));
      case ExprKind::logical_not:
        return boolean(!test(expr.operands()[0]));
      case ExprKind::array: {
        // The items are copied into one new array in scratch_. Each item is evaluated strictly,
        // even under `default`.
        Json& items = scratch_.emplace_back(Json::array());
        for (const Expr& item : expr.operands()) items.push_back(*evaluate(item, false).json);
        return Value{&items};
      }
      case ExprKind::filter_default: {
        // The left side is lenient, while the fallback keeps the caller's leniency. So `x |
        // default(y)` with both names missing fails unless the whole expression is itself under a
        // `default`.
        const Value value = evaluate(expr.operands()[0], true);
        return value.defined() ? value : evaluate(expr.operands()[1], lenient);
      }
      case ExprKind::filter_safe: {
        Value value = evaluate(expr.operands()[0], lenient);
        // This marks only the result here; filters applied after it decide for themselves whether
        // to keep the mark.
        value.safe = true;
        return value;
      }
      case ExprKind::filter_call:
        return filter(expr, lenient);
    }
    return Value{};
  }

  // --- filters --------------------------------------------------------------

  [[noreturn]] void fail_filter(const Expr& expr, std::string_view wanted, const Json& got) const {
    fail("filter '" + std::string(filter_name(expr.filter)) + "' needs " + std::string(wanted) + ", not " +
             type_name(got),
         expr.position);
  }

  // Returns a reference into the evaluated value, which stays alive for the whole render.
  const std::string& text_operand(const Expr& expr, const Json& value) const {
    if (!value.is_string()) fail_filter(expr, "a string", value);
    return value.get_ref<const std::string&>();
  }

  const std::string& text_argument(const Expr& expr, std::size_t at) {
    const Json& value = *evaluate(expr.operands()[at], false).json;
    if (!value.is_string()) {
      fail("filter '" + std::string(filter_name(expr.filter)) + "': argument " + std::to_string(at) +
               " must be a string, not " + type_name(value),
           expr.operands()[at].position);
    }
    return value.get_ref<const std::string&>();
  }

  // Stores a filter's result in scratch_ so that its address stays valid for the render.
  Value made(Json value, bool safe = false) { return Value{&scratch_.emplace_back(std::move(value)), safe}; }

  // An element picked by `first` or `last`; an empty input has none.
  Value picked(const Expr& expr, bool lenient, const Json* element) const {
    if (element != nullptr) return Value{element};
    if (!lenient) fail("filter '" + std::string(filter_name(expr.filter)) + "' of an empty value", expr.position);
    return Value{};
  }

  Value filter(const Expr& expr, bool lenient) {
    const Value input = evaluate(expr.operands()[0], lenient);
    // An undefined input under `default` skips the filter.
    if (!input.defined()) return input;
    const Json& value = *input.json;
    switch (expr.filter) {
      case FilterKind::length:
        // Strings count characters, not bytes.
        if (value.is_string()) return made(Json(count_characters(value.get_ref<const std::string&>())));
        if (value.is_array() || value.is_object()) return made(Json(value.size()));
        // fail_filter never returns, so no case falls through.
        fail_filter(expr, "a string, an array or an object", value);
      case FilterKind::upper:
        // Case changes, trim and truncate keep the input's safe mark. join and replace drop it, so
        // their results are escaped on output.
        return made(Json(to_upper_full(text_operand(expr, value))), input.safe);
      case FilterKind::lower:
        return made(Json(to_lower_full(text_operand(expr, value))), input.safe);
      case FilterKind::title:
        return made(Json(title_case(text_operand(expr, value))), input.safe);
      case FilterKind::trim:
        return made(Json(std::string(trim_unicode_white_space(text_operand(expr, value)))), input.safe);
      case FilterKind::join: {
        if (!value.is_array()) fail_filter(expr, "an array", value);
        // Without an argument the separator is empty, so ["a", 1, null] joins to "a1".
        const std::string separator = expr.operands().size() > 1 ? text_argument(expr, 1) : std::string();
        check_value_depth(value, expr.position);
        std::string joined;
        for (std::size_t i = 0; i < value.size(); ++i) {
          if (i > 0) joined += separator;
          joined += value[i].is_string() ? value[i].get_ref<const std::string&>() : plain_text(value[i]);
        }
        return made(Json(std::move(joined)));
      }
      case FilterKind::replace: {
        const std::string& text = text_operand(expr, value);
        const std::string old_text = text_argument(expr, 1);
        const std::string& new_text = text_argument(expr, 2);
        return made(Json(replace_all(text, old_text, new_text)));
      }
      case FilterKind::truncate: {
        const std::string& text = text_operand(expr, value);
        const Json& limit = *evaluate(expr.operands()[1], false).json;
        // Only a whole number of 0 or more is accepted, so -1, 2.5 and "3" fail. A limit of 0
        // turns any non-empty text into "...".
        if (!limit.is_number_unsigned() && !(limit.is_number_integer() && limit.get<std::int64_t>() >= 0)) {
          fail("filter 'truncate': the length must be a whole number of 0 or more, not " + write_json(limit),
               expr.operands()[1].position);
        }
        return made(Json(truncated(text, limit.get<std::uint64_t>())), input.safe);
      }
      case FilterKind::first:
      case FilterKind::last: {
        const bool first = expr.filter == FilterKind::first;
        if (value.is_array()) {
          // On arrays the element itself is returned, with its own type.
          return picked(expr, lenient, value.empty() ? nullptr : first ? &value.front() : &value.back());
        }
        const std::string& text = text_operand(expr, value);
        // Empty text, like an empty array, has no element and fails unless evaluation is lenient.
        if (text.empty()) return picked(expr, lenient, nullptr);
        return made(Json(first ? first_character(text) : last_character(text)), input.safe);
      }
      case FilterKind::tojson:
        check_value_depth(value, expr.position);
        // The result is marked safe because html_safe_json already fitted it for HTML. Output
        // escaping would otherwise replace its quotes with &quot;.
        return made(Json(html_safe_json(value)), true);
      case FilterKind::link_href: {
        // Anything but an object with a string href counts as missing, so `default` can replace
        // it.
        auto href = value.is_object() ? value.find("href") : value.end();
        if (href == value.end() || !href->is_string()) {
          if (!lenient) fail_filter(expr, "an object with a string \"href\"", value);
          return Value{};
        }
        // A refused URL gives empty text, which is defined, so a `default` after it does not
        // replace it.
        if (!is_linkable_url(href->get_ref<const std::string&>())) return Value{&kEmptyText};
        return Value{&*href, input.safe};
      }
    }
    return Value{};
  }

  // The innermost local of that name, else (outside components) the
  // context's member.
  Value variable(std::string_view name) const noexcept {
    // Searches from the top of the stack down to the barrier, so the innermost name wins and a
    // component never sees its caller's locals.
    for (std::size_t i = locals_.size(); i > barrier_; --i) {
      if (locals_[i - 1].name == name) return locals_[i - 1].value;
    }
    if (isolated_) return Value{};
    auto found = globals_.find(name);
    return found == globals_.end() ? Value{} : Value{&*found};
  }

  static Value boolean(bool truth) noexcept { return Value{truth ? &kTrue : &kFalse}; }

  Value index(const Expr& expr, bool lenient) {
    const Value container = evaluate(expr.operands()[0], lenient);
    if (!container.defined()) return container;
    // The key is evaluated strictly even under `default`; only the container and the lookup are
    // lenient.
    const Value key = evaluate(expr.operands()[1], false);
    const Json& from = *container.json;
    const Json& at = *key.json;
    if (from.is_array() && at.is_number_integer()) {
      // Unsigned keys are never negative; signed keys are read as int64. With an array of 3, [2]
      // picks the last item, while [-1] and [3] are out of range.
      const bool negative = at.is_number_unsigned() ? false : at.get<std::int64_t>() < 0;
      if (!negative && at.get<std::uint64_t>() < from.size()) {
        return Value{&from[at.get<std::size_t>()], container.safe};
      }
      if (!lenient) {
        fail("index " + write_json(at) + " out of range for an array of " + std::to_string(from.size()), expr.position);
      }
      return Value{};
    }
    if (from.is_object() && at.is_string()) {
      auto found = from.find(at.get_ref<const std::string&>());
      if (found != from.end()) return Value{&*found, container.safe};
      if (!lenient) fail("object has no member " + write_json(at), expr.position);
      return Value{};
    }
    // Other pairings, such as an array with a string key, fail even under `default`.
    fail(std::string("cannot index ") + type_name(from) + " with " + type_name(at), expr.position);
  }

  bool compare(const Expr& expr) {
    const Json& left = *evaluate(expr.operands()[0], false).json;
    const Json& right = *evaluate(expr.operands()[1], false).json;
    // Equality recurses into structures, so both sides are measured first. Ordering is limited to
    // numbers and strings, so it needs no check.
    if (expr.op == CompareOp::equal || expr.op == CompareOp::not_equal) {
      check_value_depth(left, expr.position);
      check_value_depth(right, expr.position);
    }
    if (expr.op == CompareOp::equal) return left == right;
    if (expr.op == CompareOp::not_equal) return left != right;
    // Only numbers with numbers and strings with strings can be ordered; 1 < "2" fails. Strings
    // order by their bytes.
    const bool ordered = (left.is_number() && right.is_number()) || (left.is_string() && right.is_string());
    if (!ordered) {
      fail(std::string("cannot order ") + type_name(left) + " and " + type_name(right), expr.position);
    }
    switch (expr.op) {
      case CompareOp::less:
        return left < right;
      case CompareOp::less_equal:
        return left <= right;
      case CompareOp::greater:
        return left > right;
      default:
        return left >= right;
    }
  }

  const Json& globals_;
  std::string& out_;
  std::vector<Local> locals_;
  std::size_t barrier_ = 0;  // locals below it belong to a component's caller
  bool isolated_ = false;    // inside a component: no context variables
  // The template whose autoescape setting and name apply right now. It changes for blocks,
  // includes and calls.
  const Template* current_ = nullptr;
  // The block table that `block` searches, set by render_entry and call.
  const std::vector<BlockRef>* blocks_ = nullptr;
  // The number of nested bodies open right now, bounded by kMaxRenderDepth.
  int depth_ = 0;
  // A deque, so growing it never moves the elements that Values point to.
  std::deque<Json> scratch_;  // bodies and array literals, kept for the render
};

}  // namespace

void render_tree(const Template& entry, const Json& context, std::string& out) {
  // A fresh Renderer for each call, so no locals, depth or scratch values carry from one render to
  // the next. Scratch values die on return.
  Renderer(context, out).render_entry(entry, Position{});
}

void append_escaped(std::string& out, std::string_view text) {
  // Unchanged runs are copied with one append each: "a<b" appends "a", then "&lt;", then "b".
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* replacement;
    switch (text[i]) {
      case '&':
        replacement = "&amp;";
        break;
      case '<':
        replacement = "&lt;";
        break;
      case '>':
        replacement = "&gt;";
        break;
      case '"':
        replacement = "&quot;";
        break;
      case '\'':
        replacement = "&#x27;";
        break;
      default:
        continue;
    }
    out.append(text, run, i - run);
    out += replacement;
    run = i + 1;
  }
  out.append(text, run, text.size() - run);
}

}  // namespace ombrel::templates
