/*
 * Splits template source into tokens: plain text between tags, and inside "{{ }}" and "{% %}" the
 * names, numbers, string literals and operators, with "{# #}" comments dropped. step scans to the
 * next tag opener and queues the text before it together with the tag's tokens; next hands them
 * out, refilling the queue as needed. Token values are views into the source, which must outlive
 * them. A "-" just inside an opener trims the text before; one just before a closer trims the text
 * after, through a flag read by the next emit_text.
 */
#include "core/templates/lexer.hpp"

#include <cstddef>

namespace ombrel::templates {

namespace {

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
// ASCII only: a non-ASCII byte never starts or continues a name and, inside a tag, ends up in the
// unexpected-byte error.
bool is_name_start(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) noexcept { return is_name_start(c) || is_digit(c); }

// The character that "\\" followed by `c` stands for; 0 for an unknown escape.
char escaped(char c) noexcept {
  switch (c) {
    case 'n':
      return '\n';
    case 't':
      return '\t';
    case 'r':
      return '\r';
    case '\\':
    case '"':
    case '\'':
      return c;
    default:
      return 0;
  }
}

// A fixed spelling and the token kind it yields, matched as a prefix in table order.
struct Operator {
  std::string_view spelling;
  TokenKind kind;
};

// Longest spellings first, so "==" wins over "=".
constexpr Operator kOperators[] = {
    {"==", TokenKind::equal},         {"!=", TokenKind::not_equal},    {"<=", TokenKind::less_equal},
    {">=", TokenKind::greater_equal}, {"<", TokenKind::less},          {">", TokenKind::greater},
    {"=", TokenKind::assign},         {".", TokenKind::dot},           {",", TokenKind::comma},
    {":", TokenKind::colon},          {"|", TokenKind::pipe},          {"/", TokenKind::slash},
    {"-", TokenKind::minus},          {"(", TokenKind::left_paren},    {")", TokenKind::right_paren},
    {"[", TokenKind::left_bracket},   {"]", TokenKind::right_bracket}, {"{", TokenKind::left_brace},
    {"}", TokenKind::right_brace},
};

// Reverse lookup for describe: the four tag delimiters are not in the operator table, so they are
// answered first.
std::string_view spelling(TokenKind kind) noexcept {
  switch (kind) {
    case TokenKind::expression_open:
      return "{{";
    case TokenKind::expression_close:
      return "}}";
    case TokenKind::statement_open:
      return "{%";
    case TokenKind::statement_close:
      return "%}";
    default:
      break;
  }
  for (const Operator& op : kOperators) {
    if (op.kind == kind) return op.spelling;
  }
  return {};
}

}  // namespace

// A step can queue nothing, for instance a comment with no text before it, so steps repeat until
// the queue holds a token; once the source is used up, each step queues one end token.
Token Lexer::next() {
  while (head_ == pending_.size()) {
    pending_.clear();
    head_ = 0;
    step();
  }
  return pending_[head_++];
}

void Lexer::step() {
  if (offset_ >= source_.size()) {
    pending_.push_back(Token{TokenKind::end, {}, here()});
    return;
  }
  // The text and the tag after it come out together: a "-" opening the tag
  // trims the text, which is still here to trim.
  const std::size_t brace = find_tag_start(offset_);
  if (brace > offset_) emit_text(brace);
  // No opener left: only text was queued, and the next step yields the end token.
  if (brace >= source_.size()) return;
  // find_tag_start guarantees a second byte here, one of '{', '%' or '#'.
  const char second = source_[brace + 1];
  if (second == '#') {
    comment();
  } else {
    tag(second == '{');
  }
}

Position Lexer::here() const noexcept { return Position{line_, column_}; }

void Lexer::fail(std::string detail, Position at) const {
  throw TemplateError(TemplateError::Kind::syntax, std::move(detail), {}, at);
}

void Lexer::advance(std::size_t count) noexcept {
  const std::size_t stop = offset_ + count;
  // Columns count UTF-8 code points: continuation bytes (top bits 10) leave the column alone, so a
  // two-byte character advances it by one; a newline resets it to 1.
  for (; offset_ < stop; ++offset_) {
    const auto c = static_cast<unsigned char>(source_[offset_]);
    if (c == '\n') {
      ++line_;
      column_ = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column_;
    }
  }
}

bool Lexer::starts_with(std::string_view text) const noexcept { return source_.substr(offset_).starts_with(text); }

// The offset of the next "{{", "{%" or "{#", or the end of the source.
std::size_t Lexer::find_tag_start(std::size_t from) const noexcept {
  // A lone "{", or one as the source's last byte, stays part of the text.
  for (std::size_t at = source_.find('{', from); at != std::string_view::npos; at = source_.find('{', at + 1)) {
    if (at + 1 < source_.size()) {
      const char next = source_[at + 1];
      if (next == '{' || next == '%' || next == '#') return at;
    }
  }
  return source_.size();
}

void Lexer::emit_text(std::size_t stop) {
  // The position is taken before trimming, so a trimmed text token reports where its untrimmed
  // text began.
  const Position at = here();
  std::string_view text = source_.substr(offset_, stop - offset_);
  advance(stop - offset_);
  if (trim_next_text_) {
    std::size_t first = 0;
    while (first < text.size() && is_space(text[first])) ++first;
    text.remove_prefix(first);
    trim_next_text_ = false;
  }
  if (!text.empty()) pending_.push_back(Token{TokenKind::text, text, at});
}

// "{%-" and friends: the text before loses its trailing white space.
void Lexer::trim_previous_text() {
  // Works only on text queued in the same step, which step ensures by queuing text and tag
  // together. Example: "a  {%- x %}" leaves text "a", and "   {%-" drops the text token entirely.
  if (pending_.empty() || pending_.back().kind != TokenKind::text) return;
  std::string_view& text = pending_.back().value;
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.empty()) pending_.pop_back();
}

