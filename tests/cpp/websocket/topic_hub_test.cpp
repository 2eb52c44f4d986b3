/*
 * Tests TopicHub with recording subscribers. A publish hands one shared message to each subscriber
 * of a topic and returns how many accepted it, and destroyed or unsubscribed subscribers get
 * nothing. A fan-out past kInlineFanOut becomes one job handed to a subscriber's run_on_server.
 * With a relay set, publishes go only to the relay, and deliver feeds the local subscribers.
 * Recorder keeps handed jobs instead of running them, so each test decides when deferred work
 * runs.
 */
#include "core/websocket/topic_hub.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ombrel {
namespace {

struct Recorder final : TopicSubscriber {
  bool deliver(const std::shared_ptr<const OutgoingMessage>& message) override {
    // A refusing subscriber stores nothing, and publish leaves it out of its count.
    if (refusing) return false;
    got.push_back(message);
    return true;
  }
  // Kept, not run, so the test can show nothing is delivered before publish returns.
  void run_on_server(UniqueFunction<void()> job) override { handed.push_back(std::move(job)); }
  std::vector<UniqueFunction<void()>> handed;
  std::vector<std::shared_ptr<const OutgoingMessage>> got;
  bool refusing = false;
};

std::shared_ptr<const OutgoingMessage> text(std::string payload) {
  return std::make_shared<const OutgoingMessage>(OutgoingMessage{std::move(payload), true});
}

TEST(TopicHub, PublishReachesEverySubscriberWithOneSharedCopy) {
  TopicHub hub;
  auto a = std::make_shared<Recorder>();
  auto b = std::make_shared<Recorder>();
  auto elsewhere = std::make_shared<Recorder>();
  EXPECT_TRUE(hub.subscribe("room", a));
  EXPECT_FALSE(hub.subscribe("room", a));  // once per topic
  EXPECT_TRUE(hub.subscribe("room", b));
  EXPECT_TRUE(hub.subscribe("other", elsewhere));
  const auto message = text("hi");
  EXPECT_EQ(hub.publish("room", message), 2u);
  ASSERT_EQ(a->got.size(), 1u);
  // Same pointer, not just equal text: subscribers share one message object.
  EXPECT_EQ(a->got[0].get(), message.get());
  EXPECT_EQ(b->got[0].get(), message.get());
  EXPECT_TRUE(elsewhere->got.empty());
  EXPECT_EQ(hub.publish("nobody", message), 0u);
}

TEST(TopicHub, CountsOnlyThoseThatTookIt) {
  TopicHub hub;
  auto taking = std::make_shared<Recorder>();
  auto closing = std::make_shared<Recorder>();
  closing->refusing = true;
  hub.subscribe("t", taking);
  hub.subscribe("t", closing);
  EXPECT_EQ(hub.publish("t", text("x")), 1u);
}

TEST(TopicHub, GoneAndUnsubscribedReceiveNothing) {
  TopicHub hub;
  auto kept = std::make_shared<Recorder>();
  auto left = std::make_shared<Recorder>();
  {
    // Destroyed at the closing brace; the hub does not keep it alive, so the publish below counts
    // only kept.
    auto gone = std::make_shared<Recorder>();
    hub.subscribe("t", gone);
  }
  hub.subscribe("t", kept);
  hub.subscribe("t", left);
  EXPECT_TRUE(hub.unsubscribe("t", left.get()));
  // A repeated unsubscribe, or one for a topic never subscribed to, returns false.
  EXPECT_FALSE(hub.unsubscribe("t", left.get()));
  EXPECT_EQ(hub.publish("t", text("x")), 1u);
  EXPECT_TRUE(left->got.empty());
  EXPECT_TRUE(hub.unsubscribe("t", kept.get()));
  EXPECT_FALSE(hub.unsubscribe("never", kept.get()));
}

TEST(TopicHub, LargeFanOutRunsWhereASubscriberSaysAfterPublishReturns) {
  TopicHub hub;
  std::vector<std::shared_ptr<Recorder>> many;
  // The <= makes kInlineFanOut + 1 subscribers, one past the inline limit.
  for (std::size_t i = 0; i <= TopicHub::kInlineFanOut; ++i) {
    many.push_back(std::make_shared<Recorder>());
    hub.subscribe("big", many.back());
  }
  // The full count is returned at once, though nobody holds the message yet.
  EXPECT_EQ(hub.publish("big", text("x")), many.size());
  std::size_t handed = 0;
  for (const auto& one : many) {
    EXPECT_TRUE(one->got.empty());
    handed += one->handed.size();
  }
  // One job for the whole fan-out, not one per subscriber.
  ASSERT_EQ(handed, 1u);
  for (const auto& one : many) {
    // Running the jobs as the server would delivers to every subscriber exactly once.
    for (auto& job : one->handed) job();
  }
  for (const auto& one : many) EXPECT_EQ(one->got.size(), 1u);
}

// Records what the hub tells it as a trace ("+room" opened, "-room"
// closed, "publish room"), and publishes nowhere: only what it delivers
// back reaches the sockets.
struct TraceRelay final : TopicRelay {
  void opened(const std::string& topic) override { trace += "+" + topic + " "; }
  void closed(const std::string& topic) override { trace += "-" + topic + " "; }
  std::size_t publish(std::string_view topic, const std::shared_ptr<const OutgoingMessage>&) override {
    trace += "publish " + std::string(topic) + " ";
    // publish on the hub returns this value unchanged, which no local count in this test could
    // give.
    return 7;
  }
  std::string trace;
};

TEST(TopicHub, WithARelayAPublishReachesSocketsOnlyThroughIt) {
  TopicHub hub;
  auto early = std::make_shared<Recorder>();
  auto late = std::make_shared<Recorder>();
  // Subscribed before any relay exists, so set_relay opens it at once: "+held" leads the trace.
  hub.subscribe("held", early);
  auto relay = std::make_shared<TraceRelay>();
  // set_relay returns the previous relay, none here.
  EXPECT_EQ(hub.set_relay(relay), nullptr);
  hub.subscribe("room", late);
  hub.subscribe("room", early);  // not the first: no second opening
  EXPECT_EQ(hub.publish("room", text("x")), 7u);  // the relay's count, nothing local
  EXPECT_TRUE(late->got.empty());
  // deliver reaches the two local subscribers of room and returns 2.
  EXPECT_EQ(hub.deliver("room", text("back")), 2u);
  EXPECT_EQ(late->got.size(), 1u);
  hub.unsubscribe("room", late.get());
  hub.unsubscribe("room", early.get());
  // Only the last unsubscribe closes room; held stays open.
  EXPECT_EQ(relay->trace, "+held +room publish room -room ");

  EXPECT_EQ(hub.set_relay(nullptr), relay);
  // With the relay removed, publish is local again and adds nothing to the trace.
  EXPECT_EQ(hub.publish("held", text("y")), 1u);  // in-process again
  EXPECT_EQ(relay->trace, "+held +room publish room -room ");
}

}  // namespace
}  // namespace ombrel
