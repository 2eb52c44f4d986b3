#include "core/base/forced_unwind.hpp"

#include <cxxabi.h>

namespace ombrel {

// The C++ runtime hands a catch of abi::__forced_unwind a null object (the
// unwind is not a C++ exception), which UBSan reports as a null reference
// binding wherever such a catch is written. It is written only here, with
// that check off.
__attribute__((no_sanitize("undefined"), noinline)) void rethrow_if_forced_unwind() {
  try {
    throw;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

}  // namespace ombrel
