// Path patterns, path splitting, matching and dispatch, over arbitrary bytes.
// The input is four lines: the route's method, its pattern, the request's
// method and the request's path, each in a block of exactly its size.
// Checks: a pattern written back parses to the same segments; a path made
// from the pattern matches it with the values it was made from; dispatch
// calls the route exactly when the methods agree after upper-casing and the
// path matches, and answers the bare 404 otherwise.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/unicode_case.hpp"
#include "core/http/router.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using ombrel::Segment;
using ombrel::TextMap;

std::string render_pattern(const std::vector<Segment>& segments) {
  std::string out;
  for (const Segment& segment : segments) {
    out += '/';
    if (const auto* literal = std::get_if<Segment::Static>(&segment.kind)) {
      out += literal->text;
    } else {
      out += '{' + std::get<Segment::Param>(segment.kind).name + '}';
    }
  }
  return out.empty() ? "/" : out;
}

// The pattern with each parameter replaced by the next of `values` (taken in
// turn); the parameters' expected values, the later one winning for a name
// met twice.
std::string fill_pattern(const std::vector<Segment>& segments, const std::vector<std::string_view>& values,
                         TextMap& expected) {
  std::string path;
  std::size_t next = 0;
  for (const Segment& segment : segments) {
    path += "//";  // doubled slashes split like single ones
    if (const auto* literal = std::get_if<Segment::Static>(&segment.kind)) {
      path += literal->text;
    } else {
      const std::string value = values.empty() ? std::string("v") : std::string(values[next++ % values.size()]);
      expected.insert_or_assign(std::get<Segment::Param>(segment.kind).name, value);
      path += value;
    }
  }
  return path + "/";
}

class Recorder : public ombrel::Handler {
 public:
  explicit Recorder(std::optional<TextMap>& seen) : seen_(seen) {}
  ombrel::PendingResponse call(ombrel::Request request) const override {
    seen_ = std::move(request.params);
    return ombrel::Response::text(200, "matched");
  }

 private:
  std::optional<TextMap>& seen_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto lines = ombrel::fuzz::split_lines(ombrel::fuzz::whole_input(data, size), 4);
  const std::string_view route_method = lines[0].view();
  const std::string_view pattern = lines[1].view();
  const std::string_view request_method = lines[2].view();
  const std::string_view path = lines[3].view();

  const std::vector<std::string_view> parts = ombrel::split_path(path);
  for (const std::string_view part : parts) FUZZ_CHECK(!part.empty() && part.find('/') == std::string_view::npos);

  const std::vector<Segment> segments = ombrel::parse_pattern(pattern);
  FUZZ_CHECK(segments.size() == ombrel::split_path(pattern).size());
  FUZZ_CHECK(ombrel::parse_pattern(render_pattern(segments)) == segments);

  TextMap expected;
  const std::string filled = fill_pattern(segments, parts, expected);
  FUZZ_CHECK(ombrel::match_segments(segments, ombrel::split_path(filled)) == expected);

  const std::optional<TextMap> matched = ombrel::match_segments(segments, parts);
  std::optional<TextMap> seen;
  ombrel::Router router;
  router.route(route_method, pattern, std::make_shared<Recorder>(seen));
  ombrel::Request request(std::string(request_method), std::string(path), {}, {});
  const ombrel::Response response = router.dispatch(std::move(request)).run_inline();
  const bool methods_agree = ombrel::to_upper_full(route_method) == ombrel::to_upper_full(request_method);
  if (methods_agree && matched) {
    FUZZ_CHECK(response.status == 200 && seen == matched);
  } else {
    FUZZ_CHECK(response.status == 404 && response.headers.empty() && !seen);
  }
  return 0;
}
