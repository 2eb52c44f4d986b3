// Our server answering GET /plaintext with a constant text, until SIGINT or
// SIGTERM. Usage: ombrel_plaintext PORT [WORKER_THREADS]
// With OMBREL_BENCH_STATIC set to a directory, it also serves that directory
// under /static (the static-file benchmark compares the two routes).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/server/server_run.hpp"
#include "core/static_files/static_mount.hpp"

namespace {

class Plaintext final : public ombrel::Handler {
 public:
  ombrel::PendingResponse call(ombrel::Request) const override { return ombrel::Response::text(200, "Hello, World!"); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s PORT [WORKER_THREADS]\n", argv[0]);
    return 2;
  }
  ombrel::App app;
  app.router.route("GET", "/plaintext", std::make_shared<Plaintext>());
  if (const char* directory = std::getenv("OMBREL_BENCH_STATIC")) {
    ombrel::StaticMountOptions mount;
    mount.prefix_segments = 1;
    app.router.mount("GET", "/static",
                     std::make_shared<ombrel::StaticMount>(ombrel::open_root_directory(directory), mount, nullptr));
  }
  ombrel::RunOptions options;
  options.worker_threads = argc == 3 ? static_cast<unsigned>(std::atoi(argv[2])) : 0;
  auto started =
      ombrel::ServerRun::start(std::move(app), "127.0.0.1", static_cast<std::uint16_t>(std::atoi(argv[1])), options);
  if (auto* error = std::get_if<ombrel::Error>(&started)) {
    std::fprintf(stderr, "%s\n", error->to_string().c_str());
    return 1;
  }
  auto& run = *std::get<std::unique_ptr<ombrel::ServerRun>>(started);
  while (!run.wait_finished(std::chrono::hours(1))) {}
  run.abort_and_shutdown();
  const ombrel::ServerOutcome outcome = *run.outcome();
  if (outcome.error) std::fprintf(stderr, "%s\n", outcome.error->to_string().c_str());
  return outcome.kind == ombrel::ServerOutcome::Kind::success ? 0 : 1;
}
