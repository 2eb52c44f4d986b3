/*
 * Tests Settings, which keeps two stores: a flat values table filled by merge_map and load_json,
 * and a document holding the last loaded file as read. get normalizes keys, walks dotted paths
 * through the document before the values table, and resolves environment references on each read,
 * and the typed readers convert what it returns. File discovery runs through search_roots and
 * find_json_file. A failed load must leave the earlier values and document in place. The
 * SettingsEnv fixture gives each test a fresh directory and restores the working directory and
 * environment afterwards.
 */
#include "core/settings/settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace ombrel {
namespace {

namespace fs = std::filesystem;

// Serves both as "unset" for set_env and as an absent expected result.
constexpr auto none = std::nullopt;

// Lets the tables write stored values as JSON text.
Json J(std::string_view text) { return Json::parse(text); }

// Every test gets a fresh temporary directory and leaves the working
// directory and the environment variables it touched as it found them.
// OMBREL_ENV starts unset.
class SettingsEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "ombrel-settings-XXXXXX").string();
    // mkdtemp replaces the X's inside pattern, which is why pattern is passed as mutable data and
    // read afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // canonical resolves any symlink in the temporary path, so dir_ compares equal to the
    // canonical paths the code reports, as in error messages.
    dir_ = fs::canonical(pattern);
    set_env("OMBREL_ENV", none);
  }

  void TearDown() override {
    // The working directory is restored first because it may lie inside dir_, which is removed
    // next. remove_all reports into ec, so TearDown does not throw.
    fs::current_path(cwd_);
    for (const auto& [name, value] : saved_env_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // try_emplace keeps only the first saved value per name, so several set_env calls in one test
  // still restore what was there before the test.
  void set_env(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_env_.try_emplace(name, old ? std::optional<std::string>(old) : none);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  // Writes `content` to a file under the test directory; returns its path.
  fs::path write(const fs::path& relative, std::string_view content) {
    const fs::path file = dir_ / relative;
    fs::create_directories(file.parent_path());
    // Binary mode writes the bytes exactly, including content that is not valid UTF-8.
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

  fs::path make_dir(const fs::path& relative) {
    fs::create_directories(dir_ / relative);
    return dir_ / relative;
  }

  // Changes the process working directory; TearDown restores it.
  void enter(const fs::path& relative) { fs::current_path(make_dir(relative)); }

  // Whether a directory above the test directory holds a settings file that
  // the any-settings-file search would pick up.
  bool parents_hold_settings_files() const {
    // Walks from dir_'s parent up to the root. A directory that cannot be listed sets ec and is
    // skipped. The loop ends at the root, whose parent is itself.
    for (fs::path p = dir_.parent_path();; p = p.parent_path()) {
      std::error_code ec;
      for (fs::directory_iterator it(p, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("ombrel.") && name.ends_with(".json")) return true;
      }
      if (p == p.parent_path()) return false;
    }
  }

  fs::path dir_;

 private:
  fs::path cwd_;
  // Maps each variable a test touched to its value before the test, or to nullopt when it was
  // unset.
  std::map<std::string, std::optional<std::string>> saved_env_;
};

Settings merged(std::string_view json) {
  Settings s;
  s.merge_map(J(json));
  return s;
}

// Turns absence into "<absent>" so expected results fit in string tables.
std::string dump(const std::optional<Json>& value) { return value ? value->dump() : "<absent>"; }

// ---------------------------------------------------------------- keys

TEST(SettingsKeys, NormalForm) {
  // The normal form trims Unicode white space from both ends, lower-cases ASCII letters and turns
  // hyphens into underscores, keeping inner blanks. For example, "a b-C" gives "a b_c".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" Cache-Driver\t", "cache_driver"},
      {"\xC2\xA0X-Y\xE3\x80\x80", "x_y"},  // no-break space, ideographic space
      {"\xC2\x85"
       "A\n",
       "a"},  // NEL is white space too
      {"\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},  // zero-width space is not
      {"a b-C", "a b_c"},
      {"\xC3\x84Z", "\xC3\x84z"},  // only ASCII letters are lower-cased
      {"", ""},
  };
  for (const auto& [key, normal] : cases) EXPECT_EQ(normalize_key(key), normal) << key;
}

// ---------------------------------------------------------------- lookups

using SettingsLookup = SettingsEnv;

TEST_F(SettingsLookup, PlainKeys) {
  Settings s;
  EXPECT_FALSE(s.get("anything"));
  s.merge_map(J(R"({"Cache-Driver": "a", " Spaced Key ": 1, "fingerprint.enabled": true,
                    "fingerprint": {"Enabled-X": 5}})"));
  s.merge_map(J(R"({"cache_driver": "b"})"));

  // A plain key is looked up as the exact stored key first, then as the entry whose key is already
  // in normal form, then as the first key with the same normal form.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"cache_driver", "\"b\""},
      {"Cache-Driver", "\"a\""},  // its exact entry survives the later merge
      {"CACHE-DRIVER", "\"b\""},  // the normal-form entry beats the first similar key
      {" cache-driver ", "\"b\""},
      {"spaced key", "1"},  // inner blanks are part of the key
      {"SPACED KEY\t", "1"},
      {"spaced_key", "<absent>"},
      {" Spaced Key ", "1"},
      {"fingerprint.enabled", "<absent>"},  // a key holding a dot is never reached
      {"fingerprint.enabled_x", "5"},
      {"fingerprint.ENABLED-X", "5"},
      {"fingerprint", R"({"Enabled-X":5})"},
      {"missing", "<absent>"},
      {"", "<absent>"},
  };
  for (const auto& [key, expected] : cases) {
    EXPECT_EQ(dump(s.get(key)), expected) << key;
    EXPECT_EQ(s.contains(key), expected != "<absent>") << key;
  }
  // keys returns the normal forms as a set, so "Cache-Driver" and "cache_driver" count once.
  EXPECT_EQ(s.keys(), (std::set<std::string>{"cache_driver", "fingerprint", "fingerprint.enabled", "spaced key"}));
  EXPECT_EQ(s.values().size(), 6u);
  // values keeps the raw keys exactly as they were merged.
  EXPECT_TRUE(s.values().contains(" Spaced Key "));
}

// Each dot-separated piece matches a member exactly or, failing that, by normal form. Arrays are
// not indexed, a piece cannot descend into a non-object, and an empty piece matches a member whose
// name is empty.
TEST_F(SettingsLookup, DottedPathsWalkDocumentThenValues) {
  const fs::path file = write("doc.json", R"({
      "cache": {"driver": "a", "Max-Size": 3, "DRIVER": "upper"},
      "a": {"": {"b": 1}, "x": 2},
      "t": {"": 7},
      "list": [1]})");
  Settings s;
  // The file has no config member, so its root members also go into the values table. The later
  // merge_map then replaces the whole cache entry there.
  ASSERT_FALSE(s.load_json(file.string(), none, {}));
  s.merge_map(J(R"({"cache": {"driver": "b", "ttl": 9}})"));

  const std::pair<std::string_view, std::string_view> cases[] = {
      {"cache", R"({"driver":"b","ttl":9})"},  // plain keys read the values table only
      {"cache.driver", "\"a\""},               // the document is walked first
      {"cache.ttl", "9"},                      // then the values table
      {"cache.max_size", "3"},
      {"CACHE.driver", "\"a\""},
      {"cache.Driver", "\"upper\""},  // no exact member: the first by normal form, in key order
      {"cache.DRIVER", "\"upper\""},
      {"a..b", "1"},  // empty middle piece
      {"t.", "7"},    // empty last piece
      {"a.x.", "<absent>"},
      {"list.0", "<absent>"},
      {"cache.driver.x", "<absent>"},
      {".cache", "<absent>"},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(dump(s.get(key)), expected) << key;

  // clear drops the document as well, so the dotted path now resolves through the values table
  // alone.
  s.clear();
  s.merge_map(J(R"({"cache": {"driver": "b"}})"));
  EXPECT_EQ(dump(s.get("cache.driver")), "\"b\"");
}

TEST_F(SettingsLookup, DottedPathUnderConfigIsFoundThroughValues) {
  const fs::path file = write("c.json", R"({"config": {"cache": {"driver": "c"}}})");
  Settings s;
  ASSERT_FALSE(s.load_json(file.string(), none, {}));
  // The config member's contents reach the values table, so this path is found by the values walk
  // after the document walk fails.
  EXPECT_EQ(dump(s.get("cache.driver")), "\"c\"");
  EXPECT_EQ(dump(s.get("config.cache.driver")), "\"c\"");  // the document keeps the file's shape
}

// ---------------------------------------------------------------- environment references

using SettingsResolve = SettingsEnv;

// A string is replaced only when the whole string names a set variable and is at least two
// characters of uppercase letters and underscores. The variable's value must also be valid UTF-8;
// an empty value still replaces. Arrays and object values are resolved recursively, object keys
// are left alone, and non-strings pass through.
TEST_F(SettingsResolve, EnvironmentReferences) {
  set_env("OMBREL_T_REF", "val");
  set_env("OMBREL_T_EMPTY", "");
  set_env("OMBREL_T_BAD", "\xFF");
  set_env("OMBREL_T_UNSET", none);
  set_env("A", "x");
  set_env("DB2_HOST", "x");
  set_env("Db_host", "x");
  set_env("__", "underscores");

  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("OMBREL_T_REF")", R"("val")"},
      {R"("OMBREL_T_EMPTY")", R"("")"},
      {R"("__")", R"("underscores")"},
      {R"("OMBREL_T_UNSET")", R"("OMBREL_T_UNSET")"},
      {R"("OMBREL_T_BAD")", R"("OMBREL_T_BAD")"},  // not valid UTF-8: kept
      {R"("A")", R"("A")"},                        // one character is never a reference
      {R"("DB2_HOST")", R"("DB2_HOST")"},
      {R"("Db_host")", R"("Db_host")"},
      {R"(" OMBREL_T_REF")", R"(" OMBREL_T_REF")"},
      {R"(["OMBREL_T_REF", 1, {"OMBREL_T_REF": ["OMBREL_T_REF"]}])", R"(["val",1,{"OMBREL_T_REF":["val"]}])"},
      {"null", "null"},
      {"-1.5", "-1.5"},
      {"true", "true"},
  };
  for (const auto& [stored, resolved] : cases) EXPECT_EQ(resolve_value(J(stored)).dump(), resolved) << stored;
}

// The stored text stays the variable name. Each read looks the variable up again, and once it is
// unset the name itself is returned.
TEST_F(SettingsResolve, ResolvedAtEveryReadAndNeverStored) {
  set_env("OMBREL_T_REF", "first");
  set_env("OMBREL_T_PORT", "8081");
  Settings s = merged(R"({"url": "OMBREL_T_REF", "port": "OMBREL_T_PORT"})");
  EXPECT_EQ(s.get_str("url"), "first");
  EXPECT_EQ(s.port(), 8081);
  set_env("OMBREL_T_REF", "second");
  EXPECT_EQ(s.get_str("url"), "second");
  set_env("OMBREL_T_REF", none);
  EXPECT_EQ(s.get_str("url"), "OMBREL_T_REF");
  EXPECT_EQ(s.values().at("url"), "OMBREL_T_REF");
}

// ---------------------------------------------------------------- typed readers

using SettingsReaders = SettingsEnv;

// get_str returns strings unchanged and other values as compact JSON text. get_u64 takes integers,
// wrapping negatives to unsigned (-1 gives UINT64_MAX, -2^63 gives 2^63). It also takes decimal
// strings with at most one leading plus and any leading zeros, if they fit in 64 bits, but never
// floats. get_bool reads positive integers as true and other numbers as false; among strings, only
// true, on and yes in any case read as true. Null, arrays and objects give no number and no flag.
TEST_F(SettingsReaders, ConversionTable) {
  constexpr std::uint64_t kMax = UINT64_MAX;
  struct Row {
    Json stored;
    std::optional<std::string> text;
    std::optional<std::uint64_t> number;
    std::optional<bool> flag;
  };
  const Row rows[] = {
      {J("true"), "true", none, true},
      {J("false"), "false", none, false},
      {J("0"), "0", 0, false},
      {J("5"), "5", 5, true},
      {Json(std::int64_t{5}), "5", 5, true},
      {J("-1"), "-1", kMax, false},
      {J("-9223372036854775808"), "-9223372036854775808", 9223372036854775808u, false},
      {J("18446744073709551615"), "18446744073709551615", kMax, true},
      {J("1.5"), "1.5", none, false},
      {J("2.0"), "2.0", none, false},
      {J("1e300"), "1e+300", none, false},
      {J("\"8080\""), "8080", 8080, false},
      {J("\"+7\""), "+7", 7, false},
      {J("\"0001\""), "0001", 1, false},
      {J("\"18446744073709551615\""), "18446744073709551615", kMax, false},
      {J("\"18446744073709551616\""), "18446744073709551616", none, false},
      {J("\" 8080\""), " 8080", none, false},
      {J("\"8080 \""), "8080 ", none, false},
      {J("\"+\""), "+", none, false},
      {J("\"++1\""), "++1", none, false},
      {J("\"-1\""), "-1", none, false},
      {J("\"1e3\""), "1e3", none, false},
      {J("\"\""), "", none, false},
      {J("\"TRUE\""), "TRUE", none, true},
      {J("\"On\""), "On", none, true},
      {J("\"yEs\""), "yEs", none, true},
      {J("\" true\""), " true", none, false},
      {J("\"y\""), "y", none, false},
      {J("\"0\""), "0", 0, false},
      {J("null"), "null", none, none},
      {J(R"([1, "a"])"), R"([1,"a"])", none, none},
      {J(R"({"b": 1, "a": [true]})"), R"({"a":[true],"b":1})", none, none},
  };
  for (const Row& row : rows) {
    Settings s;
    s.merge_map(Json{{"v", row.stored}});
    EXPECT_EQ(s.get_str("v"), row.text) << row.stored;
    EXPECT_EQ(s.get_u64("v"), row.number) << row.stored;
    EXPECT_EQ(s.get_bool("v"), row.flag) << row.stored;
  }
  // A missing key gives nullopt from every reader, whereas a stored null still reads as the text
  // "null".
  Settings empty;
  EXPECT_EQ(empty.get_str("v"), none);
  EXPECT_EQ(empty.get_u64("v"), none);
  EXPECT_EQ(empty.get_bool("v"), none);
}

// port keeps the low 16 bits of get_u64, so 70000 - 65536 gives 4464 and -1 gives 65535. Values
// get_u64 cannot read fall back to 3000. host reads through get_str, so null and 1 become their
// JSON text. debug uses get_bool, and reload also accepts reload.enabled.
TEST_F(SettingsReaders, NamedReaders) {
  struct Row {
    std::string_view values;
    std::string host;
    std::uint16_t port;
    bool debug;
    bool reload;
  };
  const Row rows[] = {
      {"{}", "127.0.0.1", 3000, false, false},
      {R"({"port": 70000})", "127.0.0.1", 4464, false, false},
      {R"({"port": "8080"})", "127.0.0.1", 8080, false, false},
      {R"({"port": " 8080"})", "127.0.0.1", 3000, false, false},
      {R"({"port": -1})", "127.0.0.1", 65535, false, false},
      {R"({"port": 1.5})", "127.0.0.1", 3000, false, false},
      {R"({"host": null})", "null", 3000, false, false},
      {R"({"host": 1})", "1", 3000, false, false},
      {R"({"host": "0.0.0.0", "debug": "yes"})", "0.0.0.0", 3000, true, false},
      {R"({"debug": 2, "reload": "on"})", "127.0.0.1", 3000, true, true},
      {R"({"debug": "no", "reload": {"enabled": true}})", "127.0.0.1", 3000, false, true},
      {R"({"reload": {"enabled": "maybe"}})", "127.0.0.1", 3000, false, false},
      {R"({"reload": [true]})", "127.0.0.1", 3000, false, false},
  };
  for (const Row& row : rows) {
    const Settings s = merged(row.values);
    EXPECT_EQ(s.host(), row.host) << row.values;
    EXPECT_EQ(s.port(), row.port) << row.values;
    EXPECT_EQ(s.debug(), row.debug) << row.values;
    EXPECT_EQ(s.reload(), row.reload) << row.values;
  }
}

// A flag readable from reload itself decides first. reload.enabled is used when reload reads as no
// flag, as with the object loaded from the file.
TEST_F(SettingsReaders, ReloadFlagWinsOverReloadEnabled) {
  const fs::path file = write("r.json", R"({"reload": {"enabled": true}})");
  Settings s;
  ASSERT_FALSE(s.load_json(file.string(), none, {}));
  EXPECT_TRUE(s.reload());
  s.merge_map(J(R"({"reload": false})"));
  EXPECT_FALSE(s.reload());  // reload.enabled is still true in the document
  EXPECT_EQ(s.get_bool("reload.enabled"), true);
}

// ---------------------------------------------------------------- roots and file discovery

using SettingsRoots = SettingsEnv;

// The working directory and each parent up to the root come first, then the extras. Existing
// extras are canonicalized, so the symlink and "../../c/../c" both become c, and entries already
// listed are dropped. A missing root is kept as given, once.
TEST_F(SettingsRoots, WorkingDirectoryParentsThenExtrasDeduplicated) {
  make_dir("c");
  fs::create_directory_symlink(dir_ / "c", dir_ / "link");
  enter("a/b");
  const std::vector<fs::path> extras = {dir_ / "a",     dir_ / "link",  dir_ / "c",
                                        "no/such/root", "no/such/root", "../../c/../c"};
  std::vector<fs::path> expected = {dir_ / "a" / "b", dir_ / "a"};
  for (fs::path p = dir_;; p = p.parent_path()) {
    expected.push_back(p);
    if (p == p.parent_path()) break;
  }
  expected.push_back(dir_ / "c");
  expected.push_back("no/such/root");
  EXPECT_EQ(search_roots(extras), expected);
}

// Once the working directory is deleted it cannot be read, so no parents are listed and the extras
// come back as given.
TEST_F(SettingsRoots, NoWorkingDirectoryLeavesOnlyExtras) {
  enter("gone");
  fs::remove(dir_ / "gone");
  EXPECT_EQ(search_roots({dir_, "missing"}), (std::vector<fs::path>{dir_, "missing"}));
}

// Every root is checked for the exact name before any root is searched for any settings file.
// After that, the first root holding one wins, taking the least name. Directories count only in
// the any-file search.
TEST_F(SettingsRoots, FindJsonFile) {
  struct Row {
    std::string_view name;
    std::vector<std::string> entries;  // under the row's directory; a trailing "/" makes a directory
    std::vector<std::string> roots;
    std::optional<std::string> found;
  };
  const Row rows[] = {
      {"exact name wins over any-file in an earlier root",
       {"r1/ombrel.a.json", "r2/ombrel.dev.json"},
       {"r1", "r2"},
       "r2/ombrel.dev.json"},
      {"first root with any settings file, least name",
       {"r1/ombrel.b.json", "r1/ombrel.a.json", "r2/ombrel.0.json"},
       {"r1", "r2"},
       "r1/ombrel.a.json"},
      {"a directory is not the exact file but is an any-file candidate",
       {"r1/ombrel.dev.json/", "r1/ombrel.z.json"},
       {"r1"},
       "r1/ombrel.dev.json"},
      {"ombrel.json qualifies; look-alikes and non-UTF-8 names do not",
       {"r1/ombrel.json", "r1/Ombrel.a.json", "r1/ombrel.a.json.bak", "r1/ombrel-a.json", "r1/ombrel.+\xFF.json",
        "r1/ombrel.", "r1/.json"},
       {"r1"},
       "r1/ombrel.json"},
      {"missing and file roots are skipped",
       {"file/", "r2/ombrel.x.json", "plain"},
       {"missing", "plain", "r2"},
       "r2/ombrel.x.json"},
      {"nothing anywhere", {"r1/other.json", "r2/"}, {"r1", "r2"}, none},
  };
  int index = 0;
  for (const Row& row : rows) {
    // Each row gets its own directory, so entries from one row cannot satisfy another.
    const fs::path base = make_dir("row" + std::to_string(index++));
    for (const std::string& entry : row.entries) {
      if (entry.ends_with('/')) {
        fs::create_directories(base / entry);
      } else {
        fs::create_directories((base / entry).parent_path());
        // The content does not matter; discovery looks only at names and entry kinds.
        std::ofstream(base / entry) << "{}";
      }
    }
    std::vector<fs::path> roots;
    for (const std::string& root : row.roots) roots.push_back(base / root);
    const auto found = find_json_file(roots, "ombrel.dev.json");
    if (row.found) {
      EXPECT_EQ(found, base / *row.found) << row.name;
    } else {
      EXPECT_EQ(found, none) << row.name;
    }
  }
}

// ---------------------------------------------------------------- loading

using SettingsLoad = SettingsEnv;

// When a path is given, the name argument is ignored and the env name comes from the file's env
// member. Config members fill the values table, and commands becomes its own entry. Other root
// members stay only in the document, which keeps the file as read.
TEST_F(SettingsLoad, ConfigEnvAndCommands) {
  const fs::path file =
      write("s.json", R"({"env": "prod", "config": {"debug": "yes"}, "commands": {"x": 1}, "other": 5})");
  Settings s;
  ASSERT_FALSE(s.load_json(file.string(), "ignored", {dir_}));
  EXPECT_TRUE(s.loaded());
  EXPECT_TRUE(s.debug());
  EXPECT_EQ(s.env(), "prod");
  EXPECT_EQ(dump(s.get("commands.x")), "1");
  EXPECT_EQ(dump(s.get("env")), "<absent>");
  EXPECT_EQ(dump(s.get("other")), "<absent>");  // with "config", other root members stay in the document
  EXPECT_EQ(dump(s.get("commands")), R"({"x":1})");
  EXPECT_EQ(s.document(), J(R"({"env": "prod", "config": {"debug": "yes"}, "commands": {"x": 1}, "other": 5})"));
}

TEST_F(SettingsLoad, RootMembersWithoutConfig) {
  // Without config, every root member except env becomes a values entry, keyed as written and
  // reached through its normal form.
  const fs::path file = write("s.json", R"({"Cache-Driver": "x", "env": "e2", "commands": {"y": 2}})");
  Settings s;
  ASSERT_FALSE(s.load_json(file.string(), none, {}));
  EXPECT_EQ(s.get_str("cache_driver"), "x");
  EXPECT_EQ(s.get_str("CACHE-DRIVER"), "x");
  EXPECT_EQ(dump(s.get("env")), "<absent>");
  EXPECT_EQ(s.env(), "e2");
  EXPECT_EQ(s.keys(), (std::set<std::string>{"cache_driver", "commands"}));
}

// env and commands of the wrong type are still removed from the values table, and env stays at its
// initial "dev". A config that is not an object is stored as a plain value. Integers up to
// UINT64_MAX load intact.
TEST_F(SettingsLoad, MembersOfTheWrongTypeAreOrdinaryValues) {
  const fs::path file = write("s.json", R"({"config": 5, "env": 7, "commands": "c", "big": 18446744073709551615})");
  Settings s;
  ASSERT_FALSE(s.load_json(file.string(), none, {}));
  EXPECT_EQ(s.env(), "dev");
  EXPECT_EQ(dump(s.get("config")), "5");
  EXPECT_EQ(dump(s.get("env")), "<absent>");
  EXPECT_EQ(dump(s.get("commands")), "<absent>");
  EXPECT_EQ(s.get_u64("big"), UINT64_MAX);
}

// Each load merges into the values table, with later files winning per key, while the document is
// replaced. The exception is an existing commands entry, which is not overwritten, although dotted
// reads still reach the new one through the document.
TEST_F(SettingsLoad, LoadsAccumulateValuesButKeepOnlyTheLastDocument) {
  const fs::path first = write("1.json", R"({"a": 1, "b": 1, "commands": {"c": 1}})");
  const fs::path second = write("2.json", R"({"b": 2, "commands": {"c": 2}})");
  Settings s;
  ASSERT_FALSE(s.load_json(first.string(), none, {}));
  ASSERT_FALSE(s.load_json(second.string(), none, {}));
  EXPECT_EQ(dump(s.get("a")), "1");
  EXPECT_EQ(dump(s.get("b")), "2");
  EXPECT_EQ(s.document(), J(R"({"b": 2, "commands": {"c": 2}})"));
  EXPECT_EQ(dump(s.get("commands")), R"({"c":1})");  // an existing commands entry is kept
  EXPECT_EQ(dump(s.get("commands.c")), "2");         // while the document is walked first

  // The same holds when the commands entry came from merge_map.
  Settings merged_first = merged(R"({"commands": "mine"})");
  ASSERT_FALSE(merged_first.load_json(second.string(), none, {}));
  EXPECT_EQ(dump(merged_first.get("commands")), R"("mine")");
}

// The env name that picks the file comes from the argument first, then the environment variable,
// then the name already held. A variable that is not valid UTF-8 is ignored.
TEST_F(SettingsLoad, EnvironmentNameChoosesTheFile) {
  enter("work");
  write("work/ombrel.fromarg.json", R"({"which": "arg"})");
  write("work/ombrel.fromvar.json", R"({"which": "var"})");
  write("work/ombrel.fromfield.json", R"({"which": "field"})");

  Settings s;
  ASSERT_FALSE(s.load_json(none, "fromfield", {}));
  EXPECT_EQ(s.env(), "fromfield");
  set_env("OMBREL_ENV", "fromvar");
  ASSERT_FALSE(s.load_json(none, "fromarg", {}));
  EXPECT_EQ(s.get_str("which"), "arg");
  EXPECT_EQ(s.env(), "fromarg");
  ASSERT_FALSE(s.load_json(none, none, {}));
  EXPECT_EQ(s.get_str("which"), "var");
  EXPECT_EQ(s.env(), "fromvar");
  set_env("OMBREL_ENV", "\xFF");  // not valid text: the current name stays
  ASSERT_FALSE(s.load_json(none, none, {}));
  EXPECT_EQ(s.get_str("which"), "var");
  EXPECT_EQ(s.env(), "fromvar");
}

// The initial name comes from the variable, or is "dev" when the variable is unset or not valid
// UTF-8. clear reads the variable again and resets the loaded mark, the document and the values.
TEST_F(SettingsLoad, InitialEnvironmentNameAndClear) {
  EXPECT_EQ(Settings().env(), "dev");
  set_env("OMBREL_ENV", "\xFF");
  EXPECT_EQ(Settings().env(), "dev");
  set_env("OMBREL_ENV", "stage");
  Settings s;
  EXPECT_EQ(s.env(), "stage");

  const fs::path file = write("s.json", R"({"env": "prod", "k": 1})");
  ASSERT_FALSE(s.load_json(file.string(), none, {}));
  set_env("OMBREL_ENV", "qa");
  s.clear();
  EXPECT_EQ(s.env(), "qa");
  EXPECT_FALSE(s.loaded());
  EXPECT_EQ(s.document(), Json::object());
  EXPECT_TRUE(s.values().empty());
}

// With no exact file, the any-file search picks the least name in the working directory. An exact
// file in a parent directory then beats it.
TEST_F(SettingsLoad, ParentExactFileWinsOverAnyFileInWorkingDirectory) {
  enter("parent/work");
  write("parent/work/ombrel.b.json", R"({"which": "b"})");
  write("parent/work/ombrel.a.json", R"({"which": "a"})");
  Settings s;
  ASSERT_FALSE(s.load_json(none, "settingstest", {}));
  EXPECT_EQ(s.get_str("which"), "a");

  write("parent/ombrel.settingstest.json", R"({"which": "parent"})");
  ASSERT_FALSE(s.load_json(none, "settingstest", {}));
  EXPECT_EQ(s.get_str("which"), "parent");
}

// Extras are searched after the working directory and its parents, so an exact file in dir_ beats
// the symlinked extra. clear makes ensure_loaded search again.
TEST_F(SettingsLoad, ExtraRootsAreSearchedAfterTheWorkingDirectory) {
  write("conf/ombrel.settingstest.json", R"({"which": "conf"})");
  fs::create_directory_symlink(dir_ / "conf", dir_ / "link");
  set_env("OMBREL_ENV", "settingstest");
  enter("work");
  Settings s;
  ASSERT_FALSE(s.ensure_loaded({"../link"}));
  EXPECT_EQ(s.get_str("which"), "conf");

  write("ombrel.settingstest.json", R"({"which": "parent"})");
  s.clear();
  ASSERT_FALSE(s.ensure_loaded({"../link"}));
  EXPECT_EQ(s.get_str("which"), "parent");
}

TEST_F(SettingsLoad, NoFileAnywhereMarksLoadedAndKeepsState) {
  // The test is skipped rather than failed when an ancestor of the temporary directory holds
  // settings files, because the any-file search would load them.
  if (parents_hold_settings_files()) GTEST_SKIP() << "a directory above " << dir_ << " holds an ombrel.*.json file";
  enter("empty");
  Settings s;
  // Finding no file is not an error: the load counts as done, and the new env name is kept.
  ASSERT_FALSE(s.load_json(none, "settingstest", {"missing"}));
  EXPECT_TRUE(s.loaded());
  EXPECT_EQ(s.env(), "settingstest");

  Settings kept = merged(R"({"k": 1})");
  const fs::path file = write("doc.json", R"({"d": 1})");
  ASSERT_FALSE(kept.load_json(file.string(), none, {}));
  // A later load that finds nothing keeps the earlier document and values. Here k comes from
  // merge_map and d from the file, making two entries.
  ASSERT_FALSE(kept.load_json(none, none, {}));
  EXPECT_EQ(kept.document(), J(R"({"d": 1})"));
  EXPECT_EQ(kept.values().size(), 2u);
}

// ensure_loaded does nothing once a load or any merge_map has happened. After clear it loads once
// and does not re-read the changed file.
TEST_F(SettingsLoad, EnsureLoadedRunsOnlyUntilLoadedOrMerged) {
  enter("work");
  write("work/ombrel.dev.json", R"({"from": "file"})");
  Settings s = merged("{}");  // an empty merge still counts
  ASSERT_FALSE(s.ensure_loaded({}));
  EXPECT_EQ(s.get_str("from"), none);

  s.clear();
  ASSERT_FALSE(s.ensure_loaded({}));
  EXPECT_EQ(s.get_str("from"), "file");
  write("work/ombrel.dev.json", R"({"from": "changed"})");
  ASSERT_FALSE(s.ensure_loaded({}));
  EXPECT_EQ(s.get_str("from"), "file");

  // Not an object: nothing merged, nothing marked.
  Settings untouched;
  untouched.merge_map(J("[1]"));
  EXPECT_FALSE(untouched.loaded());
  EXPECT_TRUE(untouched.values().empty());
}

// Each failure must leave a fresh Settings unloaded, with env "dev" and an empty document. An
// earlier successful load's document and values must survive. Only the encoding failure is
// reported as an Io error, with illegal_byte_sequence.
TEST_F(SettingsLoad, FailuresAndTheStateTheyLeave) {
  enter("work");
  write("work/good.json", R"({"good": 1})");
  fs::create_directory(dir_ / "work" / "dir.json");
  struct Row {
    std::string_view path;  // relative to the working directory, as given
    std::optional<std::string_view> content;
    std::string message;
    std::optional<std::errc> io;
  };
  const Row rows[] = {
      {"missing.json", none, "settings json not found: missing.json", none},
      {"./dir.json", none, "settings json not found: ./dir.json", none},
      {"", none, "settings json not found: ", none},
      {"comma.json", R"({"a": 1,})",
       "invalid settings json comma.json: parse error at line 1, column 9: syntax error while parsing object key - "
       "unexpected '}'; expected string literal",
       none},
      {"empty.json", "",
       "invalid settings json empty.json: parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal",
       none},
      {"huge.json", R"({"a": 1e400})", "invalid settings json huge.json: number overflow parsing '1e400'", none},
      {"array.json", "[1]", "settings json must be an object: array.json", none},
      {"string.json", R"("x")", "settings json must be an object: string.json", none},
      {"latin1.json", "{\"a\": \"caf\xE9\"}", "io error: Invalid or incomplete multibyte or wide character",
       std::errc::illegal_byte_sequence},
  };
  for (const Row& row : rows) {
    if (row.content) write(fs::path("work") / row.path, *row.content);
    const std::string path(row.path);

    Settings fresh;
    set_env("OMBREL_ENV", "other");  // a load with a path never reads it
    const auto error = fresh.load_json(path, "named", {});
    ASSERT_TRUE(error) << path;
    EXPECT_EQ(error->to_string(), row.message);
    const auto* io = std::get_if<Error::Io>(&error->kind());
    EXPECT_EQ(io != nullptr, row.io.has_value()) << path;
    if (io && row.io) {
      EXPECT_EQ(io->code, *row.io) << path;
    }
    EXPECT_FALSE(fresh.loaded()) << path;
    EXPECT_EQ(fresh.env(), "dev") << path;
    EXPECT_EQ(fresh.document(), Json::object()) << path;
    set_env("OMBREL_ENV", none);

    Settings earlier;
    ASSERT_FALSE(earlier.load_json("good.json", none, {}));
    ASSERT_TRUE(earlier.load_json(path, none, {}));
    EXPECT_EQ(earlier.document(), J(R"({"good": 1})")) << path;
    EXPECT_EQ(earlier.values().size(), 1u) << path;
  }
}

// A failing file found by search is named by its canonical path, with the symlink resolved. The
// env name passed in is kept even though the load fails, and the loaded mark stays false.
TEST_F(SettingsLoad, FailureOfAFoundFileNamesItsCanonicalPathAndKeepsTheNewEnv) {
  write("conf/ombrel.settingstest.json", "[]");
  fs::create_directory_symlink(dir_ / "conf", dir_ / "link");
  enter("work");
  Settings s;
  const auto error = s.load_json(none, "settingstest", {"../link"});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->to_string(),
            "settings json must be an object: " + (dir_ / "conf/ombrel.settingstest.json").string());
  EXPECT_EQ(s.env(), "settingstest");
  EXPECT_FALSE(s.loaded());

  // The any-file search may find a directory; reading it fails as I/O.
  fs::create_directory(dir_ / "work" / "ombrel.a.json");
  // No exact file matches this name, so the any-file search picks the directory created above, and
  // reading it fails with is_a_directory.
  const auto unreadable = s.load_json(none, "nothing-by-this-name", {});
  ASSERT_TRUE(unreadable);
  const auto* io = std::get_if<Error::Io>(&unreadable->kind());
  ASSERT_NE(io, nullptr) << unreadable->to_string();
  EXPECT_EQ(io->code, std::errc::is_a_directory);
  EXPECT_FALSE(s.loaded());
}

}  // namespace
}  // namespace ombrel
