#include "core/tasks/runtime.hpp"

#include "core/base/forced_unwind.hpp"

#include <pthread.h>

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

namespace ombrel::tasks {

namespace asio = boost::asio;

namespace {

constexpr int kWorkerThreads = 2;

struct Runtime {
  asio::io_context context{kWorkerThreads};
  // Keeps run() going while no task is queued.
  asio::executor_work_guard<asio::io_context::executor_type> keep_running = asio::make_work_guard(context);
};

void work(asio::io_context& context) {
  ::pthread_setname_np(::pthread_self(), "ombrel-tasks");
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      rethrow_if_forced_unwind();  // the thread is being ended (interpreter exit): let it end
      // Task bodies contain their failures; whatever else escapes a handler
      // must not take a worker away.
    }
  }
}

Runtime* start() {
  // Never destroyed: detached workers may run until the process ends. A
  // runtime whose second thread could not start is left to its first one.
  Runtime* runtime = nullptr;
  try {
    runtime = new Runtime();
    for (int i = 0; i < kWorkerThreads; ++i) std::thread(work, std::ref(runtime->context)).detach();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("ombrel background task runtime could not start: ") + e.what());
  }
  return runtime;
}

}  // namespace

asio::io_context& runtime() {
  // A throwing initialiser leaves the static unset, so the next call retries.
  static Runtime* const instance = start();
  return instance->context;
}

}  // namespace ombrel::tasks
