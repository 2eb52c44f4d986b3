/*
 * Picks a Content-Type from the last extension of a file name. It scans a fixed table of common
 * web types linearly, ignoring ASCII case, and falls back to application/octet-stream. The views
 * it returns point into static storage, so callers may keep them.
 */
#include "core/static_files/media_types.hpp"

#include <array>
#include <utility>

#include "core/base/ascii.hpp"

namespace ombrel {

namespace {

// The common types of web content; anything else goes out as bytes.
constexpr std::array<std::pair<std::string_view, std::string_view>, 44> kTypes{{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"txt", "text/plain; charset=utf-8"},
    {"md", "text/markdown; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"xml", "application/xml"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/vnd.microsoft.icon"},
    {"bmp", "image/bmp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"tar", "application/x-tar"},
    {"br", "application/octet-stream"},
    {"zst", "application/zstd"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"wav", "audio/wav"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"ogv", "video/ogg"},
    {"m4a", "audio/mp4"},
    {"flac", "audio/flac"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"ics", "text/calendar; charset=utf-8"},
    {"xhtml", "application/xhtml+xml"},
}};

}  // namespace

// Only the last path segment counts, so a dot in a directory name such as "v1.2/readme" is not
// taken for an extension.
std::string_view media_type_for(std::string_view file_name) noexcept {
  const std::size_t slash = file_name.rfind('/');
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  const std::size_t dot = file_name.rfind('.');
  // A name with no dot, or one ending in a dot ("file."), has no extension. A leading dot does
  // count, so ".css" is text/css. With several dots the last one wins, so "site.tar.gz" is
  // application/gzip.
  if (dot != std::string_view::npos && dot + 1 < file_name.size()) {
    const std::string_view extension = file_name.substr(dot + 1);
    for (const auto& [known, type] : kTypes) {
      // The comparison ignores ASCII case, so "INDEX.HTML" matches "html".
      if (equals_ignoring_ascii_case(known, extension)) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace ombrel
