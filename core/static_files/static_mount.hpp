#pragma once
// A directory served under a path prefix, answered natively: no Python, no
// interpreter lock. Mounted as prefix routes for GET and HEAD.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/http/router.hpp"
#include "core/static_files/file_answer.hpp"
#include "core/static_files/resolve.hpp"

namespace ombrel {

struct StaticMountOptions {
  /// The prefix's path pieces (from `split_path`): what the request path
  /// has before the file's own segments.
  std::size_t prefix_segments = 0;
  /// Served for a directory; none: a directory answers 404.
  std::optional<std::string> index = "index.html";
  /// "Cache-Control: public, max-age=N" on every file answer when set.
  std::optional<std::uint64_t> max_age;
  /// Sends "name.br" or "name.gz" instead of "name" to clients that accept
  /// that coding, when it exists.
  bool precompressed = true;
  /// How paths are resolved beneath the directory (tests force the walk).
  Beneath beneath = Beneath::kernel;
  /// Bodies up to this size are read at once rather than streamed.
  std::uint64_t whole_below = 64 * 1024;
};

class StaticMount final : public Handler {
 public:
  /// `root`: the directory, opened by `open_root_directory`.
  StaticMount(FileHandle root, StaticMountOptions options, FileReport report);

  PendingResponse call(Request request) const override;

 private:
  Response answer(const Request& request) const;

  FileHandle root_;
  StaticMountOptions options_;
  std::optional<std::string> cache_control_;
  FileReport report_;
};

}  // namespace ombrel
