#pragma once
// `App.static`: a directory served natively under a path prefix.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "bindings/toolkit/args.hpp"
#include "core/http/router.hpp"

namespace ombrel::py {

/// The index argument: a str, None (no index), "index.html" when left out.
struct IndexName : Opt<Str> {
  static type missing() noexcept { return std::string_view("index.html"); }
};

/// The handler serving `directory` (str or os.PathLike) under `prefix`.
/// Raises ValueError for a prefix that is not a plain path ("/assets") or a
/// directory that cannot be opened, TypeError for a directory of another type.
std::shared_ptr<const Handler> static_mount_handler(std::string_view prefix, PyObject* directory,
                                                    std::optional<std::string_view> index,
                                                    std::optional<std::uint64_t> max_age, bool precompressed);

}  // namespace ombrel::py
