// Templates as the engine reads them. The input is one template, "page.html",
// or, when it starts with a line "=== name", several, each after such a line
// (the first is rendered); each text lies in a block of exactly its size.
// Checks: lexing fails only with a syntax error, and its tokens appear at
// their positions, in order, ending at the end of the text; parsing fails
// only with a syntax error that names the template and a place inside its
// text, the lexer's own error when the lexer failed; building the engine
// fails only with a syntax or reference error; and a template that resolves
// renders against a small context, failing only with a render error, unless
// an estimate of its work is over a bound (loops and recursive includes or
// components may multiply it without end). A text without tags renders as
// itself.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/templates/engine.hpp"
#include "core/templates/lexer.hpp"
#include "core/templates/parser.hpp"
#include "core/templates/renderer.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace ombrel::templates {
namespace {

using fuzz::ExactCopy;

struct Source {
  std::string name;
  ExactCopy text;
};

// The templates of the input, in order.
std::vector<Source> split_sources(std::string_view input) {
  std::vector<Source> sources;
  constexpr std::string_view kMarker = "=== ";
  if (!input.starts_with(kMarker)) {
    sources.push_back(Source{"page.html", ExactCopy(input)});
    return sources;
  }
  while (input.starts_with(kMarker)) {
    const std::size_t name_end = std::min(input.find('\n'), input.size());
    std::string name(input.substr(kMarker.size(), name_end - kMarker.size()));
    input.remove_prefix(std::min(name_end + 1, input.size()));
    std::size_t next = input.find("\n=== ");
    const std::string_view text = input.substr(0, next);
    input = next == std::string_view::npos ? std::string_view() : input.substr(next + 1);
    sources.push_back(Source{std::move(name), ExactCopy(text)});
  }
  return sources;
}

// Maps positions (line, column in code points) to byte offsets the way the
// lexer counts them: a column advances at each byte that does not continue
// a UTF-8 sequence.
class Lines {
 public:
  explicit Lines(std::string_view text) {
    Position at;
    for (std::size_t i = 0; i <= text.size(); ++i) {
      const bool continuation = i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
      if (continuation) continue;
      places_.push_back(Place{at, i});
      if (i < text.size() && text[i] == '\n') {
        ++at.line;
        at.column = 1;
      } else {
        ++at.column;
      }
    }
  }

  /// The offset of the character at `at` (the line's end for the column
  /// just past its last character); npos for a place outside the text.
  std::size_t offset(Position at) const {
    const auto found = std::lower_bound(places_.begin(), places_.end(), at, [](const Place& place, Position at) {
      return std::pair(place.at.line, place.at.column) < std::pair(at.line, at.column);
    });
    if (found == places_.end() || found->at.line != at.line || found->at.column != at.column) {
      return std::string_view::npos;
    }
    return found->offset;
  }

  bool contains(Position at) const { return offset(at) != std::string_view::npos; }

  Position end() const { return places_.back().at; }

 private:
  struct Place {
    Position at;
    std::size_t offset;
  };
  std::vector<Place> places_;  // ascending, both by position and by offset
};

// How a token is written in the text, when that is fixed by its kind and value.
std::string_view spelling(const Token& token, std::string& scratch) {
  switch (token.kind) {
    case TokenKind::text:
    case TokenKind::string:
    case TokenKind::end:
      return {};
    case TokenKind::name:
    case TokenKind::integer:
    case TokenKind::number:
      return token.value;
    default:
      scratch = describe(token);  // "'=='"
      return std::string_view(scratch).substr(1, scratch.size() - 2);
  }
}

void check_tokens(const std::vector<Token>& tokens, const Lines& lines, std::string_view text) {
  FUZZ_CHECK(!tokens.empty() && tokens.back().kind == TokenKind::end);
  FUZZ_CHECK(tokens.back().position.line == lines.end().line && tokens.back().position.column == lines.end().column);
  std::size_t previous = 0;
  std::string scratch;
  for (const Token& token : tokens) {
    const std::size_t at = lines.offset(token.position);
    FUZZ_CHECK(at != std::string_view::npos && at >= previous);
    previous = at;
    if (token.kind == TokenKind::text) {
      FUZZ_CHECK(!token.value.empty());
      continue;
    }
    if (token.kind == TokenKind::end) continue;
    if (token.kind == TokenKind::string) {
      FUZZ_CHECK(text[at] == '"' || text[at] == '\'');
      previous = at + 1;
      continue;
    }
    std::string_view written = text.substr(at);
    // A closer trims the text after it with a "-" just before it.
    const bool closer = token.kind == TokenKind::expression_close || token.kind == TokenKind::statement_close;
    if (closer && written.starts_with('-')) written.remove_prefix(1);
    const std::string_view expected = spelling(token, scratch);
    FUZZ_CHECK(written.starts_with(expected));
    previous = at + expected.size();
  }
}

void check_syntax_error(const TemplateError& error, const Lines& lines) {
  FUZZ_CHECK(error.kind() == TemplateError::Kind::syntax);
  FUZZ_CHECK(!error.detail().empty());
  FUZZ_CHECK(lines.contains(error.position()));
}

// Lexes and parses one template on its own.
void check_parse(const Source& source) {
  const std::string_view text = source.text.view();
  const Lines lines(text);
  std::variant<std::vector<Token>, TemplateError> lexed = std::vector<Token>{};
  try {
    lexed = lex(text);
  } catch (TemplateError& error) {
    lexed = std::move(error);
  }
  if (const auto* tokens = std::get_if<std::vector<Token>>(&lexed)) {
    check_tokens(*tokens, lines, text);
  } else {
    check_syntax_error(std::get<TemplateError>(lexed), lines);
  }

  auto parsed = parse_template(source.name, text);
  if (const auto* error = std::get_if<TemplateError>(&parsed)) {
    check_syntax_error(*error, lines);
    FUZZ_CHECK(error->template_name() == source.name);
    if (const auto* lex_error = std::get_if<TemplateError>(&lexed)) {
      FUZZ_CHECK(error->detail() == lex_error->detail());
      FUZZ_CHECK(error->position().line == lex_error->position().line &&
                 error->position().column == lex_error->position().column);
    }
  } else {
    FUZZ_CHECK(std::holds_alternative<std::vector<Token>>(lexed));
  }
}

// An upper bound of a render's work, in nodes and bytes, following what
// the renderer follows; past `kBudget` it stops counting.
class WorkEstimate {
 public:
  static constexpr std::size_t kBudget = 1 << 18;

