#pragma once
// The cache's bounded log of mutations, newest first, shared by the cache
// and by a networked store that records on its I/O thread.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.hpp"
#include "core/base/json.hpp"
#include "core/base/poison_lock.hpp"

namespace ombrel::cache {

/// One mutation in the log.
struct CacheEvent {
  std::string op;                  // "set", "delete" or "clear"
  std::optional<std::string> key;  // none for "clear"
  std::uint64_t at_ms = 0;         // wall clock, ms since the Unix epoch
};

class EventLog {
 public:
  /// Keeps at most `max_events` events (at least 1).
  explicit EventLog(std::uint64_t max_events) : max_events_(max_events < 1 ? 1 : max_events) {}

  /// Pushes an event at the front, dropping the oldest beyond the bound;
  /// silently nothing when the lock is broken.
  void record(std::string_view op, std::optional<std::string_view> key) {
    CacheEvent event{std::string(op), key ? std::optional<std::string>(*key) : std::nullopt, wall_clock_ms()};
    auto log = events_.write();
    if (!log) return;
    log->push_front(std::move(event));
    while (log->size() > max_events_) log->pop_back();
  }

  /// [{"at_ms", "key", "op"}, ...] newest first; empty when the lock is broken.
  Json to_json() {
    Json events = Json::array();
    if (auto log = events_.write()) {
      for (const CacheEvent& event : *log) {
        events.push_back(Json{{"at_ms", event.at_ms},
                              {"key", event.key ? Json(*event.key) : Json(nullptr)},
                              {"op", event.op}});
      }
    }
    return events;
  }

 private:
  PoisonLock<std::deque<CacheEvent>> events_;
  std::uint64_t max_events_;
};

}  // namespace ombrel::cache
