#pragma once
// `_decompress(encoding, data)`: the test client reads compressed answers
// with the server's own decoders, so it needs no package of its own for them.

#include "bindings/toolkit/pyref.hpp"

namespace ombrel::py {

extern PyMethodDef decompress_def;

}  // namespace ombrel::py
