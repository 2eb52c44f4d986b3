#pragma once
// The content type of a served file, from its name's extension.

#include <string_view>

namespace ombrel {

/// The media type for a file name's extension (ASCII case ignored), with
/// "; charset=utf-8" for text types; "application/octet-stream" for an
/// extension the table does not know.
std::string_view media_type_for(std::string_view file_name) noexcept;

}  // namespace ombrel