void Lexer::comment() {
  const Position open = here();
  advance(2);
  if (starts_with("-")) trim_previous_text();
  const std::size_t close = source_.find("#}", offset_);
  if (close == std::string_view::npos) fail("unclosed comment (expected '#}')", open);
  // A "-" right before "#}" requests trimming of the text that follows.
  const bool trim_after = close > offset_ && source_[close - 1] == '-';
  advance(close + 2 - offset_);
  trim_next_text_ = trim_after;
}

void Lexer::tag(bool expression) {
  const Position open = here();
  advance(2);
  // The "-" is consumed here so it is not lexed as a minus.
  if (starts_with("-")) {
    trim_previous_text();
    advance(1);
  }
  pending_.push_back(Token{expression ? TokenKind::expression_open : TokenKind::statement_open, {}, open});
  const std::string_view closer = expression ? "}}" : "%}";
  for (;;) {
    while (offset_ < source_.size() && is_space(source_[offset_])) advance(1);
    if (offset_ >= source_.size()) {
      fail(std::string("unclosed '") + (expression ? "{{" : "{%") + "' (expected '" + std::string(closer) + "')", open);
    }
    // Another tag opening inside this one: this one was never closed (a
    // "}" typed for "}}"), so say so where it opened, not at what follows.
    if (source_[offset_] == '{' && offset_ + 1 < source_.size() &&
        (source_[offset_ + 1] == '{' || source_[offset_ + 1] == '%' || source_[offset_ + 1] == '#')) {
      fail(std::string("unclosed '") + (expression ? "{{" : "{%") + "' (expected '" + std::string(closer) + "')", open);
    }
    // A "-" trims only when the closer follows at once: in "{{ a - b }}" it is a minus token, in
    // "{{ a -}}" it trims the next text.
    const bool trim_after = source_[offset_] == '-' && source_.substr(offset_ + 1).starts_with(closer);
    if (trim_after || starts_with(closer)) {
      const Position at = here();
      advance(closer.size() + (trim_after ? 1 : 0));
      pending_.push_back(Token{expression ? TokenKind::expression_close : TokenKind::statement_close, {}, at});
      trim_next_text_ = trim_after;
      return;
    }
    // Each call consumes one token or throws, so the loop always moves forward.
    token();
  }
}

