#pragma once
// Third stage's input: the syntax tree of one template.
//
// Every node and expression carries its position. The loader fills in the
// `resolved` links once, when every template of an engine is known; after
// that the tree is never changed, so one tree serves any number of
// concurrent renders.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/json.hpp"
#include "core/templates/template_error.hpp"

namespace ombrel::templates {

struct Template;
struct Component;

enum class ExprKind : std::uint8_t {
  /// `literal`: a string, number, boolean or null written in the template.
  literal,
  /// `name`: a variable.
  variable,
  /// `operands[0].name`: a member of an object.
  attribute,
  /// `operands[0][operands[1]]`: an array element or an object member.
  index,
  /// `operands[0] <op> operands[1]`.
  compare,
  logical_and,
  logical_or,
  logical_not,
  /// `[operands...]`.
  array,
  /// `operands[0] | default(value=operands[1])`: the value when the operand
  /// is undefined.
  filter_default,
  /// `operands[0] | safe`: output without escaping.
  filter_safe,
  /// `operands[0] | <filter>(operands[1...])`: one of `FilterKind`.
  filter_call,
};

/// The filters that compute a value; `default` and `safe` have kinds of
/// their own.
enum class FilterKind : std::uint8_t {
  /// Characters of a string, elements of an array, members of an object.
  length,
  /// Unicode upper case of a string.
  upper,
  /// Unicode lower case of a string.
  lower,
  /// Each word's first letter upper case, the rest lower case.
  title,
  /// A string without white space at either end.
  trim,
  /// An array's elements as text, separated by the argument (default "").
  join,
  /// Every occurrence of the first argument replaced by the second.
  replace,
  /// A string longer than the argument: its first that many characters and "...".
  truncate,
  /// An array's first element, a string's first character.
  first,
  /// An array's last element, a string's last character.
  last,
  /// Compact JSON with "<", ">", "&" and "'" as \u escapes, output unescaped:
  /// safe inside a script element and a single-quoted attribute.
  tojson,
  /// A link object's (one with a string "href") href when it is an http(s)
  /// or relative URL, "" for any other scheme (javascript:, data:, ...);
  /// undefined for every other value.
  link_href,
};

enum class CompareOp : std::uint8_t { equal, not_equal, less, less_equal, greater, greater_equal };

/// An expression, kept small: a large template holds one per output tag.
struct Expr {
  Expr() = default;
  Expr(ExprKind kind, Position position) : kind(kind), position(position) {}

  std::span<const Expr> operands() const noexcept { return {operand_items.get(), operand_count}; }
  /// Makes `items` the operands, in one allocation of their exact number.
  void set_operands(std::vector<Expr> items);

  ExprKind kind = ExprKind::literal;
  CompareOp op = CompareOp::equal;
  FilterKind filter = FilterKind::length;
  std::uint32_t operand_count = 0;  // here, it fills what would be padding
  Position position;
  /// A variable's or a member's name: a view of the template's source.
  std::string_view name;
  Json literal;
  std::unique_ptr<Expr[]> operand_items;
};

enum class ParamType : std::uint8_t { string, number, boolean, array };

/// "string", "number", "bool" or "array".
const char* param_type_name(ParamType type) noexcept;

/// Whether `value` is of the parameter type `type`.
bool has_type(const Json& value, ParamType type) noexcept;

struct Param {
  std::string name;
  ParamType type;
  /// Absent for a parameter the call must give.
  std::optional<Json> default_value;
  Position position;
};

struct Node;
using NodeList = std::vector<Node>;

struct Branch {
  /// Absent for `else`.
  std::optional<Expr> condition;
  NodeList body;
};

struct Attribute {
  std::string name;
  Expr value;
  Position position;
};

/// `for variable in items`: `body` once per element, `else_body` when there
/// is none.
struct ForLoop {
  std::string variable;
  Expr items;
  NodeList body;
  NodeList else_body;
  /// The body names `loop` (index, first, ...): only then is it kept up.
  bool uses_loop = false;
};

/// `block name`: the most derived override of `name`, else `body`.
struct Block {
  std::string name;
  NodeList body;
};

/// `include "name"`.
struct Include {
  std::string name;
  const Template* resolved = nullptr;
};

/// `{{< name ... />}}` or `{% <name ...> %}` body `{% </name> %}`.
struct Call {
  std::string name;
  std::vector<Attribute> attributes;
  NodeList body;
  /// A block call (with a body, possibly empty) rather than an inline one.
  bool has_body = false;
  const Component* resolved = nullptr;
};

/// Which alternative of `Node::parts` a node holds, in that order.
enum class NodeKind : std::uint8_t {
  /// Text, output as written.
  text,
  /// `{{ expr }}`.
  output,
  /// if / elif / else: the first branch whose condition holds renders.
  if_chain,
  for_loop,
  block,
  include,
  call,
};

/// One piece of a template. A large template is mostly text and output
/// tags, so a node is small: a view of its text in the template's source,
/// or one pointer to what a tag holds.
struct Node {
  using Parts =
      std::variant<std::string_view, std::unique_ptr<Expr>, std::unique_ptr<std::vector<Branch>>,
                   std::unique_ptr<ForLoop>, std::unique_ptr<Block>, std::unique_ptr<Include>, std::unique_ptr<Call>>;

