#pragma once
// The HTTP methods a class-based API's methods are named after, in the order
// the registry scans them; exported to Python as HTTP_METHODS.

#include <array>

namespace ombrel::py {

inline constexpr std::array<const char*, 7> kHttpMethods = {"get", "post", "put", "patch", "delete", "head", "options"};

}  // namespace ombrel::py
