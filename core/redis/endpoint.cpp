/*
 * Turns a Redis URL into an Endpoint and an Endpoint into a description without the password.
 * parse_url removes the scheme, then the query, then any user:password@ prefix, and reads what is
 * left as a socket path or as host, port and db. Each refusal is returned as a message string, and
 * any field the URL leaves out keeps Endpoint's default.
 */
#include "core/redis/endpoint.hpp"

#include <charconv>

namespace ombrel::redis {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded; a broken escape stays as written.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Decodes only when two characters follow the '%': "p%40ss" gives "p@ss", while "%4z" and a
    // trailing "%4" are copied as written.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_digit(text[i + 1]), low = hex_digit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

template <class Int>
bool parse_number(std::string_view text, Int& out) {
  if (text.empty()) return false;
  // Fails on a sign or a letter, on text left after the digits and on a value beyond Int's range,
  // so "70000" is refused as a 16-bit port.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// "db=N" among the query's &-separated pairs; others are ignored.
bool read_query(std::string_view query, Endpoint& endpoint) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // When several pairs say db=, the last one wins; a db= with nothing after it is refused.
    if (pair.starts_with("db=") && !parse_number(pair.substr(3), endpoint.db)) return false;
  }
  return true;
}

}  // namespace

std::string Endpoint::describe() const {
  const std::string db_text = std::to_string(db);
  if (transport == Transport::unix_socket) return "unix://" + path + "?db=" + db_text;
  const bool v6 = host.find(':') != std::string::npos;
  const std::string shown_host = v6 ? "[" + host + "]" : host;
  return std::string(transport == Transport::tls ? "rediss://" : "redis://") + shown_host + ":" +
         std::to_string(port) + "/" + db_text;
}

std::variant<Endpoint, std::string> parse_url(std::string_view url) {
  Endpoint endpoint;
  std::string_view rest;
  if (url.starts_with("redis://")) {
    rest = url.substr(8);
  } else if (url.starts_with("rediss://")) {
    endpoint.transport = Endpoint::Transport::tls;
    rest = url.substr(9);
  } else if (url.starts_with("unix://")) {
    endpoint.transport = Endpoint::Transport::unix_socket;
    rest = url.substr(7);
  } else {
    return std::string("connection string must start with redis://, rediss:// or unix://");
  }

  std::string_view query;
  if (const std::size_t mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  if (!read_query(query, endpoint)) return std::string("connection string has a db that is not a number");

  // user:password@ ends at the last '@' before the path, so a password may hold '@'.
  const std::size_t path_start = endpoint.transport == Endpoint::Transport::unix_socket ? rest.find("@/") : rest.find('/');
  const std::size_t at = rest.substr(0, path_start == std::string_view::npos ? rest.size() : path_start + 1).rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    // Only the first colon separates the user, so a password may contain colons; ":pw" sets just
    // the password, and "user:" sets an empty one.
    const std::size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos) {
      // A lone word is the password (the default user's), as redis-cli reads it.
      if (!userinfo.empty()) endpoint.password = percent_decoded(userinfo);
    } else {
      if (colon > 0) endpoint.username = percent_decoded(userinfo.substr(0, colon));
      endpoint.password = percent_decoded(userinfo.substr(colon + 1));
    }
  }

  if (endpoint.transport == Endpoint::Transport::unix_socket) {
    if (!rest.starts_with('/')) return std::string("unix:// connection string needs an absolute socket path");
    endpoint.path = percent_decoded(rest);
    return endpoint;
  }

  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view path = rest.size() > authority.size() ? rest.substr(authority.size() + 1) : std::string_view();
  if (!path.empty() && !parse_number(path, endpoint.db)) {
    return std::string("connection string has a db that is not a number");
  }
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::string("connection string has an unclosed [ in its host");
    endpoint.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (after.starts_with(':')) port_text = after.substr(1);
    else if (!after.empty()) return std::string("connection string has text after its host");
  } else {
    // Without brackets the last colon starts the port; with no colon, substr(0, npos) takes the
    // whole authority as host, and an empty host falls back to 127.0.0.1.
    const std::size_t colon = authority.rfind(':');
    endpoint.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (endpoint.host.empty()) endpoint.host = "127.0.0.1";
  // An empty port, as in "h:", keeps 6379; 0 is refused along with anything parse_number rejects.
  if (!port_text.empty() && (!parse_number(port_text, endpoint.port) || endpoint.port == 0)) {
    return std::string("connection string has a port that is not a number from 1 to 65535");
  }
  return endpoint;
}

}  // namespace ombrel::redis