  /// A text node from a view, a tag's node from the pointer to its parts.
  template <class Part>
  Node(Position position, Part&& part) : parts(std::forward<Part>(part)), position(position) {}

  NodeKind kind() const noexcept { return static_cast<NodeKind>(parts.index()); }

  /// The text of a text node.
  std::string_view text() const { return std::get<std::string_view>(parts); }
  /// The value of an output node.
  const Expr& output() const { return *std::get<std::unique_ptr<Expr>>(parts); }
  /// The branches of an if node.
  const std::vector<Branch>& branches() const { return *std::get<std::unique_ptr<std::vector<Branch>>>(parts); }
  std::vector<Branch>& branches() { return *std::get<std::unique_ptr<std::vector<Branch>>>(parts); }
  /// The parts of the other tags: `as<ForLoop>()`, `as<Block>()`, ...
  template <class T>
  const T& as() const {
    return *std::get<std::unique_ptr<T>>(parts);
  }
  template <class T>
  T& as() {
    return *std::get<std::unique_ptr<T>>(parts);
  }

  Parts parts;
  Position position;
};

static_assert(
    std::is_same_v<std::variant_alternative_t<std::size_t(NodeKind::output), Node::Parts>, std::unique_ptr<Expr>> &&
    std::is_same_v<std::variant_alternative_t<std::size_t(NodeKind::call), Node::Parts>, std::unique_ptr<Call>> &&
    std::variant_size_v<Node::Parts> == std::size_t(NodeKind::call) + 1);

/// Calls `visit` on each list of nodes right inside `node` (the branches'
/// bodies, a loop's, a block's or a call's body), in order.
template <class N, class Visit>
void for_each_body(N& node, Visit&& visit) {
  switch (node.kind()) {
    case NodeKind::if_chain:
      for (auto& branch : node.branches()) visit(branch.body);
      break;
    case NodeKind::for_loop:
      visit(node.template as<ForLoop>().body);
      visit(node.template as<ForLoop>().else_body);
      break;
    case NodeKind::block:
      visit(node.template as<Block>().body);
      break;
    case NodeKind::call:
      visit(node.template as<Call>().body);
      break;
    case NodeKind::text:
    case NodeKind::output:
    case NodeKind::include:
      break;
  }
}

/// `component name(params)` ... `endcomponent`.
struct Component {
  std::string name;
  std::vector<Param> params;
  NodeList body;
  Position position;
  const Template* owner = nullptr;
};

/// A block definition and the template it is written in.
struct BlockRef {
  const Block* block;
  const Template* owner;
};

struct Template {
  std::string name;
  /// The text the template was parsed from, which its text nodes view. A
  /// Template is never moved (its atomic member sees to that), so neither
  /// is this string's buffer, short ones included.
  std::string source;
  /// Output of expressions is HTML-escaped (".html", ".htm", ".xml" names).
  bool autoescape = false;
  /// `extends "parent"`, when present.
  std::optional<std::string> parent_name;
  Position parent_position;
  NodeList body;
  /// Top-level blocks and those nested in them, by name.
  std::vector<const Block*> blocks;
  std::vector<std::unique_ptr<Component>> components;

  /// Resolved: the template whose body renders (the end of the `extends`
  /// chain, or this one) and, per block name, the most derived definition.
  const Template* resolved_root = nullptr;
  std::vector<BlockRef> resolved_blocks;

  /// The size of this template's last rendering, to reserve the next
  /// output at once; a hint only, so concurrent renders may race on it.
  mutable std::atomic<std::size_t> output_size_hint{0};
};

/// Whether a template of this name escapes its output: names ending in
/// ".html", ".htm" or ".xml".
bool autoescapes(std::string_view template_name) noexcept;

}  // namespace ombrel::templates
