/*
 * Turns request text and JSON values into the values typed parameters ask for, and binds each
 * parameter spec from a BindSource. bind_args looks each spec up in the path parameters first. For
 * POST, PUT and PATCH it then looks in the body's JSON object, parsed once when first needed; for
 * other methods it looks in the query. Text goes through coerce_param, and other JSON values go
 * through convert_found. RequestSource adapts a core Request to BindSource, and put keeps one
 * entry per parameter name.
 */
#include "core/http/coerce.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "core/base/ascii.hpp"
#include "core/base/unicode_case.hpp"
#include "core/base/utf8.hpp"

namespace ombrel {

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// An optional single sign, then ASCII digits only, within the signed 64-bit range.
std::optional<std::int64_t> parse_int(std::string_view text) {
  std::string_view digits = text;
  // Only one sign is stripped, so "+-5" and "--5" fail the digit check, and a lone sign with no
  // digits is refused.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
  }
  // from_chars takes a "-" but not a "+".
  const std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// Decimal floating-point syntax, inf/infinity/nan in any case; only finite
// results count.
std::optional<double> parse_float(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    // "+-1" is refused here because stripping the "+" would leave a "-" that from_chars accepts.
    if (!body.empty() && body.front() == '-') return std::nullopt;
  }
  if (body.empty()) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // Trailing bytes, as in "1.5x" or "1.5 ", make the whole text not a number.
  if (end != body.data() + body.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    // Overflow is not finite; underflow reads as the nearest value, as
    // every float parser does.
    const std::string copy(body);
    // strtod needs a terminated string, hence the copy. It gives infinity for "1e400", which the
    // finiteness check below refuses, and a value near zero for "1e-400", which is kept.
    value = std::strtod(copy.c_str(), nullptr);
  } else if (error != std::errc{}) {
    return std::nullopt;
  }
  // "inf" and "nan" parse but are refused here, so under Auto they stay text.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

bool parse_bool(std::string_view text) {
  // No true word has more than four letters, so longer text is false without lower-casing it.
  if (text.size() > 4) return false;
  const std::string lower = to_lower_ascii(text);
  return lower == "1" || lower == "on" || lower == "yes" || lower == "true";
}

bool has_body(std::string_view method) {
  return equals_ignoring_ascii_case(method, "POST") || equals_ignoring_ascii_case(method, "PUT") ||
         equals_ignoring_ascii_case(method, "PATCH");
}

// The body's JSON object, or null when the body is empty, not JSON or not an object.
Json body_object(std::string_view raw) {
  // Invalid UTF-8 is replaced rather than refused, and Unicode whitespace is trimmed, so an
  // all-blank body counts as no body.
  const std::string text = utf8_lossy(raw);
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.empty()) return Json();
  // With exceptions off, malformed JSON yields a value that is not an object and so is treated as
  // no body object.
  Json parsed = Json::parse(trimmed, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return Json();
  return parsed;
}

HttpError bad_value(const char* message) { return HttpError{Json{{"detail", message}}, {}, 400}; }

// A value found in the JSON body, converted by the kind; a JSON bool for an
// Int or Float is the only refusal.
std::variant<Json, HttpError> convert_found(const Json& found, ParamKind kind) {
  switch (kind) {
    case ParamKind::Int:
      if (found.is_boolean()) return bad_value("expected int, got bool");
      if (found.is_number_integer()) return found;
      // Other values are written as JSON text and coerced; 2.5 fails the integer parse, so the
      // result is the string "2.5".
      return coerce_param(write_json(found), ParamKind::Int);
    case ParamKind::Float:
      if (found.is_boolean()) return bad_value("expected float, got bool");
      if (found.is_number_float()) return found;
      if (found.is_number_unsigned()) return Json(static_cast<double>(found.get<std::uint64_t>()));
      // Integers become doubles, so magnitudes above 2^53 may round.
      if (found.is_number_integer()) return Json(static_cast<double>(found.get<std::int64_t>()));
      return coerce_param(write_json(found), ParamKind::Float);
    case ParamKind::Bool:
      if (found.is_boolean()) return found;
      if (found.is_null()) return Json(false);
      // A value is judged by its JSON text: 1 is true, while 0, 2 and [] are false.
      return Json(parse_bool(write_json(found)));
    case ParamKind::Str:
    case ParamKind::Auto:
      break;
  }
  // Str and Auto keep JSON values as text: null becomes "", 5 becomes "5", and an object becomes
  // its serialized JSON.
  if (found.is_null()) return Json(std::string());
  return Json(write_json(found));
}

// A value found as text (path or query) converted by the kind.
Json convert_text(std::string_view text, ParamKind kind) {
  // Path and query text under Auto is read as Str, so "42" stays the string "42".
  return coerce_param(text, kind == ParamKind::Auto ? ParamKind::Str : kind);
}

// A later spec with an already-bound name replaces that entry in place: it keeps the first
// position but takes the later spec's index. A spec left unbound never removes an earlier entry.
void put(BoundArgs& bound, std::span<const ParamSpec> specs, std::size_t index, Json value) {
  for (BoundArg& arg : bound) {
    if (specs[arg.spec].name == specs[index].name) {
      arg = BoundArg{index, std::move(value)};
      return;
    }
  }
  bound.push_back(BoundArg{index, std::move(value)});
}

class RequestSource final : public BindSource {
 public:
  explicit RequestSource(const Request& request) : request_(request) {}
  std::string_view method() const override { return request_.method; }
  std::string_view body() const override { return request_.body; }
  std::optional<std::string_view> path_param(std::size_t, std::string_view name) const override {
    return find(request_.params, name);
  }
  std::optional<std::string_view> query_param(std::size_t, std::string_view name) const override {
    return find(request_.query, name);
  }

