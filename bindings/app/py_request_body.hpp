#pragma once
// The request dict's "body_stream": the body read as the handler asks for it.

#include <memory>

#include "bindings/toolkit/pyref.hpp"
#include "core/http/body_feed.hpp"

namespace ombrel::py {

/// A `RequestBodyStream` (the companion package's) over `feed`. Needs the
/// interpreter lock.
PyRef body_stream_object(std::shared_ptr<BodyFeed> feed);

}  // namespace ombrel::py
