// Form bodies over arbitrary bytes. Input: one control byte (low four bits:
// the chunk size less one; high four: the spool size in 8-byte steps), the
// Content-Type up to the first "\n", then the body. The body read whole and
// read in chunks, each in a block of exactly its size, gives the same
// fields, files and error; names, values and filenames are valid UTF-8; a
// file's size is the bytes it holds, on disk exactly when it outgrew the
// spool size; the limits hold.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/utf8.hpp"
#include "core/multipart/form_reader.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using ombrel::FormData;
using ombrel::FormError;
using ombrel::FormLimits;
using ombrel::FormReader;
using ombrel::is_valid_utf8;

std::string content_of(const ombrel::UploadedFile& file) {
  if (!file.spill) return file.memory;
  std::string out(file.spill->size(), '\0');
  FUZZ_CHECK(::pread(file.spill->fd(), out.data(), out.size(), 0) == static_cast<ssize_t>(out.size()));
  return out;
}

// Everything read, as one text to compare, after checking what must hold.
std::string outcome(std::string_view content_type, std::string_view body, const FormLimits& limits,
                    std::size_t chunk) {
  auto opened = FormReader::open(content_type, limits);
  if (auto* error = std::get_if<FormError>(&opened)) return "error " + std::to_string(error->status) + error->message;
  FormReader& reader = *std::get<std::unique_ptr<FormReader>>(opened);
  std::optional<FormError> error;
  for (std::size_t at = 0; at < body.size() && !error; at += chunk) {
    const ombrel::fuzz::ExactCopy piece(body.substr(at, chunk));
    error = reader.feed(piece.view());
  }
  if (!error) error = reader.finish();
  if (error) {
    FUZZ_CHECK(error->status == 400 || error->status == 413 || error->status == 415);
    FUZZ_CHECK(reader.feed("more") == error);
    return "error " + std::to_string(error->status) + error->message;
  }
  const FormData form = reader.take();
  FUZZ_CHECK(form.fields.size() <= limits.max_fields);
  FUZZ_CHECK(form.files.size() <= limits.max_files);
  std::string out;
  std::size_t content_bytes = 0;
  for (const auto& [name, value] : form.fields) {
    FUZZ_CHECK(is_valid_utf8(name) && is_valid_utf8(value));
    out += "field " + name + "=" + value + "\n";
  }
  for (const auto& file : form.files) {
    FUZZ_CHECK(is_valid_utf8(file.field) && is_valid_utf8(file.filename) && is_valid_utf8(file.content_type));
    const std::string content = content_of(file);
    FUZZ_CHECK(file.size == content.size());
    FUZZ_CHECK((file.spill != nullptr) == (file.size > limits.spool_bytes));
    FUZZ_CHECK(!file.spill || file.memory.empty());
    out += "file " + file.field + "[" + file.filename + "]" + file.content_type + ":" + content + "\n";
    content_bytes += content.size();
  }
  FUZZ_CHECK(content_bytes <= body.size());  // file bytes are never made up
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = ombrel::fuzz::whole_input(data, size);
  const auto control = static_cast<unsigned char>(input[0]);
  const auto pieces = ombrel::fuzz::split_lines(input.substr(1), 2);
  FormLimits limits;
  limits.max_files = 3;
  limits.max_fields = 5;
  limits.spool_bytes = static_cast<std::size_t>(control >> 4) * 8;
  const std::string whole = outcome(pieces[0].view(), pieces[1].view(), limits, pieces[1].view().size() + 1);
  FUZZ_CHECK(outcome(pieces[0].view(), pieces[1].view(), limits, (control & 0xF) + 1U) == whole);
  return 0;
}
