/*
 * Decides from header fields alone whether an upgrade request may reach a WebSocket handler.
 * tokens splits every same-named field at commas and trims spaces and tabs, feeding has_token and
 * offered_subprotocols; single_field insists on exactly one occurrence. check_handshake runs its
 * tests in a fixed order, so a request with several faults gets the first one's status.
 */
#include "core/websocket/handshake.hpp"

#include <algorithm>

#include "core/base/ascii.hpp"

namespace ombrel {

namespace {

// The comma-separated tokens of every field called `name`, trimmed.
std::vector<std::string_view> tokens(const HeaderList& headers, std::string_view name) {
  std::vector<std::string_view> found;
  for (const auto& [field, value] : headers) {
    // Names are matched exactly, not ignoring case, so the lookups below find a field only when it
    // is stored under the lower-case name they pass.
    if (field != name) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view token = rest.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      // Empty pieces are dropped: "a, ,b" yields "a" and "b".
      if (!token.empty()) found.push_back(token);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return found;
}

bool has_token(const HeaderList& headers, std::string_view name, std::string_view wanted) {
  const auto list = tokens(headers, name);
  return std::any_of(list.begin(), list.end(), [wanted](std::string_view token) { return equals_ignoring_ascii_case(token, wanted); });
}

std::optional<std::string_view> single_field(const HeaderList& headers, std::string_view name) {
  std::optional<std::string_view> found;
  for (const auto& [field, value] : headers) {
    if (field != name) continue;
    // Two Sec-WebSocket-Key fields thus count as none, and the handshake answers 400.
    if (found) return std::nullopt;  // repeated: not one value
    found = value;
  }
  return found;
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// 16 bytes in base64: 22 characters and "==", the last one carrying no
// stray bits.
bool is_key(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  if (!std::all_of(key.begin(), key.begin() + 22, is_base64_char)) return false;
  // Example: a key whose 22nd character is 'B' fails here though every character is valid base64.
  return std::string_view("AQgw").find(key[21]) != std::string_view::npos;
}

}  // namespace

bool asks_websocket(const HeaderList& headers) { return has_token(headers, "upgrade", "websocket"); }

std::optional<HandshakeRefusal> check_handshake(std::string_view method, unsigned version, const HeaderList& headers,
                                                const std::optional<std::vector<std::string>>& origins) {
  // Checked first, so a POST without a key answers 400, never 426.
  if (method != "GET" || version != 11 || !has_token(headers, "connection", "upgrade")) return HandshakeRefusal{400};
  const auto key = single_field(headers, "sec-websocket-key");
  if (!key || !is_key(*key)) return HandshakeRefusal{400};
  const auto version_field = single_field(headers, "sec-websocket-version");
  if (!version_field || *version_field != "13") return HandshakeRefusal{426, true};
  if (origins) {
    const auto origin = single_field(headers, "origin");
    // The comparison is exact and case-sensitive, and a missing Origin fails whenever a list is
    // set.
    if (!origin || std::find(origins->begin(), origins->end(), *origin) == origins->end()) {
      return HandshakeRefusal{403};
    }
  }
  return std::nullopt;
}

std::vector<std::string> offered_subprotocols(const HeaderList& headers) {
  std::vector<std::string> offered;
  for (const std::string_view token : tokens(headers, "sec-websocket-protocol")) offered.emplace_back(token);
  return offered;
}

}  // namespace ombrel
