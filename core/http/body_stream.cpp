/*
 * Builds the pieces a body stream hands back through its pending responses, each marked by a
 * status and one header of its own, reads a pulled Response back into its kind, and checks a
 * streamed body against the content-length its head announced.
 */
#include "core/http/body_stream.hpp"

namespace ombrel {

namespace {

// A piece is told by its status and one header of its own, so that a fallback
// answer of a failed step can never pass for data.
constexpr std::string_view kPieceHeader = "x-ombrel-piece";

Response piece(std::uint16_t status, std::string_view kind, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back(std::string(kPieceHeader), std::string(kind));
  r.body = std::move(body);
  return r;
}

}  // namespace

Response data_piece(std::string bytes) { return piece(200, "data", std::move(bytes)); }

Response end_piece() { return piece(200, "end", {}); }

Response failed_piece(std::string text) { return piece(500, "failed", std::move(text)); }

Response framed_piece(std::string bytes) { return piece(200, "framed", std::move(bytes)); }

PieceKind piece_kind(const Response& piece) noexcept {
  // A Response with no headers, more than one header or another header reads as failed, so a
  // fallback 500 from a failed producer step never passes as data.
  if (piece.headers.size() != 1 || piece.headers.front().first != kPieceHeader) return PieceKind::failed;
  const std::string& kind = piece.headers.front().second;
  if (kind == "data") return PieceKind::data;
  if (kind == "end") return PieceKind::end;
  if (kind == "framed") return PieceKind::framed;
  return PieceKind::failed;
}

std::optional<std::string> announced_length_fault(std::optional<std::uint64_t> announced, std::uint64_t sent,
                                                  std::uint64_t next, bool ended) {
  if (!announced) return std::nullopt;
  // Mid-stream, the next piece may bring the total up to the announced length; at the end, the
  // total must equal it. With 100 announced, 90 sent and 20 next, 110 exceeds 100 and fails, and
  // ending at 90 fails too.
  if (ended ? sent == *announced : sent + next <= *announced) return std::nullopt;
  std::string text = ended ? "the stream ended after " : "the stream went on after ";
  text += std::to_string(sent);
  text += " of the ";
  text += std::to_string(*announced);
  text += " bytes its content-length announced";
  return text;
}

}  // namespace ombrel
