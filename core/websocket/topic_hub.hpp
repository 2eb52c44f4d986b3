#pragma once
// Topics of the whole process: a publish reaches every connection that
// subscribed, through its own queue, without calling into Python per
// receiver. A bridge between processes publishes through `publish` too.

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/websocket/connection.hpp"

namespace ombrel {

class TopicSubscriber {
 public:
  virtual ~TopicSubscriber() = default;
  /// Queues `message`; runs on the publishing thread under the hub's lock,
  /// so it only queues (or decides to close) and never calls back here.
  /// Whether it was taken (false: the subscriber is closing).
  virtual bool deliver(const std::shared_ptr<const OutgoingMessage>& message) = 0;
};

class TopicHub {
 public:
  /// The process's hub.
  static TopicHub& process();

  /// Whether `subscriber` was new to `topic`. The hub keeps a weak
  /// reference: a subscriber that is gone receives nothing.
  bool subscribe(const std::string& topic, const std::shared_ptr<TopicSubscriber>& subscriber);
  bool unsubscribe(const std::string& topic, const TopicSubscriber* subscriber);

  /// Queues `message` for every subscriber of `topic` in this process; how
  /// many took it. The one entry point of a publish, wherever it comes from.
  std::size_t publish(std::string_view topic, const std::shared_ptr<const OutgoingMessage>& message);

  /// Subscribers of `topic` now (for tests and the monitor).
  std::size_t subscriber_count(std::string_view topic);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  using Members = std::unordered_map<const TopicSubscriber*, std::weak_ptr<TopicSubscriber>>;

  // Shared for publishing: publishes to one topic run side by side.
  std::shared_mutex mutex_;
  std::unordered_map<std::string, Members, Hash, std::equal_to<>> topics_;
};

}  // namespace ombrel