  // `value_bound`: the most bytes a value read from the context or written
  // in a template may hold.
  WorkEstimate(const Engine& engine, std::size_t longest_array, std::size_t value_bound)
      : engine_(engine), loop_bound_(longest_array), value_bound_(value_bound) {}

  bool within_budget(const Template& entry) { return entry_cost(entry, 0) <= kBudget; }

 private:
  static std::size_t add(std::size_t a, std::size_t b) { return std::min(a + b, kBudget + 1); }
  static std::size_t times(std::size_t a, std::size_t b) { return b != 0 && a > kBudget / b ? kBudget + 1 : a * b; }

  std::size_t entry_cost(const Template& entry, int depth) {
    const Template& root = entry.resolved_root != nullptr ? *entry.resolved_root : entry;
    return nodes_cost(root.body, depth);
  }

  std::size_t nodes_cost(const NodeList& nodes, int depth) {
    if (depth > kMaxRenderDepth) return 0;  // the render fails there
    std::size_t cost = 0;
    for (const Node& node : nodes) {
      cost = add(cost, node_cost(node, depth));
      if (cost > kBudget || ++visits_ > kBudget) return kBudget + 1;
    }
    return cost;
  }

  // The bytes an expression's value may hold: filters that repeat their
  // input (replace, join) multiply it, so a chain of them is bounded here.
  std::size_t expr_cost(const Expr& expr) {
    if (expr.kind == ExprKind::literal || expr.kind == ExprKind::variable) return value_bound_;
    std::size_t cost = 1;
    for (const Expr& operand : expr.operands()) cost = add(cost, expr_cost(operand));
    if (expr.kind == ExprKind::filter_call && (expr.filter == FilterKind::replace || expr.filter == FilterKind::join)) {
      cost = times(cost, value_bound_ + 1);
    }
    return cost;
  }

  std::size_t node_cost(const Node& node, int depth) {
    std::size_t cost = 16;
    switch (node.kind()) {
      case NodeKind::text:
        cost += node.text().size();
        break;
      case NodeKind::output:
        cost = add(cost, expr_cost(node.output()));
        break;
      case NodeKind::if_chain:
        for (const Branch& branch : node.branches()) {
          if (branch.condition) cost = add(cost, expr_cost(*branch.condition));
          cost = add(cost, nodes_cost(branch.body, depth + 1));
        }
        break;
      case NodeKind::for_loop:
        cost = add(cost, expr_cost(node.as<ForLoop>().items));
        cost = add(cost, times(nodes_cost(node.as<ForLoop>().body, depth + 1), loop_bound_));
        cost = add(cost, nodes_cost(node.as<ForLoop>().else_body, depth + 1));
        break;
      case NodeKind::block: {
        // Whichever definition of the block renders, in any template.
        const Block& block = node.as<Block>();
        cost = add(cost, nodes_cost(block.body, depth + 1));
        for (const std::string& name : engine_.names()) {
          for (const Block* defined : engine_.find(name)->blocks) {
            if (defined->name == block.name) cost = add(cost, nodes_cost(defined->body, depth + 1));
          }
        }
        break;
      }
      case NodeKind::include:
        cost = add(cost, entry_cost(*node.as<Include>().resolved, depth + 1));
        break;
      case NodeKind::call:
        for (const Attribute& attribute : node.as<Call>().attributes) cost = add(cost, expr_cost(attribute.value));
        cost = add(cost, nodes_cost(node.as<Call>().body, depth + 1));
        cost = add(cost, nodes_cost(node.as<Call>().resolved->body, depth + 1));
        break;
    }
    return cost;
  }