 private:
  static std::optional<std::string_view> find(const TextMap& map, std::string_view name) {
    auto it = map.find(std::string(name));
    if (it == map.end()) return std::nullopt;
    return std::string_view(it->second);
  }
  const Request& request_;
};

}  // namespace

ParamKind param_kind_from_name(std::string_view name) {
  const std::string lower = to_lower_ascii(trim_unicode_white_space(name));
  if (lower.empty() || lower == "auto") return ParamKind::Auto;
  if (lower == "int" || lower == "i64" || lower == "integer") return ParamKind::Int;
  if (lower == "float" || lower == "f64" || lower == "number" || lower == "double") return ParamKind::Float;
  if (lower == "bool" || lower == "boolean") return ParamKind::Bool;
  return ParamKind::Str;
}

Json coerce_param(std::string_view raw, ParamKind kind) {
  switch (kind) {
    case ParamKind::Str:
      break;
    case ParamKind::Int:
      if (auto value = parse_int(raw)) return Json(*value);
      break;
    case ParamKind::Float:
      if (auto value = parse_float(raw)) return Json(*value);
      break;
    case ParamKind::Bool:
      return Json(parse_bool(raw));
    case ParamKind::Auto:
      // Under Auto, empty text stays an empty string instead of being tried as a number.
      if (raw.empty()) break;
      // Integers are tried before floats, so "1" gives 1 and "1.0" gives 1.0; only "true" and
      // "false" (any case) become booleans, so "yes" stays text.
      if (auto value = parse_int(raw)) return Json(*value);
      if (auto value = parse_float(raw)) return Json(*value);
      if (equals_ignoring_ascii_case(raw, "false")) return Json(false);
      if (equals_ignoring_ascii_case(raw, "true")) return Json(true);
      break;
  }
  return Json(std::string(raw));
}

std::variant<BoundArgs, HttpError> bind_args(std::span<const ParamSpec> specs, const BindSource& source) {
  const bool with_body = has_body(source.method());
  Json body;  // null: no body object
  bool body_read = false;
  BoundArgs bound;
  bound.reserve(specs.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const ParamSpec& spec = specs[i];
    // A path parameter wins outright; for body methods, the query is never consulted.
    if (auto text = source.path_param(i, spec.name)) {
      put(bound, specs, i, convert_text(*text, spec.kind));
      continue;
    }
    if (with_body) {
      // The body is parsed only when some spec is missing from the path, and then only once.
      if (!body_read) {
        body = body_object(source.body());
        body_read = true;
      }
      const Json* found = nullptr;
      if (body.is_object()) {
        auto it = body.find(spec.name);
        if (it != body.end()) found = &*it;
      }
      if (found == nullptr) {
        if (!spec.has_default) put(bound, specs, i, Json());
      } else if (found->is_null() && spec.optional) {
        put(bound, specs, i, Json());
      } else if (found->is_string()) {
        // A JSON string is coerced like path text, so "7" in the body binds as the integer 7 for
        // Int.
        put(bound, specs, i, convert_text(found->get_ref<const std::string&>(), spec.kind));
      } else {
        auto converted = convert_found(*found, spec.kind);
        // The first bool given for an Int or Float parameter stops binding; values bound so far
        // are dropped.
        if (auto* error = std::get_if<HttpError>(&converted)) return std::move(*error);
        put(bound, specs, i, std::move(std::get<Json>(converted)));
      }
      continue;
    }
    if (auto text = source.query_param(i, spec.name)) {
      put(bound, specs, i, convert_text(*text, spec.kind));
    } else if (!spec.has_default) {
      put(bound, specs, i, Json());
    }
  }
  return bound;
}

std::variant<BoundArgs, HttpError> bind_args(std::span<const ParamSpec> specs, const Request& request) {
  return bind_args(specs, RequestSource(request));
}

}  // namespace ombrel
