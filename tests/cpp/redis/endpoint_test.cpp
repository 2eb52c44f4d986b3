/*
 * Table-driven test of parse_url. Each row gives a connection string and either the canonical text
 * describe() returns or the error text parse_url gives back. The rows cover default host, port and
 * db, percent-decoded credentials, a password given alone, IPv6 brackets, the last @ ending the
 * login, and unix sockets with a db query. Port 0, port 65536, non-numeric dbs, relative socket
 * paths and unknown schemes are refused.
 */
#include "core/redis/endpoint.hpp"

#include <gtest/gtest.h>

namespace ombrel::redis {
namespace {

struct Case {
  const char* url;
  const char* described;  // or the failure's text
  const char* username;
  const char* password;
};

class EndpointCases : public testing::TestWithParam<Case> {};

TEST_P(EndpointCases, ParsesOrSaysWhyNot) {
  const Case& c = GetParam();
  auto parsed = parse_url(c.url);
  // On failure the variant holds the message, and the row's described column holds the expected
  // message.
  if (auto* why = std::get_if<std::string>(&parsed)) {
    EXPECT_EQ(*why, c.described);
    return;
  }
  const Endpoint& endpoint = std::get<Endpoint>(parsed);
  EXPECT_EQ(endpoint.describe(), c.described);
  // value_or("-") lets an absent credential be compared with "-" in the row.
  EXPECT_EQ(endpoint.username.value_or("-"), c.username);
  EXPECT_EQ(endpoint.password.value_or("-"), c.password);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, EndpointCases,
    testing::Values(
        Case{"redis://localhost:6380/3", "redis://localhost:6380/3", "-", "-"},
        Case{"redis://", "redis://127.0.0.1:6379/0", "-", "-"},
        Case{"redis://u:p%40ss@h", "redis://h:6379/0", "u", "p@ss"},
        Case{"redis://:secret@h:1/", "redis://h:1/0", "-", "secret"},
        Case{"redis://secret@h", "redis://h:6379/0", "-", "secret"},
        Case{"redis://u:p@ss@h:7/2", "redis://h:7/2", "u", "p@ss"},  // the last @ ends the login
        Case{"rediss://[::1]:6390/1", "rediss://[::1]:6390/1", "-", "-"},
        Case{"unix:///run/redis.sock?db=4", "unix:///run/redis.sock?db=4", "-", "-"},
        Case{"unix://:pw@/run/redis.sock", "unix:///run/redis.sock?db=0", "-", "pw"},
        Case{"memcached://h", "connection string must start with redis://, rediss:// or unix://", "", ""},
        Case{"redis://h:0", "connection string has a port that is not a number from 1 to 65535", "", ""},
        Case{"redis://h:65536", "connection string has a port that is not a number from 1 to 65535", "", ""},
        Case{"redis://h/one", "connection string has a db that is not a number", "", ""},
        Case{"unix:///s?db=x", "connection string has a db that is not a number", "", ""},
        Case{"unix://s", "unix:// connection string needs an absolute socket path", "", ""},
        Case{"redis://[::1", "connection string has an unclosed [ in its host", "", ""}));

}  // namespace
}  // namespace ombrel::redis
