#pragma once
// Third stage's input: the syntax tree of one template.
//
// Every node and expression carries its position. The loader fills in the
// `resolved_*` links once, when every template of an engine is known; after
// that the tree is never changed, so one tree serves any number of
// concurrent renders.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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
};

enum class CompareOp : std::uint8_t { equal, not_equal, less, less_equal, greater, greater_equal };

struct Expr {
  Expr() = default;
  Expr(ExprKind kind, Position position) : kind(kind), position(position) {}

  ExprKind kind = ExprKind::literal;
  Position position;
  CompareOp op = CompareOp::equal;
  std::string name;
  Json literal;
  std::vector<Expr> operands;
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

enum class NodeKind : std::uint8_t {
  /// `text`, output as written.
  text,
  /// `{{ expr }}`.
  output,
  /// if / elif / else: `branches`, the first true one renders.
  if_chain,
  /// `for name in expr`: `body` once per element.
  for_loop,
  /// `block name`: the most derived override of `name`, else `body`.
  block,
  /// `include "name"`.
  include,
  /// `{{< name ... />}}` or `{% <name ...> %}` body `{% </name> %}`.
  call,
};

struct Node {
  Node(NodeKind kind, Position position) : kind(kind), position(position) {}

  NodeKind kind;
  Position position;
  /// The text, the loop variable, the block's name, the included template's
  /// name or the called component's name.
  std::string name;
  std::optional<Expr> expr;
  std::vector<Branch> branches;
  NodeList body;
  std::vector<Attribute> attributes;
  /// A block call (with a body, possibly empty) rather than an inline one.
  bool has_body = false;

  const Template* resolved_template = nullptr;    // include
  const Component* resolved_component = nullptr;  // call
};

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
  const Node* node;
  const Template* owner;
};

struct Template {
  std::string name;
  /// Output of expressions is HTML-escaped (".html", ".htm", ".xml" names).
  bool autoescape = false;
  /// `extends "parent"`, when present.
  std::optional<std::string> parent_name;
  Position parent_position;
  NodeList body;
  /// Top-level blocks and those nested in them, by name.
  std::vector<const Node*> blocks;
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
