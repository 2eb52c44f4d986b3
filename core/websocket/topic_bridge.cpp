/*
 * Bridges the process's topic hub to Redis pub/sub. use_topic_bridge, under a static mutex, builds
 * a TopicBridge from the parsed URL and installs it with the hub's set_relay, or installs none
 * when the URL is empty. The hub calls opened and closed as a topic gains its first or loses its
 * last local subscriber, and the bridge turns these into subscribe and unsubscribe calls on the
 * prefixed channel. publish sends a tagged PUBLISH through a separate client. Messages coming back
 * on the subscriber's thread are untagged and passed to the hub's deliver.
 */
#include "core/websocket/topic_bridge.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <variant>

#include "core/redis/client.hpp"
#include "core/redis/subscriber.hpp"
#include "core/server/terminal.hpp"
#include "core/websocket/topic_hub.hpp"

namespace ombrel {

namespace {

constexpr char kText = 't';
constexpr char kBinary = 'b';

void log_line(const std::string& text) { write_stderr_line("ombrel: topics: " + text + "\n"); }

// Lost publishes are reported at most once a second, the others in that
// second counted into the next report: an outage under load must not turn
// into a flood of lines.
class LossReport {
 public:
  void lost(std::string_view topic, const std::string& failure) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    std::int64_t last = last_ms_.load(std::memory_order_relaxed);
    // The first loss compares against -1,000,000, so with a clock reading of 0 or more the gap
    // exceeds a second and it is reported. Within a second of a report, or when another thread
    // wins the compare-exchange, the loss is only counted.
    if (now - last < 1000 || !last_ms_.compare_exchange_strong(last, now)) {
      unreported_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // The reporting thread takes and clears the count, so each counted loss is named in one
    // report.
    const std::uint64_t more = unreported_.exchange(0, std::memory_order_relaxed);
    log_line("publish to \"" + std::string(topic) + "\" lost: " + failure +
             (more > 0 ? " (and " + std::to_string(more) + " more since the last report)" : ""));
  }

 private:
  std::atomic<std::int64_t> last_ms_{-1'000'000};
  std::atomic<std::uint64_t> unreported_{0};
};

class TopicBridge final : public TopicRelay {
 public:
  TopicBridge(const redis::Endpoint& endpoint, std::string prefix)
      : prefix_(std::move(prefix)),
        publisher_(endpoint, redis::ClientOptions{std::chrono::milliseconds(kPublishTimeoutMs)}),
        subscriber_(endpoint, redis::SubscriberEvents{
                                  [this](std::string_view channel, std::string_view payload) {
                                    arrived(channel, payload);
                                  },
                                  [where = endpoint.describe()](const std::string& failure) {
                                    // An empty failure string is logged as a resubscription; any
                                    // other text is logged as lost subscriptions.
                                    log_line(failure.empty() ? "subscribed again at " + where
                                                             : "subscriptions lost: " + failure);
                                  }}) {}

  void opened(const std::string& topic) override { subscriber_.subscribe(prefix_ + topic); }
  void closed(const std::string& topic) override { subscriber_.unsubscribe(prefix_ + topic); }

  std::size_t publish(std::string_view topic, const std::shared_ptr<const OutgoingMessage>& message) override {
    std::string payload;
    payload.reserve(message->payload.size() + 1);
    payload += message->text ? kText : kBinary;
    payload += message->payload;
    redis::Outcome outcome = publisher_.call({{"PUBLISH", prefix_ + std::string(topic), std::move(payload)}});
    // A failed call is counted as a loss and returns 0, the same count as a publish nobody
    // received.
    if (!outcome.ok()) {
      losses_.lost(topic, outcome.failure);
      return 0;
    }
    const redis::Reply& reply = outcome.replies[0];
    if (reply.type != redis::Reply::Type::integer) {
      losses_.lost(topic, reply.is_error() ? reply.text : "an answer that is not a count");
      return 0;
    }
    // PUBLISH answers with the number of receiving connections; a negative integer is clamped to
    // 0.
    return reply.integer > 0 ? static_cast<std::size_t>(reply.integer) : 0;
  }

 private:
  // On the subscriber's I/O thread, in Redis's order.
  void arrived(std::string_view channel, std::string_view payload) {
    // Channels outside the prefix, empty payloads and unknown tag bytes are dropped without a log
    // line.
    if (!channel.starts_with(prefix_) || payload.empty() || (payload[0] != kText && payload[0] != kBinary)) return;
    auto message = std::make_shared<OutgoingMessage>();
    message->text = payload[0] == kText;
    message->payload.assign(payload.substr(1));
    // Cutting the prefix undoes the prefix_ + topic used in opened and publish.
    TopicHub::process().deliver(channel.substr(prefix_.size()), message);
  }

  const std::string prefix_;
  LossReport losses_;
  redis::Client publisher_;
  redis::Subscriber subscriber_;  // last: its thread calls back into the members above
};

// The values of the last successful installation; the pid stops a forked child from matching them.
struct Installed {
  std::string url;
  std::string prefix;
  std::string ca_file;
  pid_t pid = 0;
};

}  // namespace

std::optional<std::string> use_topic_bridge(const std::string& url, const std::string& prefix,
                                            const std::string& ca_file) {
  static std::mutex mutex;
  static Installed installed;
  std::lock_guard lock(mutex);
  // A forked child has its parent's bridge but not its threads: it needs its own.
  if (installed.url == url && installed.prefix == prefix && installed.ca_file == ca_file &&
      installed.pid == ::getpid()) {
    return std::nullopt;
  }
  std::shared_ptr<TopicRelay> relay;
  if (!url.empty()) {
    auto parsed = redis::parse_url(url);
    // A URL that fails to parse returns the problem. The installed relay and the recorded values
    // stay unchanged.
    if (auto* problem = std::get_if<std::string>(&parsed)) return "server.pubsub_url: " + *problem;
    auto& endpoint = std::get<redis::Endpoint>(parsed);
    endpoint.ca_file = ca_file;
    relay = std::make_shared<TopicBridge>(endpoint, prefix);
  }
  std::shared_ptr<TopicRelay> replaced = TopicHub::process().set_relay(std::move(relay));
  installed = Installed{url, prefix, ca_file, ::getpid()};
  replaced.reset();  // outside the hub's lock: its subscriber thread may be delivering
  return std::nullopt;
}

}  // namespace ombrel
