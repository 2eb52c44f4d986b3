#include "core/http/pending_response.hpp"

namespace ombrel {

Response PendingResponse::run_inline() && {
  PendingResponse current = std::move(*this);
  for (;;) {
    if (current.is_ready()) return std::move(current.response());
    if (current.is_step()) {
      current = current.step()();
      continue;
    }
    Blocking blocking = std::move(current.blocking());
    std::exception_ptr failure;
    try {
      blocking.job();
    } catch (...) {
      failure = std::current_exception();
    }
    current = blocking.then(failure);
  }
}

}  // namespace ombrel
