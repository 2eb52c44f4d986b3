#pragma once
// How reading a form body fails: an HTTP status and a message fit to show
// the client, so the driver answers it as it is.

#include <cstdint>
#include <string>

namespace ombrel {

struct FormError {
  /// 400 for a malformed body, 413 for a limit passed, 415 for a body that
  /// is not a form, 500 when an upload could not be stored on disk.
  std::uint16_t status;
  std::string message;

  bool operator==(const FormError&) const = default;
};

}  // namespace ombrel
