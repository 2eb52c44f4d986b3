#pragma once
// Reads a form body as it arrives, for a route that takes forms or uploads.
//
//   auto opened = FormReader::open(content_type, limits);   // or a FormError (415, 400)
//   reader->feed(bytes) ... reader->finish();                // any split; the first error sticks
//   FormData form = reader->take();
//
// multipart/form-data: a part whose Content-Disposition has a "filename"
// parameter (even empty) is a file, any other part a field. A file's bytes
// stay in memory up to `spool_bytes`; past that, everything goes to a
// SpillFile, written as it arrives. A field larger than `spool_bytes` is
// refused (413): fields are kept in memory. Field names and values, and
// filenames, are UTF-8 with invalid sequences replaced.
// application/x-www-form-urlencoded: fields only, decoded as Python's
// parse_qsl (see urlencoded_reader.hpp); a pair larger than `spool_bytes`
// is refused (413).
//
// Memory: at most `spool_bytes` per file or field, one part head (16 KiB)
// and a delimiter's length, whatever the body size. Spill files belong to
// the FormData (shared): destroying the reader or the FormData before the
// files are handed on removes them from disk.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/multipart/form_error.hpp"
#include "core/multipart/multipart_parser.hpp"
#include "core/multipart/spill_file.hpp"
#include "core/multipart/urlencoded_reader.hpp"

namespace ombrel {

struct FormLimits {
  /// Parts with a filename; one more is a 413.
  std::size_t max_files = 1000;
  /// Fields (parts without a filename, or urlencoded pairs); one more is a 413.
  std::size_t max_fields = 1000;
  /// A file larger than this goes to disk; a field larger than this is a 413.
  std::size_t spool_bytes = 1 << 20;
  /// Where spill files are made; empty means $TMPDIR, else /tmp.
  std::string upload_dir;
};

struct UploadedFile {
  /// The part's name.
  std::string field;
  /// As sent; may be empty, hold "/", "..", NUL: data, never a path.
  std::string filename;
  /// The part's Content-Type, "text/plain" when it has none.
  std::string content_type;
  /// Every header of the part, names lower-cased, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint64_t size = 0;
  /// The bytes while the file is in memory; empty once spilled.
  std::string memory;
  /// Set once the file went to disk; it holds all `size` bytes.
  std::shared_ptr<SpillFile> spill;
};

struct FormData {
  /// Every field in body order; a repeated name appears once per value.
  std::vector<std::pair<std::string, std::string>> fields;
  /// Every file in body order.
  std::vector<UploadedFile> files;
};

class FormReader final : private MultipartEvents {
 public:
  /// From the request's Content-Type value: multipart/form-data (with a
  /// valid boundary, else 400) or application/x-www-form-urlencoded, type
  /// compared without case, parameters allowed. Anything else, or an empty
  /// value, is a 415.
  static std::variant<std::unique_ptr<FormReader>, FormError> open(std::string_view content_type, FormLimits limits);

  /// The next bytes of the body, any split. After an error every call
  /// returns that error and reads nothing.
  std::optional<FormError> feed(std::string_view bytes);
  /// The body ended: a multipart body without its closing boundary is a 400.
  std::optional<FormError> finish();
  /// What was read; call after finish() succeeded.
  FormData take() { return std::move(data_); }

  FormReader(const FormReader&) = delete;
  FormReader& operator=(const FormReader&) = delete;
  ~FormReader() override = default;

 private:
  FormReader(std::string_view boundary, FormLimits limits);
  explicit FormReader(FormLimits limits);

  std::optional<FormError> part_begin(PartHead&& head) override;
  std::optional<FormError> part_data(std::string_view bytes) override;
  std::optional<FormError> part_end() override;
  std::optional<FormError> remember(std::optional<FormError> error);

  FormLimits limits_;
  std::optional<MultipartParser> multipart_;
  std::optional<UrlencodedReader> urlencoded_;
  FormData data_;
  // The part being read: a field's name and raw bytes, or the file at the
  // back of data_.files.
  bool in_file_ = false;
  std::string field_name_;
  std::string field_value_;
  std::optional<FormError> error_;
};

}  // namespace ombrel
