#pragma once
// The monitor page's rendering context, built from the cache snapshot (the
// JSON object with "driver", "entries", "events" and "tasks") and the
// monitor configuration's path. Any member missing from the snapshot gives
// an empty list, a count of 0 or a placeholder cell; building never fails.

#include <cstddef>
#include <string>

#include "core/base/json.hpp"

namespace ombrel::monitor {

/// The longest value text a table cell shows, in code points.
inline constexpr std::size_t kMaxValueChars = 160;

/// The context object: titles, badges, counts, table headers and rows of
/// strings, "path" and "json_path".
Json build_panel_context(const Json& cache_snapshot);

/// The compact JSON text of `value`, cut to its first 157 code points and
/// "..." when it has more than 160.
std::string display_cache_value(const Json& value);

}  // namespace ombrel::monitor
