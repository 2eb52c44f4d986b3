#include "core/http/body_feed.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace ombrel {

namespace {

// A body given whole, handed to a reader that streams it: all of it at the
// first read, then its end.
class GivenBodyFeed final : public BodyFeed {
 public:
  explicit GivenBodyFeed(std::string body) : body_(std::move(body)) {}

  void want(Deliver deliver) override {
    std::string bytes;
    {
      std::lock_guard lock(mutex_);
      bytes = std::exchange(body_, std::string());
    }
    if (bytes.empty()) {
      deliver(BodyChunk{});
    } else {
      deliver(BodyChunk{BodyChunk::Kind::data, std::move(bytes)});
    }
  }

 private:
  std::mutex mutex_;
  std::string body_;  // guarded by mutex_
};

}  // namespace

std::shared_ptr<BodyFeed> given_body_feed(std::string body) { return std::make_shared<GivenBodyFeed>(std::move(body)); }

}  // namespace ombrel
