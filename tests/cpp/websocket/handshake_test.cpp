/*
 * Runs check_handshake over a table of requests, each kGood with at most one field replaced or
 * removed, and compares the refusal's status, counting no refusal as 0, with the expected one.
 * Further tests check that a repeated key is refused and how Upgrade and subprotocol tokens are
 * read.
 */
#include "core/websocket/handshake.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ombrel {
namespace {

const HeaderList kGood = {{"upgrade", "websocket"},
                          {"connection", "keep-alive, Upgrade"},
                          {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
                          {"sec-websocket-version", "13"},
                          {"origin", "https://good.example"}};

// Returns kGood without any field called name, then appends name: value unless value is empty, so
// with("origin", "") gives a request with no origin at all.
HeaderList with(std::string name, std::string value) {
  HeaderList headers;
  for (const auto& field : kGood) {
    if (field.first != name) headers.push_back(field);
  }
  if (!value.empty()) headers.emplace_back(name, value);
  return headers;
}

struct Case {
  const char* what;
  std::string method;
  unsigned version;
  HeaderList headers;
  // With nullopt the origin is not checked; with a list it must be present and match exactly, case
  // included, as the "GOOD" row shows.
  std::optional<std::vector<std::string>> origins;
  std::uint16_t refusal;  // 0: passes
};

TEST(Handshake, TableOfRequests) {
  const std::vector<std::string> listed = {"https://good.example"};
  const std::vector<Case> cases = {
      {"a good request", "GET", 11, kGood, std::nullopt, 0},
      {"a listed origin", "GET", 11, kGood, listed, 0},
      {"POST", "POST", 11, kGood, std::nullopt, 400},
      {"HTTP/1.0", "GET", 10, kGood, std::nullopt, 400},
      {"no connection upgrade", "GET", 11, with("connection", "keep-alive"), std::nullopt, 400},
      {"no key", "GET", 11, with("sec-websocket-key", ""), std::nullopt, 400},
      {"a key of 15 bytes", "GET", 11, with("sec-websocket-key", "dGhlIHNhbXBsZSBub25j"), std::nullopt, 400},
      {"a key with stray bits", "GET", 11, with("sec-websocket-key", "dGhlIHNhbXBsZSBub25jZR=="), std::nullopt, 400},
      {"a key with a bad character", "GET", 11, with("sec-websocket-key", "dGhlIHNhbXBsZSBub25j*Q=="), std::nullopt,
       400},
      {"version 8", "GET", 11, with("sec-websocket-version", "8"), std::nullopt, 426},
      {"no version", "GET", 11, with("sec-websocket-version", ""), std::nullopt, 426},
      {"an unlisted origin", "GET", 11, with("origin", "https://evil.example"), listed, 403},
      {"no origin where one is required", "GET", 11, with("origin", ""), listed, 403},
      {"an origin differing in case", "GET", 11, with("origin", "https://GOOD.example"), listed, 403},
  };
  for (const Case& c : cases) {
    const auto refusal = check_handshake(c.method, c.version, c.headers, c.origins);
    // c.what names the failing row.
    EXPECT_EQ(refusal ? refusal->status : 0, c.refusal) << c.what;
    if (refusal) {
      // names_version must be set exactly on the 426 rows, a wrong or missing version.
      EXPECT_EQ(refusal->names_version, c.refusal == 426) << c.what;
    }
  }
}

TEST(Handshake, RepeatedKeyIsRefused) {
  HeaderList headers = kGood;
  // The same key a second time; the request must still be refused, not merged.
  headers.emplace_back("sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ==");
  ASSERT_TRUE(check_handshake("GET", 11, headers, std::nullopt));
}

TEST(Handshake, UpgradeAndSubprotocolTokens) {
  // Token match ignores case and skips the other offered token.
  EXPECT_TRUE(asks_websocket({{"upgrade", "h2c, WebSocket"}}));
  EXPECT_FALSE(asks_websocket({{"upgrade", "h2c"}}));
  EXPECT_FALSE(asks_websocket({}));
  // Tokens from both lines are gathered in order, with blanks around each trimmed.
  const HeaderList offered = {{"sec-websocket-protocol", " chat.v1 ,chat.v2"}, {"sec-websocket-protocol", "x"}};
  EXPECT_EQ(offered_subprotocols(offered), (std::vector<std::string>{"chat.v1", "chat.v2", "x"}));
}

}  // namespace
}  // namespace ombrel
