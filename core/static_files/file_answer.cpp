/*
 * Answers a request for a file: answer_file turns a FileRepresentation and the request's
 * preconditions into a 304, 416, 206 or whole-file response. A body of at most `whole_below` bytes
 * is read into memory; otherwise a FileBody streams it with pread in pieces of at most 256 KiB.
 * FileBody holds the open file through a shared_ptr and keeps its own offset, so streams never
 * move the descriptor's position. With Decided::later no decision is taken yet: the stream keeps
 * the representation, and refit_file_answer later rebuilds the response from the request's
 * preconditions.
 */
#include "core/static_files/file_answer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/ascii.hpp"
#include "core/http/body_stream.hpp"
#include "core/static_files/http_date.hpp"

namespace ombrel {

namespace {

// Large enough that a fast client is not held up by system calls, small
// enough that thousands of downloads at once hold little memory.
constexpr std::uint64_t kPieceBytes = 256 * 1024;

std::string read_failure(std::string_view name, int error) {
  std::string text = "reading ";
  text += name;
  text += ": ";
  text += std::strerror(error);
  return text;
}

class FileBody final : public BodyStream {
 public:
  FileBody(std::shared_ptr<const FileHandle> file, std::uint64_t first, std::uint64_t length, std::string name)
      : file_(std::move(file)), offset_(first), remaining_(length), name_(std::move(name)) {}

  PendingResponse next() override {
    if (remaining_ == 0) return end_piece();
    // With full reads, 600 KiB remaining gives pieces of 256, 256 and 88 KiB, then end_piece.
    std::string piece(static_cast<std::size_t>(remaining_ < kPieceBytes ? remaining_ : kPieceBytes), '\0');
    ssize_t read = 0;
    do {
      // pread leaves the descriptor's shared position untouched; interrupted calls are retried.
      read = ::pread(file_->get(), piece.data(), piece.size(), static_cast<off_t>(offset_));
    } while (read < 0 && errno == EINTR);
    if (read < 0) return failed_piece(read_failure(name_, errno));
    // A zero read before `remaining_` reaches zero means the file shrank after its size was taken,
    // reported as a failure rather than a short body.
    if (read == 0) return failed_piece(name_ + " became shorter while it was sent");
    piece.resize(static_cast<std::size_t>(read));
    offset_ += static_cast<std::uint64_t>(read);
    remaining_ -= static_cast<std::uint64_t>(read);
    return data_piece(std::move(piece));
  }

  PendingResponse close() override {
    // Any bytes left are dropped, so a later next() reports the end without reading.
    remaining_ = 0;
    return end_piece();
  }

  /// Set by `answer_file` with `Decided::later`: the representation to
  /// decide again once the request is known.
  std::optional<FileRepresentation> undecided;

 private:
  std::shared_ptr<const FileHandle> file_;
  std::uint64_t offset_;
  std::uint64_t remaining_;
  std::string name_;
};

// Reads [first, first + length) whole; the errno of a failure (0 when the
// file became shorter).
std::optional<std::string> read_whole(int fd, std::uint64_t first, std::uint64_t length, int& error) {
  // Loops because pread may return fewer bytes than asked; a zero return means end of file before
  // `length` bytes.
  std::string bytes(static_cast<std::size_t>(length), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t read = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(first + done));
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) {
      error = read < 0 ? errno : 0;
      return std::nullopt;
    }
    done += static_cast<std::size_t>(read);
  }
  return bytes;
}

bool has_header(const HeaderList& headers, std::string_view name) noexcept {
  for (const auto& header : headers) {
    if (equals_ignoring_ascii_case(header.first, name)) return true;
  }
  return false;
}

std::string content_range(std::uint64_t first, std::uint64_t length, std::uint64_t size) {
  std::string text = "bytes ";
  append_number(text, first);
  text += '-';
  // Content-Range's last byte is inclusive: first 100, length 50, size 1000 gives "bytes
  // 100-149/1000".
  append_number(text, first + length - 1);
  text += '/';
  append_number(text, size);
  return text;
}

