#pragma once
// Where a Redis server is and how to log in: read from a URL
// (redis://[user:password@]host:port/db, rediss://... for TLS,
// unix:///path?db=N) or from separate fields.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ombrel::redis {

struct Endpoint {
  enum class Transport {
    tcp,          ///< plain TCP to host:port
    tls,          ///< TLS over TCP, the server's certificate checked against `ca_file` or the system's CAs
    unix_socket,  ///< a unix-domain socket at `path`
  };
  Transport transport = Transport::tcp;
  std::string host = "127.0.0.1";
  std::uint16_t port = 6379;
  std::string path;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::uint64_t db = 0;
  /// PEM file of the CAs a TLS server's certificate must chain to; empty
  /// for the system's default ones.
  std::string ca_file;

  /// "redis://host:port/db" and the like, never with the password: fit for
  /// logs and error messages.
  std::string describe() const;
};

/// The endpoint a URL names, or why it names none (the text never repeats
/// the password).
std::variant<Endpoint, std::string> parse_url(std::string_view url);

}  // namespace ombrel::redis
