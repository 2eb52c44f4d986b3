#pragma once
// Typed routes' dataclass and TypedDict bodies, read and written here rather
// than by json + Python converters. The companion module describes each
// model once, at registration, as a plan of nested tuples (see
// ombrel_framework.validation.native_plan); per request these functions walk
// it. Whatever is not the plain case (a value of another JSON type, a number
// Python would read differently) goes to that node's Python converter or
// back to the Python path whole, so the answers are those of the Python path.

#include "bindings/toolkit/pyref.hpp"

namespace ombrel::py {

/// `_decode_model(plan, raw, loc)`: the body `raw` validated against `plan`:
/// (value, errors), errors a list of {"loc", "msg", "type"} (the value is
/// None when there are any), or None when the Python path must decide (the
/// text is not JSON as read here, or holds a number it reads differently).
extern PyMethodDef decode_model_def;

/// `_encode_json(value, field_names)`: compact JSON bytes as the Python
/// encoder writes them (ensure_ascii off, NaN refused with ValueError), for
/// None, bool, int, float, str, list, tuple, dict with str keys and
/// instances of the dataclasses in `field_names` (type → field names); None
/// for any other value inside, which the Python encoder then writes.
extern PyMethodDef encode_json_def;

}  // namespace ombrel::py
