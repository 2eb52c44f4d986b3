#pragma once
// First stage: template text to tokens.
//
// Outside tags the text is one token per run. "{{" ... "}}" (expressions),
// "{%" ... "%}" (statements) and "{#" ... "#}" (comments, dropped) switch to
// tag mode, where names, literals and operators are tokens. A "-" just
// inside a delimiter ("{%-", "-}}") trims the white space of the text on
// that side.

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

/// The tokens of `source`, ending with one `end` token. Throws TemplateError
/// (syntax, with its position but no template name) on an unclosed tag or
/// string, an unknown escape or a character that has no meaning in a tag.
std::vector<Token> lex(std::string_view source);

/// The text a string token stands for, its escapes decoded.
std::string string_text(const Token& token);

/// How a token reads in messages: "'%}'", "name 'endif'", "end of template".
std::string describe(const Token& token);

}  // namespace ombrel::templates
