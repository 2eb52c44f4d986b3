/*
 * Tests that map_response applies a ResponseMap to the final Response of every PendingResponse
 * kind (ready, on_worker, after_blocking and external), and that an external wait stays
 * cancellable through the mapping.
 */
#include "core/http/pending_response.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace ombrel {
namespace {

// Builds a map that appends tag to the body, so each result shows the map ran once, on the
// finished response.
ResponseMap mark(std::string tag) {
  return [tag = std::move(tag)](Response response) {
    response.body += tag;
    return response;
  };
}

TEST(MapResponse, AppliesToWhateverTheComputationFinishesWith) {
  EXPECT_EQ(map_response(Response::text(200, "ready"), mark("+")).run_inline().body, "ready+");
  PendingResponse step = PendingResponse::on_worker([] { return PendingResponse(Response::text(200, "step")); });
  EXPECT_EQ(map_response(std::move(step), mark("+")).run_inline().body, "step+");
  std::string ran;
  PendingResponse blocking = PendingResponse::after_blocking(
      [&ran] { ran = "job"; }, [&ran](std::exception_ptr) { return PendingResponse(Response::text(200, ran)); });
  EXPECT_EQ(map_response(std::move(blocking), mark("+")).run_inline().body, "job+");

  auto outcome = std::make_shared<ExternalOutcome>();
  PendingResponse mapped = map_response(PendingResponse::external(outcome), mark("+"));
  // The outcome completes on another thread while run_inline waits for it; the join keeps the
  // thread from outliving the test.
  std::thread other([outcome] { outcome->complete(Response::text(200, "external")); });
  EXPECT_EQ(std::move(mapped).run_inline().body, "external+");
  other.join();
}

TEST(MapResponse, AbandoningTheMappedWaitCancelsTheOriginal) {
  auto outcome = std::make_shared<ExternalOutcome>();
  bool cancelled = false;
  outcome->on_cancel([&cancelled] { cancelled = true; });
  PendingResponse mapped = map_response(PendingResponse::external(outcome), mark("+"));
  ASSERT_TRUE(mapped.is_external());
  // Abandoning the mapped wait reaches the original outcome and fires its on_cancel callback.
  EXPECT_TRUE(mapped.external()->abandon());
  EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace ombrel
