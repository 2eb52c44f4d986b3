/*
 * Keeps one process-wide map from topic to subscribers behind a shared mutex. Subscribers are
 * keyed by raw pointer and held as weak references. subscribe and unsubscribe lock it exclusively
 * and tell the relay when a topic gains its first or loses its last member. publish hands the
 * message to the relay, or else calls deliver, which is also where a relay's returning messages
 * enter.
 */
#include "core/websocket/topic_hub.hpp"

#include <mutex>
#include <vector>

namespace ombrel {

TopicHub& TopicHub::process() {
  static TopicHub* hub = new TopicHub();  // never destroyed: sessions may outlive static destruction
  return *hub;
}

bool TopicHub::subscribe(const std::string& topic, const std::shared_ptr<TopicSubscriber>& subscriber) {
  std::unique_lock lock(mutex_);
  auto [members, created] = topics_.try_emplace(topic);
  // The relay hears of a new topic before the member is added. A duplicate subscriber keeps its
  // existing entry, and the call returns false.
  if (created && relay_) relay_->opened(topic);
  return members->second.try_emplace(subscriber.get(), subscriber).second;
}

bool TopicHub::unsubscribe(const std::string& topic, const TopicSubscriber* subscriber) {
  std::unique_lock lock(mutex_);
  const auto found = topics_.find(topic);
  if (found == topics_.end()) return false;
  const bool removed = found->second.erase(subscriber) > 0;
  if (found->second.empty()) {
    if (relay_) relay_->closed(found->first);
    topics_.erase(found);
  }
  return removed;
}

std::size_t TopicHub::publish(std::string_view topic, const std::shared_ptr<const OutgoingMessage>& message) {
  std::shared_ptr<TopicRelay> relay;
  {
    std::shared_lock lock(mutex_);
    // Only the pointer is copied under the lock, so the relay's waiting publish runs unlocked. The
    // copy keeps the relay alive if set_relay replaces it meanwhile.
    relay = relay_;
  }
  return relay ? relay->publish(topic, message) : deliver(topic, message);
}

std::shared_ptr<TopicRelay> TopicHub::set_relay(std::shared_ptr<TopicRelay> relay) {
  std::unique_lock lock(mutex_);
  if (relay) {
    // The new relay learns every current topic under the exclusive lock, before it becomes
    // visible.
    for (const auto& [topic, members] : topics_) relay->opened(topic);
  }
  relay_.swap(relay);
  return relay;
}

std::size_t TopicHub::deliver(std::string_view topic, const std::shared_ptr<const OutgoingMessage>& message) {
  std::vector<std::weak_ptr<TopicSubscriber>> targets;
  {
    std::shared_lock lock(mutex_);
    const auto found = topics_.find(topic);
    if (found == topics_.end()) return 0;
    // Up to kInlineFanOut members are queued here under the shared lock; the count is of those
    // that accepted.
    if (found->second.size() <= kInlineFanOut) {
      std::size_t taken = 0;
      for (const auto& [key, weak] : found->second) {
        if (const auto subscriber = weak.lock(); subscriber && subscriber->deliver(message)) ++taken;
      }
      return taken;
    }
    targets.reserve(found->second.size());
    for (const auto& [key, weak] : found->second) targets.push_back(weak);
  }
  std::shared_ptr<TopicSubscriber> runner;
  for (const auto& weak : targets) {
    if ((runner = weak.lock())) break;
  }
  // The job runs on the server of the first live subscriber; with none alive nothing is queued.
  if (!runner) return 0;
  const std::size_t count = targets.size();
  runner->run_on_server([targets = std::move(targets), message] {
    for (const auto& weak : targets) {
      if (const auto subscriber = weak.lock()) (void)subscriber->deliver(message);
    }
  });
  // The count is taken before the job runs and includes expired or refusing targets, so 100
  // members return 100.
  return count;
}

std::size_t TopicHub::subscriber_count(std::string_view topic) {
  std::shared_lock lock(mutex_);
  const auto found = topics_.find(topic);
  // Counts entries, whose weak references may already have expired.
  return found == topics_.end() ? 0 : found->second.size();
}

}  // namespace ombrel
