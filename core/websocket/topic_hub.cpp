#include "core/websocket/topic_hub.hpp"

#include <mutex>

namespace ombrel {

TopicHub& TopicHub::process() {
  static TopicHub* hub = new TopicHub();  // never destroyed: sessions may outlive static destruction
  return *hub;
}

bool TopicHub::subscribe(const std::string& topic, const std::shared_ptr<TopicSubscriber>& subscriber) {
  std::unique_lock lock(mutex_);
  return topics_[topic].try_emplace(subscriber.get(), subscriber).second;
}

bool TopicHub::unsubscribe(const std::string& topic, const TopicSubscriber* subscriber) {
  std::unique_lock lock(mutex_);
  const auto found = topics_.find(topic);
  if (found == topics_.end()) return false;
  const bool removed = found->second.erase(subscriber) > 0;
  if (found->second.empty()) topics_.erase(found);
  return removed;
}

std::size_t TopicHub::publish(std::string_view topic, const std::shared_ptr<const OutgoingMessage>& message) {
  std::shared_lock lock(mutex_);
  const auto found = topics_.find(topic);
  if (found == topics_.end()) return 0;
  std::size_t taken = 0;
  for (const auto& [key, weak] : found->second) {
    if (const auto subscriber = weak.lock(); subscriber && subscriber->deliver(message)) ++taken;
  }
  return taken;
}

std::size_t TopicHub::subscriber_count(std::string_view topic) {
  std::shared_lock lock(mutex_);
  const auto found = topics_.find(topic);
  return found == topics_.end() ? 0 : found->second.size();
}

}  // namespace ombrel
