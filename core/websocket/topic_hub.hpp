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

#include "core/base/unique_function.hpp"
#include "core/websocket/connection.hpp"

namespace ombrel {

class TopicSubscriber {
 public:
  virtual ~TopicSubscriber() = default;
  /// Queues `message`; runs on the publishing thread under the hub's lock,
  /// so it only queues (or decides to close) and never calls back here.
  /// Whether it was taken (false: the subscriber is closing).
  virtual bool deliver(const std::shared_ptr<const OutgoingMessage>& message) = 0;
  /// Runs `job` soon on a thread of the subscriber's server, not this one:
  /// a large fan-out is handed there so that `publish` returns at once.
  virtual void run_on_server(UniqueFunction<void()> job) = 0;
};

/// Carries publishes between processes. With one in place, a publish goes
/// out only through it and reaches this process's subscribers when it comes
/// back (through `deliver`), so every process sees one order.
class TopicRelay {
 public:
  virtual ~TopicRelay() = default;
  /// The first subscriber of `topic` in this process came, or the last one
  /// left. Called under the hub's lock: only queues.
  virtual void opened(const std::string& topic) = 0;
  virtual void closed(const std::string& topic) = 0;
  /// Sends `message` to every process holding `topic`; how many received
  /// it (processes, not sockets). Waits for the answer, bounded.
  virtual std::size_t publish(std::string_view topic, const std::shared_ptr<const OutgoingMessage>& message) = 0;
};

class TopicHub {
 public:
  /// The process's hub.
  static TopicHub& process();

  /// Whether `subscriber` was new to `topic`. The hub keeps a weak
  /// reference: a subscriber that is gone receives nothing.
  bool subscribe(const std::string& topic, const std::shared_ptr<TopicSubscriber>& subscriber);
  bool unsubscribe(const std::string& topic, const TopicSubscriber* subscriber);

  /// Hands `message` to the relay when there is one (see TopicRelay),
  /// else delivers it here.
  std::size_t publish(std::string_view topic, const std::shared_ptr<const OutgoingMessage>& message);

  /// Queues `message` for every subscriber of `topic` in this process and
  /// returns how many there are. A few are served on the calling thread; a
  /// larger fan-out runs on a server thread after this returns, so the
  /// caller (a handler, holding its event loop) waits for no queue. The one
  /// delivery of a publish, wherever it comes from.
  std::size_t deliver(std::string_view topic, const std::shared_ptr<const OutgoingMessage>& message);

  /// Puts `relay` in place (null: topics stay in this process), telling it
  /// every topic held now. The one it replaces is returned, to be dropped
  /// by the caller outside the hub's lock.
  std::shared_ptr<TopicRelay> set_relay(std::shared_ptr<TopicRelay> relay);

  /// Subscribers beyond this many are served on a server thread.
  static constexpr std::size_t kInlineFanOut = 64;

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
  std::shared_ptr<TopicRelay> relay_;
};

}  // namespace ombrel
