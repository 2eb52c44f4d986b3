#pragma once
// multipart/form-data framing, fed in any split: finds the boundary lines,
// reads each part's head and hands the part's data on as it arrives, holding
// back only the bytes that may begin the next boundary, so memory stays
// bounded by one part head whatever the body size.
//
// Line ends: the CRLF before a boundary is part of the delimiter and is
// required; after a boundary line (and its blank padding) and inside part
// heads a bare LF is also accepted, as some clients send it.
// The preamble before the first boundary and the epilogue after the closing
// one are ignored.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/multipart/form_error.hpp"
#include "core/multipart/part_head.hpp"

namespace ombrel {

/// What the parser tells as it goes. A returned error stops the parsing
/// and is the parser's result from then on.
class MultipartEvents {
 public:
  virtual ~MultipartEvents() = default;
  virtual std::optional<FormError> part_begin(PartHead&& head) = 0;
  /// A piece of the current part's content; never empty.
  virtual std::optional<FormError> part_data(std::string_view bytes) = 0;
  virtual std::optional<FormError> part_end() = 0;
};

/// The boundary of a multipart/form-data Content-Type value, or the 400 for
/// one that is missing or invalid (1 to 70 characters of those RFC 2046
/// allows, not ending in a blank).
std::variant<std::string, FormError> multipart_boundary(std::string_view content_type);

class MultipartParser {
 public:
  explicit MultipartParser(std::string_view boundary);

  std::optional<FormError> feed(std::string_view bytes, MultipartEvents& events);
  /// The body ended: a 400 unless the closing boundary was read.
  std::optional<FormError> finish();

 private:
  enum class State {
    preamble,        // looking for the first delimiter, discarding
    after_delimiter, // "--" closes, else blanks then a line end open a part
    head,            // reading header lines up to the blank one
    data,            // passing content on up to the next delimiter
    epilogue,        // after the closing boundary, discarding
    failed,
  };

  // Consumes what it can of `text` (the bytes not consumed before, then the
  // new ones); what is left goes to pending_.
  std::optional<FormError> run(std::string_view text, MultipartEvents& events);
  // Where, from `from` on, the end of `text` may begin a delimiter that the
  // next bytes complete; text.size() when nowhere.
  std::size_t possible_delimiter_start(std::string_view text, std::size_t from) const noexcept;
  std::optional<FormError> fail(FormError error);

  std::string delimiter_;  // "\r\n--" + boundary
  std::string pending_;    // bytes not consumed yet: a head, or a delimiter's beginning
  std::size_t head_scanned_ = 0;  // bytes of the current head already searched for its end
  State state_ = State::preamble;
  std::optional<FormError> error_;
};

}  // namespace ombrel
