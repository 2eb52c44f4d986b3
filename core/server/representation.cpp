/*
 * Works out what a request asks of its response's form and then applies it. For GET and HEAD this
 * means conditional headers, and when compression is on it means Accept-Encoding. When the answer
 * comes, a file stream is refitted to the preconditions first, then a coding is negotiated and the
 * body compressed. fitted attaches this step to a pending response.
 */
#include "core/server/representation.hpp"

#include "core/compression/response_compression.hpp"
#include "core/static_files/file_answer.hpp"

namespace ombrel {

std::optional<RepresentationAsk> representation_ask(const Request& request, const ListenOptions& options) {
  const bool reads = request.method == "GET" || request.method == "HEAD";
  // Other methods only matter when compression is on.
  if (!reads && !options.compression.on()) return std::nullopt;
  RepresentationAsk ask;
  ask.head = request.method == "HEAD";
  if (reads) ask.preconditions = preconditions_of(request.headers);
  if (options.compression.on()) {
    for (const auto& [name, value] : request.headers) {
      // If the header repeats, the last value wins.
      if (name == "accept-encoding") ask.accept_encoding = value;
    }
  } else if (!ask.preconditions.any()) {
    // With compression off, a read without preconditions needs no fitting.
    return std::nullopt;
  }
  return ask;
}

void fit_representation(Response& response, const RepresentationAsk& ask, const ListenOptions& options) {
  if (response.stream) (void)refit_file_answer(response, ask.preconditions);
  if (!options.compression.on() || !may_compress(response)) return;
  Negotiated negotiated;
  // Without Accept-Encoding, a default-constructed Negotiated is passed on.
  if (ask.accept_encoding) negotiated = negotiate_coding(*ask.accept_encoding, options.compression.preference);
  compress_response(response, negotiated, ask.head, options.compression);
}

PendingResponse fitted(PendingResponse pending, RepresentationAsk ask, const ListenOptions& options) {
  // `options` is captured by reference, so it must outlive the pending response.
  return map_response(std::move(pending), [ask = std::move(ask), &options](Response response) {
    fit_representation(response, ask, options);
    return response;
  });
}

}  // namespace ombrel
