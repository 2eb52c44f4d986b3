/*
 * Turns each cache operation into a batch of Redis commands plus a reader that interprets the
 * replies, and records a mutation in the shared event log only after its replies show success.
 * `plan` builds that pair; `run` sends the batch and blocks for the replies, while `start` sends
 * it asynchronously and hands the reader's result to the caller's callback. Keys are stored under
 * the prefix and values as JSON text. `scan` and `clear` walk the prefix with SCAN cursors, and
 * `entries` reads back at most `kMostListed` keys with their values and remaining TTLs.
 */
#include "core/cache/redis_store.hpp"

#include <algorithm>

namespace ombrel::cache {

namespace {

using redis::Command;
using redis::Outcome;
using redis::Reply;

Failure unavailable(const std::string& why) { return Failure{"cache unavailable: " + why}; }

// The connection failed, or the server refused a command (its own text).
std::optional<Failure> failed(const Outcome& outcome) {
  // A connection failure wins over reply errors. Every reply is checked, so one refused command
  // fails the whole operation even when the others in the batch succeeded.
  if (!outcome.ok()) return unavailable(outcome.failure);
  for (const Reply& reply : outcome.replies) {
    if (reply.is_error()) return Failure{"cache error: " + reply.text};
  }
  return std::nullopt;
}

// The expiry in whole milliseconds, to the nearest; none for no expiry.
std::optional<long long> expiry_ms(std::optional<Ttl> ttl) {
  if (!ttl) return std::nullopt;
  // Dividing by 1,000,000 with half added rounds to the nearest millisecond: 1,499,999 ticks gives
  // 1 ms and 400,000 gives 0, which `plan` treats as already expired.
  return (ttl->count() + 500'000) / 1'000'000;
}

// With no expiry, no PX is added and the SET stores the key without one.
void add_expiry(Command& command, std::optional<long long> ms) {
  if (!ms) return;
  command.push_back("PX");
  command.push_back(std::to_string(*ms));
}

// The prefix as a SCAN pattern that matches it literally.
std::string glob_literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Escaping the glob characters makes a prefix such as "a*b:" match only itself; callers then
    // append the "*".
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A nil reply means the key is absent and becomes JSON null, so a stored null reads the same as a
// missing key. Parsing is done without exceptions, and unparsable text fails with the unprefixed
// key in the message.
Result<Json> stored_value(const Reply& reply, std::string_view key) {
  if (reply.type == Reply::Type::nil) return Json(nullptr);
  Json value = Json::parse(reply.text, nullptr, false);
  if (value.is_discarded()) return Failure{"cache error: the value under \"" + std::string(key) + "\" is not JSON"};
  return value;
}

}  // namespace

// The reader indexes replies by position, so it depends on the order of the commands in `batch`.
struct RedisStore::Plan {
  std::vector<Command> batch;
  UniqueFunction<Result<Json>(Outcome&)> read;
};

RedisStore::RedisStore(redis::Endpoint endpoint, std::string prefix, std::chrono::milliseconds timeout,
                       std::optional<Ttl> default_ttl, std::shared_ptr<EventLog> events)
    : prefix_(std::move(prefix)),
      default_ttl_(default_ttl),
      events_(std::move(events)),
      client_(std::move(endpoint), redis::ClientOptions{timeout}) {}

RedisStore::Plan RedisStore::plan(RemoteOp op, std::string_view key, const Json& value,
                                  std::optional<Ttl> ttl) const {
  // `full` is the key sent to Redis; `name` is the caller's key, used in the log and in messages.
  // `events` is copied so each reader keeps the log alive while an asynchronous reply is pending.
  std::string full = prefix_ + std::string(key);
  std::string name(key);
  auto events = events_;
  // An explicit ttl overrides the default; with neither, `ms` is empty and nothing expires.
  const std::optional<long long> ms = expiry_ms(ttl ? ttl : default_ttl_);
  // An expiry that rounds to nothing stores nothing, like an entry that is
  // already gone: a write becomes a delete and a conditional store a test.
  const bool gone_at_once = ms && *ms <= 0;

  switch (op) {
    case RemoteOp::get:
      return {{{"GET", std::move(full)}}, [name](Outcome& outcome) -> Result<Json> {
                if (auto failure = failed(outcome)) return *failure;
                return stored_value(outcome.replies[0], name);
              }};

    case RemoteOp::set: {
      Command command;
      if (gone_at_once) {
        command = {"DEL", std::move(full)};
      } else {
        command = {"SET", std::move(full), write_json(value)};
        add_expiry(command, ms);
      }
      return {{std::move(command)}, [name, events](Outcome& outcome) -> Result<Json> {
                if (auto failure = failed(outcome)) return *failure;
                events->record("set", name);
                return Json(nullptr);
              }};
    }

    case RemoteOp::remove:
      return {{{"DEL", std::move(full)}}, [name, events](Outcome& outcome) -> Result<Json> {
                if (auto failure = failed(outcome)) return *failure;
                // DEL answers with the number of keys removed, so "delete" is recorded only when
                // the key existed.
                const bool present = outcome.replies[0].integer > 0;
                if (present) events->record("delete", name);
                return Json(present);
              }};

    case RemoteOp::exists:
      return {{{"EXISTS", std::move(full)}}, [](Outcome& outcome) -> Result<Json> {
                if (auto failure = failed(outcome)) return *failure;
                return Json(outcome.replies[0].integer > 0);
              }};

    case RemoteOp::get_or_set: {
      if (gone_at_once) {
        // Only the GET is sent. When the key is absent, "set" is still recorded and the fallback
        // returned, although nothing is stored.
        return {{{"GET", std::move(full)}}, [name, events, value](Outcome& outcome) -> Result<Json> {
                  if (auto failure = failed(outcome)) return *failure;
                  if (outcome.replies[0].type != Reply::Type::nil) return stored_value(outcome.replies[0], name);
                  events->record("set", name);
                  return value;
                }};
      }
      // Pipelined: the GET answers with whichever value the SET NX left.
      Command store{"SET", full, write_json(value), "NX"};
      add_expiry(store, ms);
      return {{std::move(store), {"GET", std::move(full)}}, [name, events, value](Outcome& outcome) -> Result<Json> {
                if (auto failure = failed(outcome)) return *failure;
                // SET NX answers OK when it stored the value and nil when the key was already
                // there.
                if (outcome.replies[0].type != Reply::Type::nil) {
                  events->record("set", name);
                  return value;
                }
                // Not stored; the other writer's value, unless it vanished
                // between the two commands (then ours stands, unstored).
                if (outcome.replies[1].type == Reply::Type::nil) return value;
                return stored_value(outcome.replies[1], name);
              }};
    }

    case RemoteOp::exists_or_set: {
      Command command;
      if (gone_at_once) {
        command = {"EXISTS", std::move(full)};
      } else {
        command = {"SET", std::move(full), write_json(value), "NX"};
        add_expiry(command, ms);
      }
      return {{std::move(command)}, [name, events, gone_at_once](Outcome& outcome) -> Result<Json> {
                if (auto failure = failed(outcome)) return *failure;
                const Reply& reply = outcome.replies[0];
                // With EXISTS, a positive count means present; with SET NX, a nil reply means
                // present.
                const bool present = gone_at_once ? reply.integer > 0 : reply.type == Reply::Type::nil;
                if (!present) events->record("set", name);
                return Json(present);
              }};
    }

    case RemoteOp::delete_or_set: {
      std::vector<Command> batch;
      if (gone_at_once) {
        batch.push_back({"DEL", std::move(full)});
      } else {
        Command store{"SET", full, write_json(value)};
        add_expiry(store, ms);
        // MULTI makes the DEL and SET one step. Replies 0 to 2 are the acknowledgements; reply 3,
        // from EXEC, is the array [DEL count, SET reply]. An aborted EXEC is not an array and
        // fails below.
        batch = {{"MULTI"}, {"DEL", std::move(full)}, std::move(store), {"EXEC"}};
      }
      return {std::move(batch), [name, events, value, gone_at_once](Outcome& outcome) -> Result<Json> {
                if (auto failure = failed(outcome)) return *failure;
                const Reply& deleted = gone_at_once ? outcome.replies[0] : outcome.replies[3];
                long long count = deleted.integer;
                if (!gone_at_once) {
                  if (deleted.type != Reply::Type::array || deleted.elements.size() != 2) {
                    return Failure{"cache error: the transaction was not run"};
                  }
                  for (const Reply& reply : deleted.elements) {
                    if (reply.is_error()) return Failure{"cache error: " + reply.text};
                  }
                  count = deleted.elements[0].integer;
                }
                // "set" is recorded last, so it ends up first in the newest-first log.
                if (count > 0) events->record("delete", name);
                events->record("set", name);
                return value;
              }};
    }
  }
  // This is reached only for a value outside the enumeration; the reader fails whatever the empty
  // batch returns.
  return {{}, [](Outcome&) -> Result<Json> { return Failure{"cache error: unknown operation"}; }};
}

Result<Json> RedisStore::run(RemoteOp op, std::string_view key, const Json& value, std::optional<Ttl> ttl) {
  Plan work = plan(op, key, value, ttl);
  Outcome outcome = client_.call(std::move(work.batch));
  return work.read(outcome);
}

void RedisStore::start(RemoteOp op, std::string_view key, const Json& value, std::optional<Ttl> ttl,
                       UniqueFunction<void(Result<Json>)> done) {
  Plan work = plan(op, key, value, ttl);
  // The reader is moved into the callback, so it outlives this frame and runs once the replies
  // arrive.
  client_.call_async(std::move(work.batch),
                     [read = std::move(work.read), done = std::move(done)](Outcome outcome) mutable {
                       done(read(outcome));
                     });
}

// The server may return a key more than once, and COUNT is only a hint for the page size. The
// result keeps the server's order.
Result<std::vector<std::string>> RedisStore::scan(std::size_t most) {
  std::vector<std::string> keys;
  const std::string pattern = glob_literal(prefix_) + "*";
  std::string cursor = "0";
  do {
    Outcome outcome = client_.call({{"SCAN", cursor, "MATCH", pattern, "COUNT", "1000"}});
    if (auto failure = failed(outcome)) return *failure;
    const Reply& reply = outcome.replies[0];
    if (reply.type != Reply::Type::array || reply.elements.size() != 2) {
      return Failure{"cache error: unexpected reply to SCAN"};
    }
    cursor = reply.elements[0].text;
    for (const Reply& key : reply.elements[1].elements) {
      // The bound is checked before each push, so at most `most` keys are returned and scanning
      // stops as soon as it is reached.
      if (keys.size() == most) return keys;
      keys.push_back(key.text);
    }
  } while (cursor != "0");
  return keys;
}

Result<Done> RedisStore::clear() {
  // SCAN may return a key twice; UNLINK does not mind. The cursor walk
  // stays cheap for the server, unlike KEYS, and never touches other keys.
  const std::string pattern = glob_literal(prefix_) + "*";
  std::string cursor = "0";
  do {
    Outcome outcome = client_.call({{"SCAN", cursor, "MATCH", pattern, "COUNT", "1000"}});
    if (auto failure = failed(outcome)) return *failure;
    const Reply& reply = outcome.replies[0];
    if (reply.type != Reply::Type::array || reply.elements.size() != 2) {
      return Failure{"cache error: unexpected reply to SCAN"};
    }
    cursor = reply.elements[0].text;
    // Each page is unlinked before the next SCAN, so a failure midway leaves earlier pages removed
    // and records no "clear".
    if (!reply.elements[1].elements.empty()) {
      Command unlink{"UNLINK"};
      for (const Reply& key : reply.elements[1].elements) unlink.push_back(key.text);
      Outcome removed = client_.call({std::move(unlink)});
      if (auto failure = failed(removed)) return *failure;
    }
  } while (cursor != "0");
  // "clear" is recorded only after every page has been unlinked.
  events_->record("clear", std::nullopt);
  return Done{};
}

Result<Json> RedisStore::entries() {
  Result<std::vector<std::string>> listed = scan(kMostListed);
  if (!listed.ok()) return Failure{listed.error()};
  std::vector<std::string>& keys = *listed;
  // Sorting and removing duplicates drops repeated SCAN results and gives byte order, like the
  // in-memory listing.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  Json entries = Json::array();
  if (keys.empty()) return entries;

  std::vector<Command> batch;
  // Two commands per key put key i's value at reply 2i and its TTL at reply 2i+1.
  batch.reserve(keys.size() * 2);
  for (const std::string& key : keys) {
    batch.push_back({"GET", key});
    batch.push_back({"PTTL", key});
  }
  Outcome outcome = client_.call(std::move(batch));
  // Only a connection failure fails the listing; a per-key error reply is not a string and that
  // key is skipped below.
  if (!outcome.ok()) return unavailable(outcome.failure);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Reply& value = outcome.replies[2 * i];
    const Reply& ttl = outcome.replies[2 * i + 1];
    if (value.type != Reply::Type::string) continue;  // gone meanwhile, or not ours to read
    Json parsed = Json::parse(value.text, nullptr, false);
    if (parsed.is_discarded()) continue;
    // A negative PTTL (no expiry, or key gone) becomes null. Otherwise milliseconds are floored to
    // seconds, so 1999 gives 1.
    Json ttl_remaining = ttl.integer >= 0 ? Json(ttl.integer / 1000) : Json(nullptr);
    // Every listed key matched the prefix pattern, so removing `prefix_.size()` characters leaves
    // the caller's key.
    entries.push_back(Json{{"key", keys[i].substr(prefix_.size())},
                           {"ttl_remaining_secs", std::move(ttl_remaining)},
                           {"value", std::move(parsed)}});
  }
  return entries;
}

}  // namespace ombrel::cache