void Lexer::token() {
  const Position at = here();
  const char c = source_[offset_];
  if (is_name_start(c)) {
    std::size_t end = offset_ + 1;
    while (end < source_.size() && is_name_char(source_[end])) ++end;
    pending_.push_back(Token{TokenKind::name, source_.substr(offset_, end - offset_), at});
    advance(end - offset_);
  } else if (is_digit(c)) {
    number(at);
  } else if (c == '"' || c == '\'') {
    string(at, c);
  } else {
    for (const Operator& op : kOperators) {
      if (starts_with(op.spelling)) {
        pending_.push_back(Token{op.kind, {}, at});
        advance(op.spelling.size());
        return;
      }
    }
    const auto byte = static_cast<unsigned char>(c);
    // Control and non-ASCII bytes are reported by decimal value rather than printed.
    if (byte < 0x20 || byte >= 0x7F) fail("unexpected byte " + std::to_string(byte) + " in a tag", at);
    fail(std::string("unexpected character '") + c + "' in a tag", at);
  }
}

// A "." joins only when a digit follows, so "3.x" gives integer 3 then a dot; an "e" joins only
// with digits after its optional sign, so "2e" gives integer 2 then name e. A fraction or exponent
// makes the kind number: "1.5" and "2e3" are numbers, "12" an integer.
void Lexer::number(Position at) {
  std::size_t end = offset_;
  while (end < source_.size() && is_digit(source_[end])) ++end;
  bool fraction = false;
  if (end + 1 < source_.size() && source_[end] == '.' && is_digit(source_[end + 1])) {
    fraction = true;
    ++end;
    while (end < source_.size() && is_digit(source_[end])) ++end;
  }
  if (end < source_.size() && (source_[end] == 'e' || source_[end] == 'E')) {
    std::size_t exponent = end + 1;
    if (exponent < source_.size() && (source_[exponent] == '+' || source_[exponent] == '-')) ++exponent;
    if (exponent < source_.size() && is_digit(source_[exponent])) {
      fraction = true;
      end = exponent;
      while (end < source_.size() && is_digit(source_[end])) ++end;
    }
  }
  pending_.push_back(
      Token{fraction ? TokenKind::number : TokenKind::integer, source_.substr(offset_, end - offset_), at});
  advance(end - offset_);
}

// Finds the closing quote and checks the escapes; string_text decodes them.
void Lexer::string(Position at, char quote) {
  // A backslash skips the next byte after checking it is a known escape, so an escaped quote does
  // not end the literal; running out of source, even right after a backslash, fails at the opening
  // quote.
  std::size_t end = offset_ + 1;
  for (;; ++end) {
    if (end >= source_.size()) fail("unclosed string literal", at);
    const char c = source_[end];
    if (c == quote) break;
    if (c != '\\') continue;
    if (++end >= source_.size()) fail("unclosed string literal", at);
    if (!escaped(source_[end])) {
      fail(std::string("unknown escape '\\") + source_[end] + "' in a string literal", at);
    }
  }
  // The value stays raw: quotes excluded, escapes not yet decoded.
  const std::string_view raw = source_.substr(offset_ + 1, end - offset_ - 1);
  advance(end + 1 - offset_);
  pending_.push_back(Token{TokenKind::string, raw, at});
}

// Stops at the first end token, so the result ends with exactly one.
std::vector<Token> lex(std::string_view source) {
  Lexer lexer(source);
  std::vector<Token> tokens;
  do {
    tokens.push_back(lexer.next());
  } while (tokens.back().kind != TokenKind::end);
  return tokens;
}

std::string string_text(const Token& token) {
  std::string text;
  text.reserve(token.value.size());
  // The raw length is an upper bound, since each escape pair shrinks to one character: raw a\"b
  // (four characters) decodes to a"b.
  for (std::size_t i = 0; i < token.value.size(); ++i) {
    const char c = token.value[i];
    // The lexer let only known escapes through, each with its character.
    text += c == '\\' && i + 1 < token.value.size() ? escaped(token.value[++i]) : c;
  }
  return text;
}

// For error messages: names and numbers show their text, string literals do not, and delimiters
// and operators are quoted by spelling.
std::string describe(const Token& token) {
  switch (token.kind) {
    case TokenKind::text:
      return "text";
    case TokenKind::name:
      return "name '" + std::string(token.value) + "'";
    case TokenKind::string:
      return "string literal";
    case TokenKind::integer:
    case TokenKind::number:
      return "number " + std::string(token.value);
    case TokenKind::end:
      return "end of template";
    default:
      return "'" + std::string(spelling(token.kind)) + "'";
  }
}

}  // namespace ombrel::templates
