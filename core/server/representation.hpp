#pragma once
// Fitting an answer to what its request accepts, after the handler made it:
// the preconditions and Range of a file answer a handler made without the
// request, and compression. No Boost.

#include <optional>
#include <string>

#include "core/http/pending_response.hpp"
#include "core/http/request.hpp"
#include "core/server/listen_options.hpp"
#include "core/static_files/preconditions.hpp"

namespace ombrel {

/// What of the request decides the answer's final form.
struct RepresentationAsk {
  Preconditions preconditions;
  std::optional<std::string> accept_encoding;
  bool head = false;
};

/// The ask of `request` when its answer may need fitting under `options`
/// (compression is on, or a GET or HEAD carries preconditions or a Range);
/// none otherwise, which costs the request nothing further.
std::optional<RepresentationAsk> representation_ask(const Request& request, const ListenOptions& options);

/// Fits the answer: a file answer left undecided gets its 304, 206 or 416;
/// then compression, as the options say. `options` outlives the call.
void fit_representation(Response& response, const RepresentationAsk& ask, const ListenOptions& options);

/// `pending` with `fit_representation` applied to its answer.
PendingResponse fitted(PendingResponse pending, RepresentationAsk ask, const ListenOptions& options);

}  // namespace ombrel
