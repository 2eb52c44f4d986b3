#pragma once
// A thread that an interpreter ends (pthread_exit while taking the
// interpreter lock at exit) unwinds with a forced unwind: a catch (...)
// sees it and must let it go on.

namespace ombrel {

/// Called first thing inside a catch (...): rethrows the exception being
/// handled if it is the thread's forced unwind, returns otherwise.
void rethrow_if_forced_unwind();

}  // namespace ombrel
