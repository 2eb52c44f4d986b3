// Engine cases as data files in cases/: each holds a JSON context, a line
// "---", the template text, then "--- output" or "--- error" and the
// expected rendering or error text. Lines "=== name" split the template
// text into several templates; the first is rendered (a single template is
// named "case.html").

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/templates/engine.hpp"

namespace ombrel::templates {
namespace {

namespace fs = std::filesystem;

// One parsed case file: its name for messages, the context, the named template sources, whether an
// error is expected, and the expected output or error text.
struct Case {
  std::string file;
  Json context;
  TemplateSources sources;
  bool expects_error = false;
  std::string expected;
};

// Binary mode reads the bytes unchanged, with no newline translation.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text up to `separator` (a whole line), and the rest after it.
bool split_at_line(const std::string& text, const std::string& separator, std::string& before, std::string& after) {
  // The separator must fill a whole line with a newline after it. Worked: for "a\n---\nb", find
  // returns 1, the line starts at 2, before is "a", and after begins at 2 + 3 + 1 = 6, giving "b".
  // A separator at the very start leaves before empty. A separator on the last line has no newline
  // after it and is not found.
  std::size_t at = text.starts_with(separator + "\n") ? 0 : text.find("\n" + separator + "\n");
  if (at == std::string::npos) return false;
  const std::size_t line_start = at == 0 ? 0 : at + 1;
  before = text.substr(0, at);
  after = text.substr(line_start + separator.size() + 1);
  return true;
}

// Text that does not begin with "=== " becomes one template named case.html. Otherwise each "===
// name" line starts a template whose body runs up to the newline before the next header. Worked:
// "=== a\nx\n=== b\ny" gives a = "x" and b = "y".
TemplateSources split_templates(const std::string& text) {
  TemplateSources sources;
  if (!text.starts_with("=== ")) {
    sources.emplace_back("case.html", text);
    return sources;
  }
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t name_end = text.find('\n', at);
    std::string name = text.substr(at + 4, name_end - at - 4);
    std::size_t next = text.find("\n=== ", name_end);
    const std::size_t body_end = next == std::string::npos ? text.size() : next;
    sources.emplace_back(std::move(name), text.substr(name_end + 1, body_end - name_end - 1));
    at = next == std::string::npos ? text.size() : next + 1;
  }
  return sources;
}

Case load_case(const fs::path& path) {
  Case loaded;
  loaded.file = path.filename().string();
  std::string text = read_file(path);
  // The final newline is dropped, so expected text compares without it. This also leaves a closing
  // "--- output" line with no newline after it.
  if (text.ends_with("\n")) text.pop_back();
  std::string context, rest, templates, expected;
  if (!split_at_line(text, "---", context, rest)) throw std::runtime_error(loaded.file + ": no '---' line");
  // An empty context section becomes an empty object.
  loaded.context = context.empty() ? Json::object() : Json::parse(context);
  if (split_at_line(rest, "--- output", templates, expected)) {
    loaded.expects_error = false;
  } else if (split_at_line(rest, "--- error", templates, expected)) {
    loaded.expects_error = true;
  } else if (rest.ends_with("\n--- output")) {  // an empty expected output
    templates = rest.substr(0, rest.size() - 11);
  } else {
    throw std::runtime_error(loaded.file + ": no '--- output' or '--- error' line");
  }
  loaded.sources = split_templates(templates);
  loaded.expected = expected;
  return loaded;
}

std::vector<fs::path> case_files() {
  std::vector<fs::path> files;
  // Only .txt files are loaded, and sorting fixes their order, so the test order stays stable.
  for (const auto& entry : fs::directory_iterator(OMBREL_TEMPLATE_CASES)) {
    if (entry.path().extension() == ".txt") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class EngineCase : public ::testing::TestWithParam<fs::path> {};

// Build errors and render errors are compared as text, just like output, and only the first source
// is rendered.
TEST_P(EngineCase, RendersAsExpected) {
  const Case test = load_case(GetParam());
  std::string actual;
  bool failed = false;
  auto built = Engine::build(test.sources);
  if (auto* error = std::get_if<TemplateError>(&built)) {
    failed = true;
    actual = error->to_string();
  } else {
    auto rendered = std::get<0>(built)->render(test.sources.front().first, test.context);
    if (auto* error = std::get_if<TemplateError>(&rendered)) {
      failed = true;
      actual = error->to_string();
    } else {
      actual = std::get<std::string>(rendered);
    }
  }
  EXPECT_EQ(failed, test.expects_error) << actual;
  EXPECT_EQ(actual, test.expected);
}

// Chains nest each link inside the last: a long one is refused as too deep
// instead of exhausting the stack (parsing, rendering or freeing the tree).
TEST(EngineNesting, LongChainsAreSyntaxErrors) {
  // Each link wraps the expression before it. 100,000 links must fail with the depth message,
  // while 40 links must still build.
  for (const std::string link : {".b", "[0]", " | safe", " or x", " and x"}) {
    std::string chain;
    for (int i = 0; i < 100'000; ++i) chain += link;
    auto built = Engine::build({{"case.html", "{{ a" + chain + " }}"}});
    ASSERT_TRUE(std::holds_alternative<TemplateError>(built)) << link;
    EXPECT_NE(std::get<TemplateError>(built).to_string().find("nesting deeper than 64 levels"), std::string::npos);

    std::string short_chain;
    for (int i = 0; i < 40; ++i) short_chain += link;
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<const Engine>>(
        Engine::build({{"case.html", "{{ a" + short_chain + " }}"}})))
        << link;
  }
}

// Test names come from the file stem, with each non-alphanumeric character replaced by '_', since
// gtest parameter names allow only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, EngineCase, ::testing::ValuesIn(case_files()),
                         [](const ::testing::TestParamInfo<fs::path>& info) {
                           std::string name = info.param.stem().string();
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace ombrel::templates
