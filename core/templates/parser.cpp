/*
 * Turns template source into a Template tree. parse_template first lexes the whole text once, only
 * to surface lexing errors, and then runs a Parser over the copy of the source held by the
 * Template. The Parser pulls tokens on demand into a small lookahead queue and descends
 * recursively. Statements (if, for, block, include, extends, component, and component calls) sit
 * above expressions, whose precedence runs or, and, not, comparison, filters, postfix, primary.
 * All levels share depth_, bounded by Depth guards, and open_loops_, and they write into result_.
 * Every error is a syntax TemplateError that parse_template tags with the template's name and
 * returns instead of throwing.
 */
#include "core/templates/parser.hpp"

#include <charconv>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <system_error>
#include <utility>
#include <vector>

#include "core/templates/lexer.hpp"

namespace ombrel::templates {

namespace {

using Kind = TemplateError::Kind;

// Words accepted as names by the lexer but refused by expect_name and by primary: none of them can
// name a variable, loop variable, block, parameter or filter.
bool is_keyword(std::string_view name) noexcept {
  return name == "and" || name == "or" || name == "not" || name == "in" || name == "true" || name == "false" ||
         name == "none" || name == "null" || name == "True" || name == "False" || name == "None";
}

// What ended a list of nodes: the closing statement's keyword ("endif",
// "else", ...) or the end of the template (empty).
struct Stop {
  // Besides statement keywords, this also holds "</" when a "{% </" closing tag of a component
  // call ended the list; nodes leaves that tag unconsumed.
  std::string keyword;
  Position position;
};

struct FilterSpec {
  std::string_view name;
  FilterKind kind;
  std::size_t least_arguments;
  std::size_t most_arguments;
};

// Argument counts exclude the filtered value itself; "safe" and "default" are not here because
// filtered() parses them on its own.
constexpr FilterSpec kFilters[] = {
    {"length", FilterKind::length, 0, 0},   {"upper", FilterKind::upper, 0, 0},
    {"lower", FilterKind::lower, 0, 0},     {"title", FilterKind::title, 0, 0},
    {"trim", FilterKind::trim, 0, 0},       {"join", FilterKind::join, 0, 1},
    {"replace", FilterKind::replace, 2, 2}, {"truncate", FilterKind::truncate, 1, 1},
    {"first", FilterKind::first, 0, 0},     {"last", FilterKind::last, 0, 0},
    {"tojson", FilterKind::tojson, 0, 0},   {"link_href", FilterKind::link_href, 0, 0},
};

// A linear search over the table; nullptr means the name is no table filter.
const FilterSpec* filter_named(std::string_view name) noexcept {
  for (const FilterSpec& spec : kFilters) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// Examples: length (0, 0) gives "no arguments", truncate (1, 1) gives "1 argument", replace (2, 2)
// gives "2 arguments", join (0, 1) gives "0 to 1 arguments".
std::string arguments_wanted(const FilterSpec& spec) {
  if (spec.most_arguments == 0) return "no arguments";
  if (spec.least_arguments == spec.most_arguments) {
    return std::to_string(spec.least_arguments) + (spec.least_arguments == 1 ? " argument" : " arguments");
  }
  return std::to_string(spec.least_arguments) + " to " + std::to_string(spec.most_arguments) + " arguments";
}

class Parser {
 public:
  // Holds result_ by reference and the lexer views `source`, so both the Template and the text
  // must outlive the Parser.
  Parser(Template& result, std::string_view source) : result_(result), lexer_(source) {}

  // With no stop keywords, a stray closing keyword fails inside statement(), so the only keyword
  // that can come back here is "</", a call's closing tag with no open call.
  void run() {
    Stop stop = nodes(result_.body, {}, true);
    if (!stop.keyword.empty()) fail("unexpected '" + stop.keyword + "'", stop.position);
    // Blocks are gathered only once the whole body exists, walking nested bodies too, so a
    // duplicate name anywhere in the tree is caught.
    for (const Node& node : result_.body) collect_blocks(node);
  }

 private:
  // --- tokens ---------------------------------------------------------------

  // Tokens are lexed as the parser comes to them, a tag at a time, so a
  // large template's tokens are never all held at once. A token is small
  // and its value a view of the source: keep a copy, not a reference, of
  // one that must outlive a call to next().
  const Token& peek(std::size_t ahead = 0) {
    while (ahead_.size() <= ahead) ahead_.push_back(lexer_.next());
    // push_back on a deque keeps references to existing elements, so a reference from peek()
    // survives a later peek(1); only popping that token ends it.
    return ahead_[ahead];
  }
  Token next() {
    // Copied before pop_front, which destroys the queued element.
    const Token token = peek();
    ahead_.pop_front();
    return token;
  }
  bool at(TokenKind kind) { return peek().kind == kind; }
  bool at_name(std::string_view name) { return at(TokenKind::name) && peek().value == name; }
  bool accept(TokenKind kind) noexcept {
    if (!at(kind)) return false;
    next();
    return true;
  }
  bool accept_name(std::string_view name) noexcept {
    if (!at_name(name)) return false;
    next();
    return true;
  }

  [[noreturn]] static void fail(std::string detail, Position position) {
    throw TemplateError(Kind::syntax, std::move(detail), {}, position);
  }
  [[noreturn]] void unexpected(std::string_view wanted) {
    fail("unexpected " + describe(peek()) + ", expected " + std::string(wanted), peek().position);
  }

  // Returns the token by value, so its view of the source stays usable after later calls.
  Token expect(TokenKind kind, std::string_view wanted) {
    if (!at(kind)) unexpected(wanted);
    return next();
  }
  std::string expect_name(std::string_view wanted) {
    // Keywords are refused here, so "{% for in in x %}" fails at the first "in".
    if (!at(TokenKind::name) || is_keyword(peek().value)) unexpected(wanted);
    return std::string(next().value);
  }
  // NAME ("." NAME)*: component names such as ombrel.button.
  std::string dotted_name(std::string_view wanted) {
    std::string name = expect_name(wanted);
    // A dot continues the name only when a name follows it. For "ombrel.button" the tokens name,
    // dot, name give "ombrel.button"; a dot followed by anything else is left for the caller.
    while (at(TokenKind::dot) && peek(1).kind == TokenKind::name) {
      next();
      name += '.';
      name += next().value;
    }
    return name;
  }
  void end_statement() { expect(TokenKind::statement_close, "'%}'"); }

  // Bounds the nesting of statements and expressions, so that neither the
  // parser's recursion nor the tree it builds can grow past it.
  class Depth {
   public:
    /// Guards no level yet: for a chain, one level per link.
    explicit Depth(int& depth) : depth_(depth) {}
    // Takes one level at once; the destructor gives back every level this guard took, however many
    // deeper() calls added.
    Depth(int& depth, Position position) : depth_(depth) { deeper(position); }
    ~Depth() { depth_ -= levels_; }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;

    /// One level more, for as long as this guard lives.
    void deeper(Position position) {
      // The check comes before the increment, so no more than kMaxParseDepth levels are ever held
      // at once.
      if (depth_ >= kMaxParseDepth) fail("nesting deeper than " + std::to_string(kMaxParseDepth) + " levels", position);
      ++depth_;
      ++levels_;
    }

   private:
    int& depth_;
    int levels_ = 0;
  };

  // --- statements -----------------------------------------------------------

  // Parses nodes into `out` until a statement whose keyword is in `stops`
  // (consumed up to its keyword) or the end of the template.
  Stop nodes(NodeList& out, std::initializer_list<std::string_view> stops, bool top_level) {
    // Each pass handles one token or tag and leaves the next token as the start of the following
    // item.
    for (;;) {
      const Token token = peek();
      switch (token.kind) {
        case TokenKind::end:
          return Stop{};
        case TokenKind::text:
          out.emplace_back(token.position, token.value);
          next();
          break;
        case TokenKind::expression_open:
          next();
          // "{{<" opens a bodiless component call; "<" cannot begin an expression, so nothing else
          // could be meant.
          if (at(TokenKind::less)) {
            out.push_back(call(token.position, false));
          } else {
            auto value = std::make_unique<Expr>(expression());
            expect(TokenKind::expression_close, "'}}'");
            out.emplace_back(token.position, std::move(value));
          }
          break;
        case TokenKind::statement_open: {
          next();
          if (at(TokenKind::less)) {
            // "{% </" closes the innermost open call. "<" and "/" stay queued so call() can read
            // and check the closing name.
            if (peek(1).kind == TokenKind::slash) return Stop{"</", token.position};
            out.push_back(call(token.position, true));
            break;
          }
          const Token keyword = peek();
          if (keyword.kind != TokenKind::name) unexpected("a statement");
          // Stops are tried before dispatch, so a closing keyword is returned only to a caller
          // that asked for it. Any other closing keyword reaches statement() and is reported
          // there.
          for (std::string_view stop : stops) {
            if (keyword.value == stop) {
              next();
              return Stop{std::string(keyword.value), keyword.position};
            }
          }
          statement(out, top_level);
          break;
        }
        default:
          unexpected("text or a tag");
      }
    }
  }

  // Consumes the keyword; each branch consumes the tag through its "%}".
  void statement(NodeList& out, bool top_level) {
    const Token keyword = next();
    const std::string_view word = keyword.value;
    if (word == "if") {
      out.push_back(if_chain(keyword.position));
    } else if (word == "for") {
      out.push_back(for_loop(keyword.position));
    } else if (word == "block") {
      out.push_back(block(keyword.position));
    } else if (word == "include") {
      auto include = std::make_unique<Include>();
      // The included name must be a string literal, not an expression.
      include->name = string_text(expect(TokenKind::string, "the included template's name as a string"));
      end_statement();
      out.emplace_back(keyword.position, std::move(include));
    } else if (word == "extends") {
      // top_level is true only for the list run() parses. "extends" adds no node: it only records
      // the parent on the Template.
      if (!top_level) fail("'extends' is only allowed at the top level", keyword.position);
      // parent_name is set by the first "extends", so a second one fails here.
      if (result_.parent_name) fail("a template extends only one parent", keyword.position);
      result_.parent_name = string_text(expect(TokenKind::string, "the parent template's name as a string"));
      result_.parent_position = keyword.position;
      end_statement();
    } else if (word == "component") {
      if (!top_level) fail("a component is only defined at the top level", keyword.position);
      component(keyword.position);
    } else if (word == "endif" || word == "endfor" || word == "endblock" || word == "endcomponent" || word == "else" ||
               word == "elif") {
      fail("unexpected '" + std::string(word) + "'", keyword.position);
    } else {
      fail("unknown statement '" + std::string(word) + "'", keyword.position);
    }
  }

  // Trace for "if a %}x{% elif b %}y{% else %}z{% endif %}": three branches, the last with no
  // condition. An else branch leaves its condition empty, and that is how a later elif or else is
  // caught.
  Node if_chain(Position position) {
    Depth depth(depth_, position);
    auto branches = std::make_unique<std::vector<Branch>>();
    Branch branch;
    branch.condition = expression();
    end_statement();
    for (;;) {
      Stop stop = nodes(branch.body, {"elif", "else", "endif"}, false);
      branches->push_back(std::move(branch));
      if (stop.keyword == "endif") break;
      // An empty keyword is the end of the template; "</" is a call's closing tag met before
      // "endif".
      if (stop.keyword.empty() || stop.keyword == "</") fail("'if' is not closed by 'endif'", position);
      branch = Branch{};
      if (stop.keyword == "elif") {
        if (!branches->back().condition) fail("'elif' after 'else'", stop.position);
        branch.condition = expression();
      } else if (!branches->back().condition) {
        fail("a second 'else'", stop.position);
      }
      end_statement();
    }
    // Consumes the "%}" after "endif"; the other stops' "%}" is consumed inside the loop.
    end_statement();
    return Node(position, std::move(branches));
  }

  Node for_loop(Position position) {
    Depth depth(depth_, position);
    auto loop = std::make_unique<ForLoop>();
    loop->variable = expect_name("the loop variable's name");
    if (!accept_name("in")) unexpected("'in'");
    loop->items = expression();
    end_statement();
    // The loop lives behind a unique_ptr, so this pointer stays valid while the body is parsed. It
    // is popped before the else body, so "loop" there marks the enclosing loop.
    open_loops_.push_back(loop.get());
    Stop stop = nodes(loop->body, {"else", "endfor"}, false);
    open_loops_.pop_back();
    if (stop.keyword == "else") {
      end_statement();
      stop = nodes(loop->else_body, {"endfor"}, false);
    }
    // Reached with "</" or the end of the template.
    if (stop.keyword != "endfor") fail("'for' is not closed by 'endfor'", position);
    end_statement();
    return Node(position, std::move(loop));
  }

  Node block(Position position) {
    Depth depth(depth_, position);
    auto block = std::make_unique<Block>();
    block->name = expect_name("the block's name");
    end_statement();
    Stop stop = nodes(block->body, {"endblock"}, false);
    if (stop.keyword != "endblock") fail("block '" + block->name + "' is not closed by 'endblock'", position);
    // The name after "endblock" is optional; when given, it must match the block's own name.
    if (at(TokenKind::name)) {
      const Token closing = next();
      if (closing.value != block->name) {
        fail("'endblock " + std::string(closing.value) + "' closes block '" + block->name + "'", closing.position);
      }
    }
    end_statement();
    return Node(position, std::move(block));
  }

  void component(Position position) {
    Depth depth(depth_, position);
    auto defined = std::make_unique<Component>();
    defined->position = position;
    // The component records its owning Template and is stored in result_.components rather than in
    // the body, so defining one emits no node.
    defined->owner = &result_;
    defined->name = dotted_name("the component's name");
    if (accept(TokenKind::left_paren)) {
      if (!at(TokenKind::right_paren)) {
        // Empty parentheses are allowed. A trailing comma is not, because param() then demands a
        // name.
        do {
          defined->params.push_back(param(*defined));
        } while (accept(TokenKind::comma));
      }
      expect(TokenKind::right_paren, "',' or ')'");
    }
    end_statement();
    Stop stop = nodes(defined->body, {"endcomponent"}, false);
    if (stop.keyword != "endcomponent") {
      fail("component '" + defined->name + "' is not closed by 'endcomponent'", position);
    }
    // The name after "endcomponent" is optional, and it is dotted like the definition's name.
    if (at(TokenKind::name)) {
      const Position closing = peek().position;
      std::string name = dotted_name("the component's name");
      if (name != defined->name) fail("'endcomponent " + name + "' closes component '" + defined->name + "'", closing);
    }
    end_statement();
    result_.components.push_back(std::move(defined));
  }

  Param param(const Component& owner) {
    Param declared;
    declared.position = peek().position;
    declared.name = expect_name("a parameter name");
    // owner.params holds only the parameters already returned, so each name is checked against
    // those before it.
    for (const Param& earlier : owner.params) {
      if (earlier.name == declared.name) fail("parameter '" + declared.name + "' declared twice", declared.position);
    }
    expect(TokenKind::colon, "':' and the parameter's type");
    const Token type = expect(TokenKind::name, "a parameter type (string, number, bool or array)");
    if (type.value == "string") {
      declared.type = ParamType::string;
    } else if (type.value == "number") {
      declared.type = ParamType::number;
    } else if (type.value == "bool") {
      declared.type = ParamType::boolean;
    } else if (type.value == "array") {
      declared.type = ParamType::array;
    } else {
      fail("unknown parameter type '" + std::string(type.value) + "' (string, number, bool or array)", type.position);
    }
    // The default is parsed as a full expression and then reduced to a constant. "-1", "(2)" and
    // "['a', 1]" qualify; "x" or "[x]" fail.
    if (accept(TokenKind::assign)) {
      const Position at_default = peek().position;
      Expr value = expression();
      std::optional<Json> constant = constant_value(value);
      if (!constant) fail("the default of '" + declared.name + "' must be a literal", at_default);
      if (!has_type(*constant, declared.type)) {
        fail("the default of '" + declared.name + "' is not a " + param_type_name(declared.type), at_default);
      }
      declared.default_value = std::move(*constant);
    }
    return declared;
  }

  // Recurses through array literals; a single non-constant item makes the whole array
  // non-constant.
  static std::optional<Json> constant_value(const Expr& expr) {
    if (expr.kind == ExprKind::literal) return expr.literal;
    if (expr.kind != ExprKind::array) return std::nullopt;
    Json items = Json::array();
    for (const Expr& item : expr.operands()) {
      std::optional<Json> value = constant_value(item);
      if (!value) return std::nullopt;
      items.push_back(std::move(*value));
    }
    return items;
  }

  // {{< name attrs />}} or {% <name attrs> %} body {% </name> %}; the opening
  // tag's "{{" or "{%" is consumed, the "<" is next.
  Node call(Position position, bool has_body) {
    Depth depth(depth_, position);
    // The caller has only peeked at "<"; this consumes it.
    next();  // "<"
    auto call = std::make_unique<Call>();
    call->has_body = has_body;
    call->name = dotted_name("a component name");
    // Attribute names are taken from any name token, keywords included, since expect_name is not
    // used here.
    while (at(TokenKind::name)) {
      Attribute attribute;
      attribute.position = peek().position;
      attribute.name = next().value;
      for (const Attribute& earlier : call->attributes) {
        if (earlier.name == attribute.name) {
          fail("attribute '" + attribute.name + "' given twice", attribute.position);
        }
      }
      expect(TokenKind::assign, "'=' after the attribute name");
      if (at(TokenKind::string)) {
        const Token text = next();
        // A quoted value becomes a string literal with its escapes decoded.
        attribute.value = literal(text.position, Json(string_text(text)));
      } else if (accept(TokenKind::left_brace)) {
        attribute.value = expression();
        expect(TokenKind::right_brace, "'}' after the attribute's expression");
      } else {
        unexpected("a quoted value or an expression in braces");
      }
      call->attributes.push_back(std::move(attribute));
    }
    // A bodiless call must end with the tokens "/", ">" and "}}".
    if (!has_body) {
      expect(TokenKind::slash, "an attribute or '/>}}'");
      expect(TokenKind::greater, "'/>}}'");
      expect(TokenKind::expression_close, "'}}'");
      return Node(position, std::move(call));
    }
    expect(TokenKind::greater, "an attribute or '> %}'");
    end_statement();
    // No stop keywords: only "</" or the end of the template returns, and stray closing keywords
    // in the body fail in statement().
    Stop stop = nodes(call->body, {}, false);
    if (stop.keyword != "</")
      fail("component call '" + call->name + "' is not closed by '</" + call->name + ">'", position);
    // Consumes the "<" and "/" that nodes left queued.
    next();  // "<"
    next();  // "/"
    const Position closing = peek().position;
    std::string name = dotted_name("the component's name");
    if (name != call->name) fail("'</" + name + ">' closes a call of '" + call->name + "'", closing);
    expect(TokenKind::greater, "'>'");
    end_statement();
    return Node(position, std::move(call));
  }

  // --- expressions ----------------------------------------------------------

  Expr expression() {
    // Every nested expression takes a level: parentheses, index keys, array items, filter and call
    // arguments.
    Depth depth(depth_, peek().position);
    return logical_or();
  }

  static Expr literal(Position position, Json value) {
    Expr expr(ExprKind::literal, position);
    expr.literal = std::move(value);
    return expr;
  }

  static std::vector<Expr> one(Expr operand) {
    std::vector<Expr> operands;
    operands.push_back(std::move(operand));
    return operands;
  }

  static Expr combine(ExprKind kind, Position position, Expr left, Expr right) {
    Expr expr(kind, position);
    std::vector<Expr> operands;
    operands.reserve(2);
    operands.push_back(std::move(left));
    operands.push_back(std::move(right));
    expr.set_operands(std::move(operands));
    return expr;
  }

  // In a chain (x or y or z, a and b, v | safe | safe, a.b[c].d) each link
  // holds the chain so far as its first operand: every link is a level.
  Expr logical_or() {
    Expr left = logical_and();
    // Starts with no levels. In "a or b or c" each "or" adds one, so two are held until return,
    // matching the two nodes nested as ((a or b) or c).
    Depth chain(depth_);
    while (at_name("or")) {
      const Position position = next().position;
      chain.deeper(position);
      left = combine(ExprKind::logical_or, position, std::move(left), logical_and());
    }
    return left;
  }

  Expr logical_and() {
    Expr left = logical_not();
    Depth chain(depth_);
    while (at_name("and")) {
      const Position position = next().position;
      chain.deeper(position);
      left = combine(ExprKind::logical_and, position, std::move(left), logical_not());
    }
    return left;
  }

  Expr logical_not() {
    // Right-recursive, so "not not x" nests two nodes and takes two levels.
    if (!at_name("not")) return comparison();
    const Position position = next().position;
    Depth depth(depth_, position);
    Expr expr(ExprKind::logical_not, position);
    expr.set_operands(one(logical_not()));
    return expr;
  }

  Expr comparison() {
    Expr left = filtered();
    CompareOp op;
    // Only one comparison operator is taken. In "a < b < c" the second "<" is left for the caller,
    // which then fails on it.
    switch (peek().kind) {
      case TokenKind::equal:
        op = CompareOp::equal;
        break;
      case TokenKind::not_equal:
        op = CompareOp::not_equal;
        break;
      case TokenKind::less:
        op = CompareOp::less;
        break;
      case TokenKind::less_equal:
        op = CompareOp::less_equal;
        break;
      case TokenKind::greater:
        op = CompareOp::greater;
        break;
      case TokenKind::greater_equal:
        op = CompareOp::greater_equal;
        break;
      default:
        return left;
    }
    const Position position = next().position;
    // The operator is stored in op rather than in the node kind.
    Expr expr = combine(ExprKind::compare, position, std::move(left), filtered());
    expr.op = op;
    return expr;
  }

  Expr filtered() {
    Expr value = postfix();
    Depth chain(depth_);
    while (accept(TokenKind::pipe)) {
      // The position of a filter node is that of its name, after the "|".
      const Position position = peek().position;
      chain.deeper(position);
      const std::string name = expect_name("a filter name");
      // "safe" takes no parentheses and no arguments.
      if (name == "safe") {
        Expr expr(ExprKind::filter_safe, position);
        expr.set_operands(one(std::move(value)));
        value = std::move(expr);
      } else if (name == "default") {
        expect(TokenKind::left_paren, "'(' after 'default'");
        // Accepts "default(x)" or "default(value=x)". Any other "name=" form, such as
        // "default(fallback=1)", fails and names the argument.
        if (at_name("value") && peek(1).kind == TokenKind::assign) {
          next();
          next();
        } else if (at(TokenKind::name) && peek(1).kind == TokenKind::assign) {
          fail("filter 'default' has no argument '" + std::string(peek().value) + "'", peek().position);
        }
        Expr fallback = expression();
        expect(TokenKind::right_paren, "')' after the default value");
        value = combine(ExprKind::filter_default, position, std::move(value), std::move(fallback));
      } else if (const FilterSpec* spec = filter_named(name)) {
        std::vector<Expr> operands;
        operands.push_back(std::move(value));
        // "upper" and "upper()" both give no arguments. "join(', ')" gives operands [value, ', '],
        // so one argument is given.
        if (accept(TokenKind::left_paren) && !accept(TokenKind::right_paren)) {
          do {
            operands.push_back(expression());
          } while (accept(TokenKind::comma));
          expect(TokenKind::right_paren, "',' or ')' after a filter argument");
        }
        const std::size_t given = operands.size() - 1;
        if (given < spec->least_arguments || given > spec->most_arguments) {
          fail("filter '" + name + "' takes " + arguments_wanted(*spec) + ", not " + std::to_string(given), position);
        }
        Expr expr(ExprKind::filter_call, position);
        expr.filter = spec->kind;
        expr.set_operands(std::move(operands));
        value = std::move(expr);
      } else {
        fail("unknown filter '" + name + "'", position);
      }
    }
    return value;
  }

  Expr postfix() {
    Expr value = primary();
    Depth chain(depth_);
    for (;;) {
      // The level is taken before the dot or bracket is consumed, so the error points at it.
      if (at(TokenKind::dot) || at(TokenKind::left_bracket)) chain.deeper(peek().position);
      if (at(TokenKind::dot)) {
        const Position position = next().position;
        Expr expr(ExprKind::attribute, position);
        // The attribute name is not checked against keywords, so "x.in" is a valid attribute.
        expr.name = expect(TokenKind::name, "an attribute name after '.'").value;
        expr.set_operands(one(std::move(value)));
        value = std::move(expr);
      } else if (at(TokenKind::left_bracket)) {
        const Position position = next().position;
        Expr key = expression();
        expect(TokenKind::right_bracket, "']'");
        value = combine(ExprKind::index, position, std::move(value), std::move(key));
      } else {
        return value;
      }
    }
  }

  Expr primary() {
    const Token token = peek();
    const Position position = token.position;
    switch (token.kind) {
      case TokenKind::string:
        return literal(position, Json(string_text(next())));
      case TokenKind::integer:
      case TokenKind::number:
        return literal(position, number(next(), false));
      // A minus only negates a numeric literal and is folded into it. There is no unary minus on
      // variables or expressions.
      case TokenKind::minus: {
        next();
        if (!at(TokenKind::integer) && !at(TokenKind::number)) unexpected("a number after '-'");
        return literal(position, number(next(), true));
      }
      // Parentheses produce no node of their own; the inner expression() takes the level.
      case TokenKind::left_paren: {
        next();
        Expr inner = expression();
        expect(TokenKind::right_paren, "')'");
        return inner;
      }
      case TokenKind::left_bracket: {
        next();
        Depth depth(depth_, position);
        Expr expr(ExprKind::array, position);
        std::vector<Expr> items;
        if (!at(TokenKind::right_bracket)) {
          do {
            // Lets "[1, 2,]" end after its trailing comma. "[,]" still fails, because expression()
            // meets the comma.
            if (at(TokenKind::right_bracket)) break;  // a trailing comma
            items.push_back(expression());
          } while (accept(TokenKind::comma));
        }
        expect(TokenKind::right_bracket, "',' or ']'");
        expr.set_operands(std::move(items));
        return expr;
      }
      case TokenKind::name: {
        const std::string_view word = token.value;
        if (word == "true" || word == "True" || word == "false" || word == "False") {
          // The first letter tells the true forms from the false ones.
          const bool truth = word[0] == 't' || word[0] == 'T';
          next();
          return literal(position, Json(truth));
        }
        if (word == "none" || word == "None" || word == "null") {
          next();
          return literal(position, Json(nullptr));
        }
        // Here "and", "or", "not" and "in" cannot start a value.
        if (is_keyword(word)) unexpected("a value");
        // Inside a for body, "loop" marks the innermost loop as using it; outside any loop it is
        // an ordinary variable.
        if (word == "loop" && !open_loops_.empty()) open_loops_.back()->uses_loop = true;
        Expr variable(ExprKind::variable, position);
        variable.name = next().value;
        return variable;
      }
      default:
        unexpected("a value");
    }
  }

  static Json number(const Token& token, bool negative) {
    const std::string_view digits = token.value;
    if (token.kind == TokenKind::integer) {
      // The digits are read as an unsigned magnitude, so the sign can be applied afterwards.
      std::uint64_t magnitude = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      if (error == std::errc() && end == digits.data() + digits.size()) {
        // "9223372036854775807" fits int64. "9223372036854775808" is kept unsigned when positive.
        if (!negative)
          return magnitude <= static_cast<std::uint64_t>(INT64_MAX) ? Json(static_cast<std::int64_t>(magnitude))
                                                                    : Json(magnitude);
        // Negative values reach INT64_MIN: 9223372036854775808 wraps to 2^63 under unsigned
        // subtraction, which converts to INT64_MIN.
        if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
          return Json(static_cast<std::int64_t>(0 - magnitude));
        }
      }
      // Reached on from_chars overflow, such as "18446744073709551616", or on a negative magnitude
      // above 2^63.
      fail("integer " + std::string(negative ? "-" : "") + std::string(digits) + " out of range", token.position);
    }
    double value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars reports result_out_of_range for values beyond what a double can hold.
    if (error != std::errc() || end != digits.data() + digits.size()) {
      fail("number " + std::string(digits) + " out of range", token.position);
    }
    return Json(negative ? -value : value);
  }

  // --- blocks ---------------------------------------------------------------

  void collect_blocks(const Node& node) {
    // Block names must be unique across the whole template, nested blocks included. result_.blocks
    // keeps pointers into the tree the Template owns.
    if (node.kind() == NodeKind::block) {
      const Block& block = node.as<Block>();
      for (const Block* earlier : result_.blocks) {
        if (earlier->name == block.name) fail("block '" + block.name + "' defined twice", node.position);
      }
      result_.blocks.push_back(&block);
    }
    // Recurses into each body for_each_body hands it, so blocks inside ifs, loops and other blocks
    // are found.
    for_each_body(node, [this](const NodeList& body) {
      for (const Node& child : body) collect_blocks(child);
    });
  }

  Template& result_;
  Lexer lexer_;
  // Tokens peeked but not yet taken; usually zero to two of them.
  std::deque<Token> ahead_;  // lexed, not yet taken
  // The nesting level shared by every Depth guard; guards restore it when they go out of scope,
  // including while an error unwinds.
  int depth_ = 0;
  std::vector<ForLoop*> open_loops_;  // the loops whose body is being parsed, innermost last
};

}  // namespace

std::variant<std::unique_ptr<Template>, TemplateError> parse_template(std::string name, std::string_view source) {
  // The Template owns a copy of the source, and both lexers run over that copy, so the token views
  // stored in the tree stay valid as long as the Template.
  auto result = std::make_unique<Template>();
  result->name = std::move(name);
  result->autoescape = autoescapes(result->name);
  result->source = std::string(source);
  try {
    // A lexing error is the one reported, wherever it lies, even after a
    // parse error: the text is lexed once on its own first, keeping nothing.
    for (Lexer check(result->source); check.next().kind != TokenKind::end;) {}
    Parser(*result, result->source).run();
  } catch (TemplateError& error) {
    // Parser and lexer errors are thrown with no template name; locate adds it, keeping the
    // position already found.
    error.locate(result->name, error.position());
    // Errors are returned in the variant rather than thrown to the caller.
    return std::move(error);
  }
  return result;
}

}  // namespace ombrel::templates
