#pragma once
// The "redis" driver: every cache operation is one batch of Redis commands
// on the process's pipelined connection (core/redis), keys under a prefix,
// values as their JSON text, expiry by the server (PX, in milliseconds).
//
// What the in-memory driver does in two steps is one step here: get_or_set
// and exists_or_set store with SET NX, delete_or_set is MULTI/DEL/SET/EXEC,
// so concurrent callers in any process see one winner. The event log stays
// per process. clear removes only the keys under the prefix (SCAN, UNLINK);
// the snapshot lists at most kMostListed of them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/base/unique_function.hpp"
#include "core/cache/event_log.hpp"
#include "core/cache/result.hpp"
#include "core/redis/client.hpp"

namespace ombrel::cache {

/// The operations a caller can start without waiting for them.
enum class RemoteOp {
  get,            ///< the value, or null
  set,            ///< null
  remove,         ///< whether the key was there
  exists,         ///< whether the key is there
  get_or_set,     ///< the live value, else the one given (stored)
  delete_or_set,  ///< the value given (stored in place of any other)
  exists_or_set,  ///< whether the key was there (else the value is stored)
};

class RedisStore {
 public:
  /// Snapshots list at most this many keys.
  static constexpr std::size_t kMostListed = 1000;

  RedisStore(redis::Endpoint endpoint, std::string prefix, std::chrono::milliseconds timeout,
             std::optional<Ttl> default_ttl, std::shared_ptr<EventLog> events);

  /// Runs the operation and waits for its answer on the calling thread.
  /// `value` is ignored by the operations that take none.
  Result<Json> run(RemoteOp op, std::string_view key, const Json& value, std::optional<Ttl> ttl);
  /// Starts the operation; `done` runs on the client's I/O thread.
  void start(RemoteOp op, std::string_view key, const Json& value, std::optional<Ttl> ttl,
             UniqueFunction<void(Result<Json>)> done);

  /// Removes every key under the prefix, a batch at a time.
  Result<Done> clear();
  /// The snapshot's "entries": at most kMostListed keys under the prefix, by key in byte order.
  Result<Json> entries();

  const redis::Endpoint& endpoint() const noexcept { return client_.endpoint(); }

 private:
  struct Plan;
  Plan plan(RemoteOp op, std::string_view key, const Json& value, std::optional<Ttl> ttl) const;
  /// The keys under the prefix, at most `most`, by SCAN.
  Result<std::vector<std::string>> scan(std::size_t most);

  std::string prefix_;
  std::optional<Ttl> default_ttl_;
  std::shared_ptr<EventLog> events_;
  redis::Client client_;
};

}  // namespace ombrel::cache
