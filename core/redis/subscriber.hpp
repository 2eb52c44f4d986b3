#pragma once
// A Redis connection in subscribed mode, with an I/O thread of its own
// ("ombrel-redis-sub"): it holds a set of channels, SUBSCRIBEs to each once
// connected, and hands every message pushed on them to one callback.
//
// It connects at once and, after a failure, again after a backoff (50 ms,
// doubling to 2 s), each time SUBSCRIBEing every channel still held, so
// that a restarted Redis gets the subscriptions back without anyone asking.
// Messages published while it was away are gone: Redis keeps none.
//
// A connection that goes quiet without closing (a peer or a network path
// that died without a word) would otherwise hold the subscriptions forever
// while every message is lost: it PINGs every second, and a connection that
// has not answered, or not finished opening, by the next second is dropped
// and opened again.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/redis/endpoint.hpp"

namespace ombrel::redis {

struct SubscriberEvents {
  /// A message on a held channel; runs on the I/O thread, in the order
  /// Redis sent them, and must not wait for anything.
  std::function<void(std::string_view channel, std::string_view payload)> message;
  /// The connection changed: `failure` says why it was lost (or could not
  /// open), empty when it is subscribed again. Never repeats the password.
  std::function<void(const std::string& failure)> state;
};

class Subscriber {
 public:
  Subscriber(Endpoint endpoint, SubscriberEvents events);
  /// Closes the connection and stops the I/O thread; no event runs after.
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  /// Adds a channel to the held set (from any thread; returns at once).
  void subscribe(std::string channel);
  /// Drops a channel from the held set (from any thread; returns at once).
  void unsubscribe(std::string channel);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ombrel::redis
