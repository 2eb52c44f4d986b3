#pragma once
// Compressing an answer on its way out: a whole body at once, a streamed
// body piece by piece with a flush after each, so that every piece reaches
// the client as soon as it would have uncompressed.

#include <memory>

#include "core/compression/negotiate.hpp"
#include "core/http/body_stream.hpp"
#include "core/http/response.hpp"

namespace ombrel {

/// Whether the coding of this answer may depend on Accept-Encoding: a final
/// status with a body other than 206, a compressible content type, no
/// Content-Encoding yet, and no "Accept-Ranges" (files keep byte ranges
/// exact, with their precompressed siblings as their only codings).
bool may_compress(const Response& response) noexcept;

/// Applies the policy to an answer `may_compress` allows: adds "Vary:
/// Accept-Encoding", and compresses with the negotiated coding unless the
/// request is HEAD (`head`) or the body is known to be smaller than the
/// threshold. A strong ETag of the handler's becomes weak, the coded bytes
/// being another representation. Any other answer is left alone.
void compress_response(Response& response, const Negotiated& negotiated, bool head, const CompressionPolicy& policy);

/// A streamed body passed through `encoder`, each piece flushed. It never
/// writes directly (those writes would go round the encoder), nor sends
/// keepalive pieces.
std::shared_ptr<BodyStream> compressing_stream(std::shared_ptr<BodyStream> inner, std::unique_ptr<Encoder> encoder);

}  // namespace ombrel
