#pragma once
// Request values bound to a class-based method's typed parameters: the text
// coercions, the parameter records and the binder that looks each parameter
// up in the path parameters, then the JSON body or the query.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/json.hpp"
#include "core/http/http_error.hpp"
#include "core/http/request.hpp"

namespace ombrel {

/// The kind of value a parameter wants.
enum class ParamKind : std::uint8_t {
  /// Text, as it was sent.
  Str = 0,
  /// A signed 64-bit integer.
  Int = 1,
  /// A 64-bit floating-point number.
  Float = 2,
  /// A boolean: "1", "on", "yes", "true" in any case are true.
  Bool = 3,
  /// Whatever the text looks like: an integer, a number, a boolean or text.
  /// The binder reads it as Str.
  Auto = 4,
};

struct ParamSpec {
  /// The lookup key in every source.
  std::string name;
  /// The parameter accepts None: a JSON null stays null.
  bool optional = false;
  /// The parameter may be left out: a missing value is not bound at all.
  bool has_default = false;
  ParamKind kind = ParamKind::Str;

  bool operator==(const ParamSpec&) const = default;
};

/// Whitespace stripped, ASCII lower-cased: "" and "auto" give Auto; "int",
/// "i64", "integer" Int; "float", "f64", "number", "double" Float; "bool",
/// "boolean" Bool; anything else Str.
ParamKind param_kind_from_name(std::string_view name);

/// The text as the kind wants it, or the text itself as a string when it does
/// not fit (Bool never fails: anything unknown is false). Never fails.
Json coerce_param(std::string_view raw, ParamKind kind);

/// One bound parameter: the index of its spec and its value.
struct BoundArg {
  std::size_t spec;
  Json value;
};

/// Bound parameters in the order their names first appeared among the specs;
/// a parameter with a default and no value is absent.
using BoundArgs = std::vector<BoundArg>;

/// Where the binder finds a request's values. The views stay valid for the
/// whole binding.
class BindSource {
 public:
  virtual ~BindSource() = default;
  virtual std::string_view method() const = 0;
  /// The raw body bytes.
  virtual std::string_view body() const = 0;
  /// The path parameter named like `specs[spec]`, if the request has one.
  virtual std::optional<std::string_view> path_param(std::size_t spec, std::string_view name) const = 0;
  /// The query parameter named like `specs[spec]`, if the request has one.
  virtual std::optional<std::string_view> query_param(std::size_t spec, std::string_view name) const = 0;
};

/// Fills every spec from the request: path parameters first, then the JSON
/// body object for POST, PUT and PATCH (any case), else the query. A missing
/// value is null, or absent when the parameter has a default. Fails only with 400
/// {"detail": "expected int, got bool"} or "expected float, got bool".
std::variant<BoundArgs, HttpError> bind_args(std::span<const ParamSpec> specs, const BindSource& source);

/// The same over a core request.
std::variant<BoundArgs, HttpError> bind_args(std::span<const ParamSpec> specs, const Request& request);

}  // namespace ombrel
