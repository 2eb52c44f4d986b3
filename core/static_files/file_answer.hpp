#pragma once
// The answer that sends a file: its validators and type in the head, the
// conditional and range decisions applied, the bytes read in pieces by
// pread (never the whole file in memory) or, for a small file, at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/response.hpp"
#include "core/static_files/preconditions.hpp"
#include "core/static_files/resolve.hpp"

namespace ombrel {

/// One representation of a file: the open file and what its head says.
struct FileRepresentation {
  std::shared_ptr<const FileHandle> file;
  std::uint64_t size = 0;
  Validators validators;
  /// The Content-Type value (of the file itself for a precompressed sibling).
  std::string media_type;
  /// "br" or "gzip" for a precompressed sibling; empty for the file itself,
  /// whose bytes alone can be addressed by Range.
  std::string content_encoding;
  /// Another representation may be chosen by Accept-Encoding.
  bool varies_on_encoding = false;
  /// A Cache-Control value, when one is to be sent.
  std::optional<std::string> cache_control;
  /// Further headers (a handler's own), first in the head; a Content-Type
  /// among them replaces `media_type`.
  HeaderList extra;
  /// How log lines name the file.
  std::string name;
};

/// Tells the server's log about a file that could not be read.
using FileReport = std::function<void(std::string_view line)>;

/// Whether the preconditions of the request were applied yet.
enum class Decided {
  /// They were: this is the final answer.
  yes,
  /// Not yet (a handler made the answer without the request): see `refit_file_answer`.
  later,
};

/// The answer for a GET or HEAD of the representation under `asked`: 200,
/// 206, 304 or 416. Bodies of at most `whole_below` bytes are read at once
/// (a read that fails answers 500 and reports why); larger ones, and all of
/// them when `whole_below` is 0 (HEAD), stream from the file.
Response answer_file(FileRepresentation representation, const Preconditions& asked, std::uint64_t whole_below,
                     const FileReport& report, Decided decided = Decided::yes);

/// Applies the request's preconditions to an answer `answer_file` made with
/// `Decided::later`; whether it was one.
bool refit_file_answer(Response& response, const Preconditions& asked);

/// The body stream of a file's bytes [first, first + length), read in pieces.
std::shared_ptr<BodyStream> file_body(std::shared_ptr<const FileHandle> file, std::uint64_t first, std::uint64_t length,
                                      std::string name);

}  // namespace ombrel
