/*
 * Tests template loading and rendering from a directory. collect_templates walks a root into a
 * TemplateSet keyed by relative path, and render_template renders a named template with a JSON
 * context. Built-in templates under ombrel/ are merged with the directory's files, and one engine
 * is cached. Failures come back as TemplateFailure, whose message names the stage that failed.
 * Each TempDir gives a test its own directory, which is removed afterwards.
 */
#include "core/templates/templates.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace ombrel {
namespace {

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // The process id plus a counter keeps names distinct both within a run and across runs.
    // remove_all clears anything left from an earlier run that had the same process id.
    static int counter = 0;
    path_ = fs::temp_directory_path() /
            ("ombrel-templates-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  // The error_code overload is used so the destructor does not throw.
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  // Parent directories are created first, so names like "sub/x.html" can be written.
  void write(const std::string& name, const std::string& text) const {
    fs::create_directories((path_ / name).parent_path());
    std::ofstream(path_ / name, std::ios::binary) << text;
  }

 private:
  fs::path path_;
};

// Flattens both outcomes to text, with each failure prefixed by "FAILED: ", so one string compare
// covers both.
std::string rendered(std::string_view name, const fs::path& root, const Json& context = Json::object()) {
  auto result = render_template(name, context, root);
  if (auto* failure = std::get_if<TemplateFailure>(&result)) return "FAILED: " + failure->message;
  return std::get<std::string>(result);
}

// Collects with the root as its own base and sorts the names for a stable compare.
std::vector<std::string> collected_names(const fs::path& root) {
  TemplateSet set;
  auto failure = collect_templates(root, root, set);
  EXPECT_FALSE(failure) << failure->message;
  std::vector<std::string> names;
  for (const auto& [name, text] : set) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

// Only lower-case .html, .css and .tmpl files are collected, and nested names keep their "/"
// separators. .js, .md, .htm, upper-case .HTML, a bare ".html" and a .bak suffix are all left out.
TEST(CollectTemplates, RegistersHtmlCssAndTmplFilesByRelativePath) {
  TempDir dir;
  for (const char* name : {"page.html", "style.css", "app.js", "notes.md", "sub/x.html", "sub/deeper/y.tmpl",
                           "PAGE.HTML", "old.htm", ".html", "archive.html.bak"}) {
    dir.write(name, "x");
  }
  EXPECT_EQ(collected_names(dir.path()),
            (std::vector<std::string>{"page.html", "style.css", "sub/deeper/y.tmpl", "sub/x.html"}));
}

TEST(CollectTemplates, FailuresCarryTheSystemText) {
  TempDir dir;
  TemplateSet set;
  // A missing directory reports the system's error text.
  auto missing = collect_templates(dir.path(), dir.path() / "nope", set);
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->message.find("No such file or directory"), std::string::npos) << missing->message;

  // Bytes 0xff and 0xfe never occur in UTF-8, so reading this file fails, and the message names
  // the file.
  dir.write("bad.html", std::string("ok \xff\xfe bytes"));
  auto invalid = collect_templates(dir.path(), dir.path(), set);
  ASSERT_TRUE(invalid);
  EXPECT_NE(invalid->message.find("bad.html: stream did not contain valid UTF-8"), std::string::npos);
}

// Two links back to the root would otherwise branch at every level.
TEST(CollectTemplates, SymlinkLoopsFailWithTheSystemText) {
  // Two layouts are tried: two directory links back to the root, and a link that names itself.
  // Both report the system's loop text, and a render from that root then fails.
  for (const char* layout : {"ancestor", "self"}) {
    TempDir dir;
    dir.write("page.html", "x");
    if (std::string(layout) == "ancestor") {
      fs::create_directory_symlink(dir.path(), dir.path() / "a");
      fs::create_directory_symlink(dir.path(), dir.path() / "b");
    } else {
      fs::create_symlink(dir.path() / "loop.html", dir.path() / "loop.html");
    }
    TemplateSet set;
    auto failure = collect_templates(dir.path(), dir.path(), set);
    ASSERT_TRUE(failure) << layout;
    EXPECT_NE(failure->message.find("Too many levels of symbolic links"), std::string::npos) << failure->message;
    EXPECT_NE(rendered("page.html", dir.path()).find("FAILED: "), std::string::npos);
  }
}

// Even with no directory, the built-in ombrel/base.html renders. Any other name fails with a
// message that names the root and says it is not a directory.
TEST(RenderTemplate, WithoutADirectoryOnlyTheBuiltinsExist) {
  TempDir dir;
  const std::string page = rendered("ombrel/base.html", dir.path() / "missing");
  EXPECT_NE(page.find("<title>Ombrel</title>"), std::string::npos) << page;
  EXPECT_EQ(rendered("page.html", dir.path() / "missing"),
            "FAILED: template render failed: render error: template 'page.html' not found (looked among the "
            "built-in templates and under " +
                (dir.path() / "missing").string() + ", which is not a directory)");
}

TEST(RenderTemplate, ErrorTextsByStage) {
  TempDir dir;
  dir.write("page.html", "Hi {{ name }}");
  EXPECT_EQ(rendered("page.html", dir.path(), Json::array()),
            "FAILED: invalid template context: context error: the context must be an object, not array");
  EXPECT_EQ(rendered("page.html", dir.path()),
            "FAILED: template render failed: render error in page.html at 1:7: undefined variable 'name'");
  EXPECT_EQ(rendered("page.html", dir.path(), Json{{"name", "<b>"}}), "Hi &lt;b&gt;");
}

// The cache holds one engine: the same root reuses it without looking at the
// files again, another root replaces it, and a failed build keeps it.
TEST(RenderTemplate, CachesOneEnginePerRoot) {
  TempDir first, second;
  first.write("page.html", "old");
  second.write("other.html", "second");
  EXPECT_EQ(rendered("page.html", first.path()), "old");
  first.write("page.html", "new");
  // The file changed but the output did not: the same root reuses the cached engine without
  // reading the files again.
  EXPECT_EQ(rendered("page.html", first.path()), "old");

  // A link to the same directory has the same canonical key.
  fs::create_directory_symlink(first.path(), second.path() / "link");
  // The link resolves to the first directory, so its canonical key matches and the cache is
  // reused.
  EXPECT_EQ(rendered("page.html", second.path() / "link"), "old");

  second.write("broken.html", "{% if %}");
  // The second root fails to build, so the first root's engine stays cached and still gives "old".
  const std::string failed = rendered("ombrel/base.html", second.path());
  EXPECT_EQ(failed.rfind("FAILED: failed to load templates: syntax error in broken.html at 1:7:", 0), 0) << failed;
  EXPECT_EQ(rendered("page.html", first.path()), "old");  // the failed build replaced nothing

  second.write("broken.html", "{% if true %}fixed{% endif %}");
  // A successful build for the second root replaces the cache, so switching back rebuilds the
  // first and reads "new".
  EXPECT_EQ(rendered("broken.html", second.path()), "fixed");
  EXPECT_EQ(rendered("page.html", first.path()), "new");  // rebuilt after the switch
}

TEST(RenderTemplate, ApplicationTemplatesReplaceBuiltinsOfTheSameName) {
  TempDir dir;
  dir.write("ombrel/base.html", "<main>{% block content %}{% endblock %}</main>");
  // The built-in monitor page extends ombrel/base.html, so the application's own base.html
  // supplies the outer <main>; the context supplies the values that page uses.
  const std::string page = rendered("ombrel/monitor.html", dir.path(),
                                    Json{{"empty_entries", true},
                                         {"empty_events", true},
                                         {"empty_tasks", true},
                                         {"driver_label", "memory"},
                                         {"entry_badge", "0 keys"},
                                         {"event_badge", "0 events"},
                                         {"task_badge", "0/0 tasks"},
                                         {"path", "/m"},
                                         {"json_path", "/m/json"}});
  EXPECT_EQ(page.rfind("<main>\n<div class=\"ombrel-monitor\">", 0), 0) << page;
}

// Renders share the cached engine outside the lock while other threads
// switch roots, which rebuilds the engine under them.
TEST(RenderTemplate, ConcurrentRendersAcrossRebuilds) {
  // Four threads each render 40 times, alternating roots with an offset of t so that threads
  // disagree on the root. Each thread counts its mismatches in its own slot, so no counter is
  // shared.
  TempDir first, second;
  first.write("page.html", "{% for x in xs %}{{ x }}{% endfor %}");
  second.write("page.html", "second {{ xs }}");
  const Json context{{"xs", Json::array({1, 2, 3})}};
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const bool use_first = (i + t) % 2 == 0;
        const std::string out = rendered("page.html", use_first ? first.path() : second.path(), context);
        if (out != (use_first ? "123" : "second [1,2,3]")) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace ombrel