  const Engine& engine_;
  std::size_t loop_bound_;
  std::size_t value_bound_;
  std::size_t visits_ = 0;
};

// The longest array a loop may meet: in the context or written in a template.
std::size_t longest_array(const Json& value) {
  std::size_t longest = value.is_array() ? value.size() : 0;
  if (value.is_structured()) {
    for (const Json& child : value) longest = std::max(longest, longest_array(child));
  }
  return longest;
}

std::size_t longest_array(const Expr& expr) {
  std::size_t longest = expr.kind == ExprKind::array ? expr.operands().size() : longest_array(expr.literal);
  for (const Expr& operand : expr.operands()) longest = std::max(longest, longest_array(operand));
  return longest;
}

std::size_t longest_array(const NodeList& nodes) {
  std::size_t longest = 0;
  for (const Node& node : nodes) {
    switch (node.kind()) {
      case NodeKind::output:
        longest = std::max(longest, longest_array(node.output()));
        break;
      case NodeKind::if_chain:
        for (const Branch& branch : node.branches()) {
          if (branch.condition) longest = std::max(longest, longest_array(*branch.condition));
        }
        break;
      case NodeKind::for_loop:
        longest = std::max(longest, longest_array(node.as<ForLoop>().items));
        break;
      case NodeKind::call:
        for (const Attribute& attribute : node.as<Call>().attributes) {
          longest = std::max(longest, longest_array(attribute.value));
        }
        break;
      default:
        break;
    }
    for_each_body(node, [&longest](const NodeList& body) { longest = std::max(longest, longest_array(body)); });
  }
  return longest;
}

std::size_t longest_array(const Engine& engine, const Json& context) {
  std::size_t longest = longest_array(context);
  for (const std::string& name : engine.names()) {
    const Template& parsed = *engine.find(name);
    longest = std::max(longest, longest_array(parsed.body));
    for (const auto& component : parsed.components) {
      longest = std::max(longest, longest_array(component->body));
      for (const Param& param : component->params) {
        if (param.default_value) longest = std::max(longest, longest_array(*param.default_value));
      }
    }
  }
  return longest;
}

const Json& context() {
  static const Json value = Json::parse(R"({
    "title": "<Hello & 'world'>", "count": 3, "ratio": 0.5, "flag": false, "nothing": null, "empty": [],
    "user": {"name": "Ada", "admin": true, "tags": ["a", "b"]},
    "items": [1, "two", {"name": "three"}, [4]]
  })");
  return value;
}

bool has_tags(std::string_view text) {
  return text.find("{{") != std::string_view::npos || text.find("{%") != std::string_view::npos ||
         text.find("{#") != std::string_view::npos;
}

void build_and_render(const std::vector<Source>& sources) {
  TemplateSources texts;
  for (const Source& source : sources) texts.emplace_back(source.name, std::string(source.text.view()));
  auto built = Engine::build(texts);
  if (const auto* error = std::get_if<TemplateError>(&built)) {
    FUZZ_CHECK(error->kind() == TemplateError::Kind::syntax || error->kind() == TemplateError::Kind::reference);
    return;
  }
  const Engine& engine = *std::get<std::shared_ptr<const Engine>>(built);
  // A later template of the same name replaces an earlier one.
  const Template& entry = *engine.find(sources.front().name);
  std::size_t value_bound = write_json(context()).size();
  for (const Source& source : sources) value_bound += source.text.view().size();
  WorkEstimate estimate(engine, longest_array(engine, context()), value_bound);
  if (!estimate.within_budget(entry)) return;

  auto rendered = engine.render(entry.name, context());
  if (const auto* error = std::get_if<TemplateError>(&rendered)) {
    FUZZ_CHECK(error->kind() == TemplateError::Kind::render);
    FUZZ_CHECK(engine.find(error->template_name()) != nullptr);
    return;
  }
  const auto last_of_name =
      std::find_if(sources.rbegin(), sources.rend(), [&](const Source& source) { return source.name == entry.name; });
  const std::string_view text = last_of_name->text.view();
  if (!has_tags(text)) FUZZ_CHECK(std::get<std::string>(rendered) == text);
}

void check_templates(std::string_view input) {
  const std::vector<Source> sources = split_sources(input);
  for (const Source& source : sources) check_parse(source);
  build_and_render(sources);
}

}  // namespace
}  // namespace ombrel::templates

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ombrel::templates::check_templates(ombrel::fuzz::whole_input(data, size));
  return 0;
}
