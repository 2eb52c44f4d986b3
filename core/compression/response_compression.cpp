/*
 * Applies the compression policy to one answer after negotiation. compress_response goes on only
 * when the policy is on and may_compress accepts the status and headers. It then adds Vary:
 * Accept-Encoding when missing, and stops for HEAD or when identity was chosen. A body held in
 * full is compressed in place. A streamed body is wrapped in CompressingStream, which codes each
 * piece as it is pulled, and its Content-Length is removed; in both cases the ETag is weakened and
 * Content-Encoding is appended.
 */
#include "core/compression/response_compression.hpp"

#include <algorithm>
#include <charconv>

#include "core/base/ascii.hpp"

namespace ombrel {

namespace {

// Returns the first field of that name, ignoring case, or null when there is none.
const std::string* header_value(const HeaderList& headers, std::string_view name) noexcept {
  for (const auto& [field, value] : headers) {
    if (equals_ignoring_ascii_case(field, name)) return &value;
  }
  return nullptr;
}

// Whether some "Vary" field of the answer lists `name` (or "*").
bool varies_on(const HeaderList& headers, std::string_view name) noexcept {
  for (const auto& [field, value] : headers) {
    if (!equals_ignoring_ascii_case(field, "vary")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item == "*" || equals_ignoring_ascii_case(item, name)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The whole value must be decimal digits that fit in 64 bits, so "12 " or "+5" give none and the
// size counts as unknown.
std::optional<std::uint64_t> announced_length(const HeaderList& headers) noexcept {
  const std::string* value = header_value(headers, "content-length");
  if (value == nullptr) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

// The coded bytes differ from the uncoded ones, so a strong tag is made weak: "abc" becomes
// W/"abc", and tags that are already weak are left alone.
void weaken_etag(HeaderList& headers) {
  for (auto& [field, value] : headers) {
    if (equals_ignoring_ascii_case(field, "etag") && !value.starts_with("W/")) value.insert(0, "W/");
  }
}

class CompressingStream final : public BodyStream {
 public:
  CompressingStream(std::shared_ptr<BodyStream> inner, std::unique_ptr<Encoder> encoder)
      : inner_(std::move(inner)), encoder_(std::move(encoder)) {}

  PendingResponse next() override {
    if (ended_) return end_piece();  // the encoder's last bytes went out as the previous piece
    return map_response(inner_->next(), [this](Response piece) { return encoded(std::move(piece)); });
  }

  PendingResponse close() override { return inner_->close(); }

 private:
  // Runs on whichever thread finished the inner pull; pulls never overlap,
  // so the encoder is only ever used by one of them at a time.
  Response encoded(Response piece) {
    const PieceKind kind = piece_kind(piece);
    if (kind == PieceKind::failed) return piece;
    // Pieces already framed for the wire cannot be fed to the encoder, so the stream fails.
    if (kind == PieceKind::framed) return failed_piece("a compressed stream got bytes framed for the wire");
    std::string out;
    const bool finish = kind == PieceKind::end;
    if (!encoder_->write(finish ? std::string_view() : std::string_view(piece.body), finish, out)) {
      return failed_piece("the compressor failed");
    }
    // The end of the inner body goes out as a data piece holding the encoder's last bytes; the end
    // itself is reported on the following pull.
    if (finish) ended_ = true;
    return data_piece(std::move(out));
  }

  std::shared_ptr<BodyStream> inner_;
  std::unique_ptr<Encoder> encoder_;
  bool ended_ = false;
};

}  // namespace

bool may_compress(const Response& response) noexcept {
  // Answers below 200, 204, 206, 304 and codes beyond three digits are left as they are.
  if (response.status < 200 || response.status == 204 || response.status == 206 || response.status == 304 ||
      response.status > 999) {
    return false;
  }
  const std::string* type = nullptr;
  // The last Content-Type field counts. An answer that is already coded or offers ranges is left
  // alone, since coding would change the bytes the ranges refer to.
  for (const auto& [field, value] : response.headers) {
    if (is_content_type_name(field)) {
      type = &value;
    } else if (equals_ignoring_ascii_case(field, "content-encoding") ||
               equals_ignoring_ascii_case(field, "accept-ranges")) {
      return false;
    }
  }
  return type != nullptr && is_compressible_type(*type);
}

std::shared_ptr<BodyStream> compressing_stream(std::shared_ptr<BodyStream> inner, std::unique_ptr<Encoder> encoder) {
  return std::make_shared<CompressingStream>(std::move(inner), std::move(encoder));
}

void compress_response(Response& response, const Negotiated& negotiated, bool head, const CompressionPolicy& policy) {
  if (!policy.on() || !may_compress(response)) return;
  // Vary is added even for HEAD or an identity answer, because other clients may be sent the same
  // resource coded.
  if (!varies_on(response.headers, "accept-encoding")) response.headers.emplace_back("vary", "Accept-Encoding");
  if (head || !negotiated.coding) return;
  // A stream's size is its Content-Length, if any. With no size the threshold cannot apply and the
  // body is compressed. With min_bytes 1024, a 500-byte body stays as it is unless the client
  // refused identity.
  const std::optional<std::uint64_t> size =
      response.stream ? announced_length(response.headers) : std::optional<std::uint64_t>(response.body.size());
  if (size && *size < policy.min_bytes && !negotiated.identity_refused) return;
  if (response.stream) {
    std::unique_ptr<Encoder> encoder = make_encoder(*negotiated.coding, policy.level);
    // If the encoder or compress fails, the answer goes out uncoded but keeps the Vary field added
    // above.
    if (!encoder) return;
    response.stream = compressing_stream(std::move(response.stream), std::move(encoder));
    std::erase_if(response.headers,
                  [](const auto& header) { return equals_ignoring_ascii_case(header.first, "content-length"); });
  } else {
    std::optional<std::string> coded = compress(*negotiated.coding, response.body, policy.level);
    if (!coded) return;
    response.body = std::move(*coded);
  }
  weaken_etag(response.headers);
  response.headers.emplace_back("content-encoding", std::string(coding_name(*negotiated.coding)));
}

}  // namespace ombrel
