#pragma once
// First stage: template text to tokens.
//
// Outside tags the text is one token per run. "{{" ... "}}" (expressions),
// "{%" ... "%}" (statements) and "{#" ... "#}" (comments, dropped) switch to
// tag mode, where names, literals and operators are tokens. A "-" just
// inside a delimiter ("{%-", "-}}") trims the white space of the text on
// that side.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/templates/template_error.hpp"

namespace ombrel::templates {

enum class TokenKind : std::uint8_t {
  text,
  expression_open,   // {{
  expression_close,  // }}
  statement_open,    // {%
  statement_close,   // %}
  name,
  string,   // value: the text between the quotes, escapes as written
  integer,  // value: the digits
  number,   // value: the digits with a fraction or exponent
  dot,
  comma,
  colon,
  pipe,
  assign,  // =
  equal,   // ==
  not_equal,
  less,
  less_equal,
  greater,
  greater_equal,
  slash,
  minus,
  left_paren,
  right_paren,
  left_bracket,
  right_bracket,
  left_brace,
  right_brace,
  end,
};

/// A token's value is a view of the source, so the tokens of a large
/// template cost no copy of its text; they live no longer than the source.
struct Token {
  TokenKind kind;
  std::string_view value;  // text, name or literal; empty for operators
  Position position;
};

/// Lexes `source` as it is asked for tokens, so that no more than one tag's
/// tokens are kept at a time. It fails by throwing TemplateError (syntax,
/// with its position but no template name) on an unclosed tag or string, an
/// unknown escape or a character that has no meaning in a tag.
class Lexer {
 public:
  explicit Lexer(std::string_view source) : source_(source) {}

  /// The next token; at the end of the source, an `end` token, again on
  /// every later call.
  Token next();

 private:
  void step();
  Position here() const noexcept;
  [[noreturn]] void fail(std::string detail, Position at) const;
  void advance(std::size_t count) noexcept;
  bool starts_with(std::string_view text) const noexcept;
  std::size_t find_tag_start(std::size_t from) const noexcept;
  void emit_text(std::size_t stop);
  void trim_previous_text();
  void comment();
  void tag(bool expression);
  void token();
  void number(Position at);
  void string(Position at, char quote);

  std::string_view source_;
  std::size_t offset_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t column_ = 1;
  bool trim_next_text_ = false;
  std::vector<Token> pending_;  // the tokens of the last step
  std::size_t head_ = 0;        // the first of them not handed out yet
};

/// Every token of `source`, ending with one `end` token; throws as the lexer does.
std::vector<Token> lex(std::string_view source);

/// The text a string token stands for, its escapes decoded.
std::string string_text(const Token& token);

/// How a token reads in messages: "'%}'", "name 'endif'", "end of template".
std::string describe(const Token& token);

}  // namespace ombrel::templates
