/*
 * Checks that append_access_entry adds one newline-terminated line per access-log format after
 * whatever the string already holds, or adds nothing when the format is off. It also checks that
 * access_log_named turns only the exact format names into values.
 */
#include "core/server/terminal.hpp"

#include <gtest/gtest.h>

namespace ombrel {
namespace {

// 2001-09-09T01:46:40.042Z
const auto kAnswered = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'000'000'000'042));

// The "kept|" prefix shows the entry is appended rather than replacing the buffer. Every field
// except path and status is fixed, and 7 appears as the elapsed milliseconds, "(7ms)".
std::string line_of(AccessLog format, std::string_view path, std::uint16_t status) {
  std::string out = "kept|";
  append_access_entry(out, format, AccessEntry{"127.0.0.1:5000", "GET", path, status, 7, kAnswered});
  return out;
}

TEST(AccessLogLine, EveryFormatAppendsOneCompleteLine) {
  // The color format wraps method, path and status in terminal escape sequences. Status 1000 is
  // printed as given in the JSON case, so the formatter applies no range to it.
  const std::tuple<AccessLog, std::string_view, std::uint16_t, std::string> cases[] = {
      {AccessLog::color, "/a", 200,
       "127.0.0.1:5000 \x1b[36mGET\x1b[0m \x1b[34m/a\x1b[0m -> \x1b[32m200\x1b[0m (7ms)\n"},
      {AccessLog::plain, "/a", 404, "127.0.0.1:5000 GET /a -> 404 (7ms)\n"},
      // Keys in byte order; a path that is not valid UTF-8 or holds quotes
      // still gives one valid JSON line.
      {AccessLog::json, "/q\"\n\xff", 1000,
       "{\"method\":\"GET\",\"milliseconds\":7,\"path\":\"/q\\\"\\n\xef\xbf\xbd\",\"peer\":\"127.0.0.1:5000\","
       "\"status\":1000,\"timestamp\":\"2001-09-09T01:46:40.042Z\"}\n"},
      {AccessLog::off, "/a", 200, ""},
  };
  for (const auto& [format, path, status, expected] : cases) {
    // Streaming the format's integer value identifies the failing case.
    EXPECT_EQ(line_of(format, path, status), "kept|" + expected) << static_cast<int>(format);
  }
}

TEST(AccessLogLine, FormatsAreKnownByTheirExactNames) {
  EXPECT_EQ(access_log_named("color"), AccessLog::color);
  EXPECT_EQ(access_log_named("plain"), AccessLog::plain);
  EXPECT_EQ(access_log_named("json"), AccessLog::json);
  EXPECT_EQ(access_log_named("off"), AccessLog::off);
  // Matching is exact and case-sensitive, so a misspelling, another case, a trailing blank or an
  // empty name each give nullopt.
  for (const std::string_view unknown : {"", "colour", "Color", "off ", "none"}) {
    EXPECT_EQ(access_log_named(unknown), std::nullopt) << unknown;
  }
}

}  // namespace
}  // namespace ombrel
