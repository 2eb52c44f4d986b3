#pragma once
// A request body the handler reads as it goes: the connection reads the next
// chunk off the socket only when the handler asks for it, so a large upload
// flows through at the pace the handler takes it and is never held whole.

#include <memory>
#include <string>

#include "core/base/unique_function.hpp"

namespace ombrel {

/// One answer to `BodyFeed::want`.
struct BodyChunk {
  enum class Kind {
    /// Bytes of the body (never empty).
    data,
    /// The body is complete; every later want gets `end` too.
    end,
    /// The body could not be read whole (the client left or stalled, or the
    /// body broke a limit or its framing); `bytes` says why.
    failed,
  };
  Kind kind = Kind::end;
  std::string bytes;
};

class BodyFeed {
 public:
  using Deliver = UniqueFunction<void(BodyChunk)>;

  virtual ~BodyFeed() = default;

  /// Asks for the next chunk; `deliver` is called once with it, on a server
  /// thread or on this one when the answer is known at once. One want at a
  /// time: a second while one is open fails at once. Any thread.
  virtual void want(Deliver deliver) = 0;
};

/// A feed of a body already read whole (or empty): all of it at the first
/// want, then its end.
std::shared_ptr<BodyFeed> given_body_feed(std::string body);

}  // namespace ombrel
