/*
 * Tests the monitor module through its public functions: reading a MonitorConfig from Settings,
 * normalising paths, replacing the process-wide config with configure, and turning a cache
 * snapshot into panel fields with build_panel_context. The fixture restores the default config
 * after each test, so a test that calls configure cannot leak its path into a later test.
 * Snapshots are JSON text parsed through J. A snapshot of the wrong shape must still yield a
 * complete panel that reports itself empty.
 */
#include "core/monitor/monitor.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/monitor/panel.hpp"

namespace ombrel::monitor {
namespace {

// Shorthand so that test rows can carry JSON as raw string literals.
Json J(std::string_view text) { return Json::parse(text); }

// Starts from default Settings and merges the parsed map in, so an empty object {} leaves every
// default in place.
Settings settings_with(std::string_view json) {
  Settings settings;
  settings.merge_map(J(json));
  return settings;
}

class Monitor : public ::testing::Test {
 protected:
  // configure changes state shared by every test in this binary. Resetting it here keeps
  // expectations on the default path independent of the order the tests run in.
  void TearDown() override { configure(MonitorConfig{}); }
};

TEST_F(Monitor, ConfigFromSettings) {
  // Each row gives a settings document and the path and enabled flag that from_settings must
  // produce. monitor.* wins over cache.monitor.*, and a present but blank monitor.path still
  // blocks the fallback. A non-string path such as 7 becomes "/7". A path made only of slashes or
  // blanks falls back to the default.
  struct Case {
    const char* settings;
    const char* path;
    bool enabled;
  };
  const Case cases[] = {
      {R"({})", "/__ombrel/monitor", false},
      {R"({"monitor": {"path": "admin/monitor/", "enabled": true}})", "/admin/monitor", true},
      {R"({"monitor": {"path": "  /ops//  "}})", "/ops", false},
      {R"({"monitor": {"path": "///"}})", "/__ombrel/monitor", false},
      {R"({"monitor": {"path": "   "}})", "/__ombrel/monitor", false},
      // A blank monitor.path is present: cache.monitor.path does not apply.
      {R"({"monitor": {"path": ""}, "cache": {"monitor": {"path": "/c"}}})", "/__ombrel/monitor", false},
      {R"({"cache": {"monitor": {"path": "/c", "enabled": "yes"}}})", "/c", true},
      {R"({"monitor": {"enabled": false}, "cache": {"monitor": {"enabled": true}}})", "/__ombrel/monitor", false},
      {R"({"monitor": {"path": 7}})", "/7", false},
  };
  for (const Case& c : cases) {
    // Attaches the settings text to any failure in this iteration, so the failing row can be
    // found.
    SCOPED_TRACE(c.settings);
    const MonitorConfig config = MonitorConfig::from_settings(settings_with(c.settings));
    EXPECT_EQ(config.path, c.path);
    EXPECT_EQ(config.enabled, c.enabled);
  }
}

// Unicode blanks (no-break space, ideographic space) are trimmed, trailing slashes are dropped and
// a leading slash is added. A leading double slash is kept, as "//a" shows. A result with nothing
// left becomes the default path.
TEST_F(Monitor, NormalizePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/__ombrel/monitor"}, {"/", "/__ombrel/monitor"}, {"a", "/a"}, {"a/b//", "/a/b"}, {"//a", "//a"},
      {"\u00A0/x\u3000", "/x"},
  };
  for (const auto& [text, wanted] : cases) EXPECT_EQ(normalize_path(text), wanted) << text;
}

TEST_F(Monitor, ConfigureReplacesWhatCurrentReturns) {
  EXPECT_EQ(current(), MonitorConfig{});
  configure(MonitorConfig{"/ops", true});
  EXPECT_EQ(current(), (MonitorConfig{"/ops", true}));
}

// The three snapshots are well-formed but empty, fields of the wrong type (entries a number, tasks
// an array), and a top-level array. All must give the same zero counts and the default path:
// missing or mistyped fields count as empty.
TEST_F(Monitor, PanelOfAnEmptyOrShapelessSnapshot) {
  for (const char* snapshot :
       {R"({"driver":"memory","entries":[],"events":[],"tasks":{"active_count":0,"task_count":0,"tasks":[]}})",
        R"({"entries":5,"tasks":[]})", R"([])"}) {
    SCOPED_TRACE(snapshot);
    const Json context = build_panel_context(J(snapshot));
    EXPECT_EQ(context["title"], "Ombrel Monitor");
    EXPECT_EQ(context["entry_badge"], "0 keys");
    EXPECT_EQ(context["event_badge"], "0 events");
    EXPECT_EQ(context["task_badge"], "0/0 tasks");
    EXPECT_EQ(context["empty_entries"], true);
    EXPECT_EQ(context["empty_events"], true);
    EXPECT_EQ(context["empty_tasks"], true);
    EXPECT_EQ(context["path"], "/__ombrel/monitor");
    EXPECT_EQ(context["json_path"], "/__ombrel/monitor/json");
    EXPECT_EQ(context["entry_rows"], Json::array());
  }
}

TEST_F(Monitor, PanelRowsAndPlaceholders) {
  // The path is kept with its trailing slash. It is normalised only when shown, so path is "/ops"
  // and json_path appends "/json" to that.
  configure(MonitorConfig{"/ops/", false});  // stored as given, shown normalised
  const Json context = build_panel_context(J(R"({
    "driver": "memory",
    "entries": [{"key": "a", "value": "text", "ttl_remaining_secs": 4},
                {"key": "b", "value": {"x": [1, 2]}, "ttl_remaining_secs": null},
                {"value": 1}],
    "events": [{"op": "clear", "key": null, "at_ms": 17}, {"op": "set", "key": ""}],
    "tasks": {"active_count": 1, "task_count": 2, "tasks": [
      {"id": "task-1", "status": "done", "delay_ms": null, "created_at_ms": 5},
      {"id": "task-2", "status": "pending", "delay_ms": 30}]}})"));
  EXPECT_EQ(context["driver_label"], "memory");
  // Values print as compact JSON, so a string keeps its quotes. A null ttl and an absent ttl both
  // show ∞, and an entry without a key gets an empty key cell.
  EXPECT_EQ(context["entry_rows"], J(R"([["a", "\"text\"", "4"], ["b", "{\"x\":[1,2]}", "∞"], ["", "1", "∞"]])"));
  // A null key shows as an em dash while an empty-string key stays empty. A missing at_ms also
  // becomes a dash.
  EXPECT_EQ(context["event_rows"], J(R"([["clear", "—", "17"], ["set", "", "—"]])"));
  EXPECT_EQ(context["task_rows"], J(R"([["task-1", "done", "—", "5"], ["task-2", "pending", "30", "—"]])"));
  // The badge takes active_count/task_count from the snapshot rather than counting rows.
  EXPECT_EQ(context["task_badge"], "1/2 tasks");
  EXPECT_EQ(context["entry_badge"], "3 keys");
  EXPECT_EQ(context["empty_tasks"], false);
  EXPECT_EQ(context["path"], "/ops");
  EXPECT_EQ(context["json_path"], "/ops/json");
  EXPECT_EQ(context["task_headers"], J(R"j(["Id", "Status", "Delay (ms)", "Created (ms)"])j"));
}

// The limit counts code points of the printed JSON, quotes included, not bytes. 158 é plus two
// quotes is exactly 160 and is kept whole. 159 code points of body print as 161, which is cut to
// the opening quote, 156 code points and "..." (1+156+3 = 160).
TEST(DisplayCacheValue, CutsAt160CodePoints) {
  // A JSON string of n characters prints as n + 2 with its quotes.
  const std::string e_acute = "\u00E9";  // two bytes
  auto quoted = [](const std::string& body) { return Json(body); };
  std::string body158;
  for (int i = 0; i < 158; ++i) body158 += e_acute;
  EXPECT_EQ(display_cache_value(quoted(body158)), "\"" + body158 + "\"");  // 160: whole

  const std::string body159 = body158 + "x";  // 161 code points
  std::string wanted = "\"";
  for (int i = 0; i < 156; ++i) wanted += e_acute;
  wanted += "...";
  EXPECT_EQ(display_cache_value(quoted(body159)), wanted);

  std::string emoji;
  for (int i = 0; i < 200; ++i) emoji += "\U0001F600";  // four bytes each
  // With four-byte code points the size 1 + 156*4 + 3 = 628 shows the cut falls between code
  // points.
  const std::string shown = display_cache_value(quoted(emoji));
  EXPECT_EQ(shown.size(), 1 + 156 * 4 + 3u);
  EXPECT_EQ(shown.substr(shown.size() - 3), "...");

  EXPECT_EQ(display_cache_value(Json(nullptr)), "null");
  // Object keys print sorted, so "a" comes before "b" whatever order they were given in.
  EXPECT_EQ(display_cache_value(J(R"({"b":1,"a":[true]})")), R"({"a":[true],"b":1})");
}

}  // namespace
}  // namespace ombrel::monitor
