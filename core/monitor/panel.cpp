/*
 * Turns a cache snapshot into the flat context object that the monitor page is rendered from. The
 * helpers read members defensively: a wrong type or a missing member yields a shared static null
 * or empty array, a count of 0, or a placeholder string. So build_panel_context never throws
 * because of the snapshot's shape. Each table is built by passing one array through rows() with a
 * per-row function that maps an object to an array of cells. Entry values go through
 * display_cache_value, which caps their length.
 */
#include "core/monitor/panel.hpp"

#include <cstdint>
#include <string_view>

#include "core/monitor/monitor.hpp"

namespace ombrel::monitor {

namespace {

const std::string kNoValue = "\u2014";   // em dash: no key, no time, no delay
const std::string kNoExpiry = "\u221E";  // infinity: an entry that never expires

// Returns a reference to a function-local static null rather than a temporary, so callers may keep
// the reference. A non-object, such as a null or array snapshot, is treated like an object without
// the key.
const Json& member_or_null(const Json& object, const char* key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto found = object.find(key);
  return found == object.end() ? null_value : *found;
}

bool has_member(const Json& object, const char* key) { return object.is_object() && object.contains(key); }

std::string string_member(const Json& object, const char* key, const std::string& otherwise) {
  const Json& value = member_or_null(object, key);
  return value.is_string() ? value.get<std::string>() : otherwise;
}

// The member's JSON text when it is present (and, unless `null_counts`, not null).
std::string json_cell(const Json& object, const char* key, bool null_counts, const std::string& otherwise) {
  if (!has_member(object, key)) return otherwise;
  const Json& value = object.at(key);
  // With null_counts, a present null prints as the text null. Without it, null and absence both
  // give the placeholder, e.g. a null ttl_remaining_secs shows the infinity sign.
  if (value.is_null() && !null_counts) return otherwise;
  return write_json(value);
}

const Json& array_member(const Json& object, const char* key) {
  static const Json empty = Json::array();
  const Json& value = member_or_null(object, key);
  return value.is_array() ? value : empty;
}

// Only a non-negative integer counts: a negative number, a float, a string or a missing member
// gives 0, so -3 reads as 0 rather than wrapping.
std::uint64_t count_member(const Json& object, const char* key) {
  const Json& value = member_or_null(object, key);
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return 0;
}

Json headers(std::initializer_list<const char*> names) {
  Json row = Json::array();
  for (const char* name : names) row.push_back(name);
  return row;
}

Json entry_row(const Json& entry) {
  return Json::array({string_member(entry, "key", ""), display_cache_value(member_or_null(entry, "value")),
                      json_cell(entry, "ttl_remaining_secs", false, kNoExpiry)});
}

Json event_row(const Json& event) {
  return Json::array({string_member(event, "op", ""), string_member(event, "key", kNoValue),
                      json_cell(event, "at_ms", true, kNoValue)});
}

Json task_row(const Json& task) {
  return Json::array({string_member(task, "id", ""), string_member(task, "status", ""),
                      json_cell(task, "delay_ms", false, kNoValue), json_cell(task, "created_at_ms", true, kNoValue)});
}

template <class MakeRow>
Json rows(const Json& items, MakeRow make_row) {
  Json out = Json::array();
  for (const Json& item : items) out.push_back(make_row(item));
  return out;
}

}  // namespace

Json build_panel_context(const Json& cache_snapshot) {
  const Json& entries = array_member(cache_snapshot, "entries");
  const Json& events = array_member(cache_snapshot, "events");
  const Json& task_snapshot = member_or_null(cache_snapshot, "tasks");
  const Json& tasks = array_member(task_snapshot, "tasks");
  const std::string path = normalize_path(current().path);
  const std::string driver = string_member(cache_snapshot, "driver", "");

  // Entry and event counts are the sizes of the arrays shown, but the task counts are the
  // snapshot's own task_count and active_count members. So empty_tasks and the task badge can
  // disagree with the number of task rows. For example, active_count 2 and task_count 5 give the
  // badge 2/5 tasks.
  const std::uint64_t entry_count = entries.size();
  const std::uint64_t event_count = events.size();
  const std::uint64_t task_count = count_member(task_snapshot, "task_count");
  const std::uint64_t active_task_count = count_member(task_snapshot, "active_count");

  Json context = Json::object();
  context["title"] = "Ombrel Monitor";
  context["driver"] = driver;
  context["driver_label"] = driver;
  context["entry_count"] = entry_count;
  context["event_count"] = event_count;
  context["task_count"] = task_count;
  context["active_task_count"] = active_task_count;
  context["entry_badge"] = std::to_string(entry_count) + " keys";
  context["event_badge"] = std::to_string(event_count) + " events";
  context["task_badge"] = std::to_string(active_task_count) + "/" + std::to_string(task_count) + " tasks";
  context["empty_entries"] = entry_count == 0;
  context["empty_events"] = event_count == 0;
  context["empty_tasks"] = task_count == 0;
  context["entry_headers"] = headers({"Key", "Value", "TTL (s)"});
  context["entry_rows"] = rows(entries, entry_row);
  context["event_headers"] = headers({"Op", "Key", "Time (ms)"});
  context["event_rows"] = rows(events, event_row);
  context["task_headers"] = headers({"Id", "Status", "Delay (ms)", "Created (ms)"});
  context["task_rows"] = rows(tasks, task_row);
  context["path"] = path;
  // json_path is the path followed by /json, e.g. a path of /monitor gives /monitor/json.
  context["json_path"] = path + "/json";
  return context;
}

std::string display_cache_value(const Json& value) {
  std::string text;
  // Serializing may throw; any exception shows the cell as null instead of failing the whole page.
  try {
    text = write_json(value);
  } catch (...) {
    text = "null";
  }
  // The writer's output is valid UTF-8, so code points start at every byte
  // that is not a continuation byte (10xxxxxx).
  std::size_t chars = 0;
  std::size_t cut = 0;  // byte offset after the 157th code point
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes are skipped, so cut always lands on a code point boundary and a
    // multi-byte character is never split.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == kMaxValueChars - 3) cut = i;
    // Trace with 200 code points: cut is recorded when the 158th code point begins, after 157 have
    // been counted. When the 161st is reached, the text is cut to those 157 and three dots are
    // added, giving 160. A text of exactly 160 code points never reaches this and is returned
    // whole.
    if (++chars > kMaxValueChars) {
      text.resize(cut);
      text += "...";
      return text;
    }
  }
  return text;
}

}  // namespace ombrel::monitor
