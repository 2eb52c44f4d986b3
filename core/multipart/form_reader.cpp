/*
 * Chooses a body reader from the Content-Type and routes body bytes to it, collecting the result
 * into one FormData. For multipart, the reader passes itself to MultipartParser::feed as the event
 * sink, so part_begin, part_data and part_end run inside feed and fill data_ as parts arrive. For
 * urlencoded, the separate reader keeps the fields until finish() moves them in. remember() makes
 * the first error sticky and drops everything read so far.
 */
#include "core/multipart/form_reader.hpp"

#include "core/base/ascii.hpp"
#include "core/base/utf8.hpp"
#include "core/multipart/header_params.hpp"

namespace ombrel {

namespace {

FormError too_many(const char* what, std::size_t limit) {
  return FormError{413, "form has more than " + std::to_string(limit) + " " + what};
}

}  // namespace

std::variant<std::unique_ptr<FormReader>, FormError> FormReader::open(std::string_view content_type,
                                                                      FormLimits limits) {
  const std::optional<HeaderParams> params = parse_header_params(content_type);
  // When the parameters cannot be parsed, the type falls back to the text before the first
  // semicolon. So application/x-www-form-urlencoded; charset still opens as urlencoded, while a
  // multipart type then fails in multipart_boundary with a 400.
  const std::string type = params ? params->value : to_lower_ascii(content_type.substr(0, content_type.find(';')));
  if (type == "multipart/form-data") {
    auto boundary = multipart_boundary(content_type);
    if (auto* error = std::get_if<FormError>(&boundary)) return std::move(*error);
    // The constructors are private, so the reader is made with new here instead of
    // std::make_unique.
    return std::unique_ptr<FormReader>(new FormReader(std::get<std::string>(boundary), std::move(limits)));
  }
  if (type == "application/x-www-form-urlencoded") {
    return std::unique_ptr<FormReader>(new FormReader(std::move(limits)));
  }
  return FormError{415, "expected a form body (multipart/form-data or application/x-www-form-urlencoded)"};
}

FormReader::FormReader(std::string_view boundary, FormLimits limits)
    : limits_(std::move(limits)), multipart_(std::in_place, boundary) {}

FormReader::FormReader(FormLimits limits)
    : limits_(std::move(limits)), urlencoded_(std::in_place, limits_.max_fields, limits_.spool_bytes) {}

std::optional<FormError> FormReader::remember(std::optional<FormError> error) {
  // Only the first error is stored; a later one is ignored and the stored one is returned.
  if (error && !error_) {
    error_ = std::move(error);
    // Nothing read is handed out after a failure; spill files go now.
    data_ = FormData{};
    field_value_.clear();
  }
  return error_;
}

std::optional<FormError> FormReader::feed(std::string_view bytes) {
  if (error_) return error_;
  if (multipart_) return remember(multipart_->feed(bytes, *this));
  return remember(urlencoded_->feed(bytes));
}

std::optional<FormError> FormReader::finish() {
  if (error_) return error_;
  if (multipart_) return remember(multipart_->finish());
  if (auto error = urlencoded_->finish()) return remember(std::move(error));
  // Multipart fields are added during feed(), but urlencoded fields are moved in only after a
  // successful finish.
  data_.fields = urlencoded_->take();
  return std::nullopt;
}

std::optional<FormError> FormReader::part_begin(PartHead&& head) {
  in_file_ = head.filename.has_value();
  if (in_file_) {
    // The limit is checked before adding, so with max_files 1000 the 1001st file part is the 413.
    if (data_.files.size() == limits_.max_files) return too_many("files", limits_.max_files);
    UploadedFile& file = data_.files.emplace_back();
    file.field = std::move(head.name);
    file.filename = std::move(*head.filename);
    file.content_type = std::move(head.content_type);
    file.headers = std::move(head.headers);
    return std::nullopt;
  }
  // Fields are counted only once part_end adds them, so the field being opened is not yet in
  // data_.fields.
  if (data_.fields.size() == limits_.max_fields) return too_many("fields", limits_.max_fields);
  field_name_ = std::move(head.name);
  field_value_.clear();
  return std::nullopt;
}

std::optional<FormError> FormReader::part_data(std::string_view bytes) {
  if (!in_file_) {
    if (field_value_.size() + bytes.size() > limits_.spool_bytes) {
      return FormError{413, "form field is larger than " + std::to_string(limits_.spool_bytes) + " bytes"};
    }
    field_value_.append(bytes);
    return std::nullopt;
  }
  UploadedFile& file = data_.files.back();
  file.size += bytes.size();
  // A file stays in memory while the total fits within spool_bytes exactly; the first chunk past
  // it moves everything to disk. With 1 MiB, 900 KiB buffered plus a 200 KiB chunk writes the 900
  // KiB and then the 200 KiB to the spill file.
  if (!file.spill && file.memory.size() + bytes.size() <= limits_.spool_bytes) {
    file.memory.append(bytes);
    return std::nullopt;
  }
  const FormError cannot_store{500, "the upload could not be stored"};
  if (!file.spill) {
    auto created = SpillFile::create(limits_.upload_dir);
    // The string alternative describes the creation failure; the client sees only the generic 500.
    if (std::holds_alternative<std::string>(created)) return cannot_store;
    file.spill = std::get<std::shared_ptr<SpillFile>>(std::move(created));
    if (!file.spill->append(file.memory)) return cannot_store;
    // Swapping with an empty string releases the buffer's capacity, which clear() would keep.
    std::string().swap(file.memory);
  }
  if (!file.spill->append(bytes)) return cannot_store;
  return std::nullopt;
}

std::optional<FormError> FormReader::part_end() {
  // Only the value is decoded here; the name already arrives decoded from the part head.
  if (!in_file_) data_.fields.emplace_back(std::move(field_name_), utf8_lossy(std::move(field_value_)));
  // Assigned afresh because a moved-from string has an unspecified state, and its capacity should
  // not carry over into the next part.
  field_value_ = std::string();
  return std::nullopt;
}

}  // namespace ombrel