// The validators and caching headers every answer about the file carries.
void add_validators(HeaderList& headers, const FileRepresentation& file) {
  headers.emplace_back("etag", file.validators.etag);
  headers.emplace_back("last-modified", http_date(file.validators.modified));
  if (file.cache_control) headers.emplace_back("cache-control", *file.cache_control);
  if (file.varies_on_encoding) headers.emplace_back("vary", "Accept-Encoding");
}

}  // namespace

std::shared_ptr<BodyStream> file_body(std::shared_ptr<const FileHandle> file, std::uint64_t first, std::uint64_t length,
                                      std::string name) {
  return std::make_shared<FileBody>(std::move(file), first, length, std::move(name));
}

Response answer_file(FileRepresentation file, const Preconditions& asked, std::uint64_t whole_below,
                     const FileReport& report, Decided decided) {
  // An encoded representation is not identity. decide is told so, and the answer offers no byte
  // ranges.
  const bool identity = file.content_encoding.empty();
  // With Decided::later the preconditions are not consulted here; refit_file_answer applies them.
  const FileDecision decision = decided == Decided::yes ? decide(file.validators, file.size, asked, identity)
                                                        : FileDecision{};
  Response response;
  // The representation's extra headers come first, so a content-type among them suppresses the
  // default one.
  response.headers = file.extra;
  if (decision.kind == FileDecision::Kind::not_modified) {
    response.status = 304;
    // A 304 carries validators and caching headers but no type, encoding or body.
    add_validators(response.headers, file);
    return response;
  }
  if (decision.kind == FileDecision::Kind::unsatisfiable) {
    response.status = 416;
    std::string range = "bytes */";
    append_number(range, file.size);
    response.headers.emplace_back("content-range", std::move(range));
    return response;
  }
  ByteRange sent{0, file.size};
  if (decision.kind == FileDecision::Kind::partial) {
    sent = decision.range;
    response.status = 206;
  }
  if (!has_header(response.headers, "content-type")) response.headers.emplace_back("content-type", file.media_type);
  add_validators(response.headers, file);
  if (identity) response.headers.emplace_back("accept-ranges", "bytes");
  if (!identity) response.headers.emplace_back("content-encoding", file.content_encoding);
  if (response.status == 206) response.headers.emplace_back("content-range", content_range(sent.first, sent.length, file.size));

  // Bodies of 1 to `whole_below` bytes are read at once. An empty range and anything larger stream
  // with an explicit content-length, and whole_below 0 always streams.
  if (sent.length > 0 && sent.length <= whole_below) {
    int error = 0;
    std::optional<std::string> bytes = read_whole(file.file->get(), sent.first, sent.length, error);
    if (!bytes) {
      // A failed read replaces the whole answer, headers included, with a 500 after the line goes
      // to `report` when one is set.
      const std::string line = error != 0 ? read_failure(file.name, error) : file.name + " became shorter while it was read";
      if (report) report(line);
      return Response::internal_server_error();
    }
    response.body = std::move(*bytes);
    return response;
  }
  std::string length;
  append_number(length, sent.length);
  response.headers.emplace_back("content-length", std::move(length));
  auto body = std::make_shared<FileBody>(file.file, sent.first, sent.length, file.name);
  // Only the deferred case keeps the representation, moved in last because `file` is not used
  // after this.
  if (decided == Decided::later) body->undecided = std::move(file);
  response.stream = std::move(body);
  return response;
}

bool refit_file_answer(Response& response, const Preconditions& asked) {
  // Only a FileBody left undecided qualifies. The representation is taken out first, so a second
  // call returns false.
  auto* body = dynamic_cast<FileBody*>(response.stream.get());
  if (body == nullptr || !body->undecided) return false;
  FileRepresentation file = std::move(*body->undecided);
  body->undecided.reset();
  // Without preconditions, the deferred whole-file answer already stands.
  if (!asked.any()) return true;
  // whole_below 0 keeps the rebuilt answer streamed, so no read happens here. The assignment
  // releases the old stream.
  response = answer_file(std::move(file), asked, 0, nullptr);
  return true;
}

}  // namespace ombrel
