/*
 * Tests the Router: split_path and parse_pattern turn paths and patterns into segments, route and
 * mount register handlers in order, and dispatch picks the first registered entry whose method and
 * segments match, answering 404 or, for entries registered with the last flag set, 405 with an
 * Allow header. Method names go through the full Unicode upper-casing also tested here.
 */
#include "core/http/router.hpp"

#include <gtest/gtest.h>

#include "core/base/unicode_case.hpp"

namespace ombrel {
namespace {

// Answers with its tag and the path parameters it was given, sorted.
class TagHandler final : public Handler {
 public:
  explicit TagHandler(std::string tag) : tag_(std::move(tag)) {}
  PendingResponse call(Request request) const override {
    // Copying into a std::map sorts the parameters, so the body does not depend on the order of
    // request.params.
    std::map<std::string, std::string> sorted(request.params.begin(), request.params.end());
    std::string body = tag_;
    for (const auto& [k, v] : sorted) body += " " + k + "=" + v;
    return Response::text(200, body);
  }

 private:
  std::string tag_;
};

std::string answer(const Router& router, std::string method, std::string path) {
  Response r = router.dispatch(Request(std::move(method), std::move(path), {}, {})).run_inline();
  // Prefixing 404 bodies keeps a missing route apart from a handler whose tag happens to be that
  // body.
  return r.status == 404 ? "404 " + r.body : r.body;
}

TEST(SplitPath, Table) {
  using V = std::vector<std::string_view>;
  // Empty segments from leading, trailing or repeated slashes are dropped.
  EXPECT_EQ(split_path("/"), V{});
  EXPECT_EQ(split_path(""), V{});
  EXPECT_EQ(split_path("//"), V{});
  EXPECT_EQ(split_path("/a//b/"), (V{"a", "b"}));
  EXPECT_EQ(split_path("a"), (V{"a"}));
}

TEST(ParsePattern, Table) {
  using S = Segment;
  EXPECT_EQ(parse_pattern("/users/{id}"), (std::vector<S>{S::static_text("users"), S::param("id")}));
  EXPECT_EQ(parse_pattern("/files/[name]"), (std::vector<S>{S::static_text("files"), S::param("name")}));
  // A parameter is a whole segment of {name} or [name] with a non-empty name; empty brackets,
  // mixed brackets and brackets with other text stay literal.
  EXPECT_EQ(parse_pattern("/{}/[]/{id]/user-{id}/{x}y"),
            (std::vector<S>{S::static_text("{}"), S::static_text("[]"), S::static_text("{id]"),
                            S::static_text("user-{id}"), S::static_text("{x}y")}));
  EXPECT_EQ(parse_pattern("/"), std::vector<S>{});
}

TEST(Router, MatchesFirstRouteInOrder) {
  Router router;
  router.route("GET", "/users/{id}", std::make_shared<TagHandler>("user"));
  router.route("get", "/a/{x}", std::make_shared<TagHandler>("ax"));
  router.route("GET", "/a/b", std::make_shared<TagHandler>("ab"));
  router.route("post", "/users", std::make_shared<TagHandler>("create"));
  router.route("GET", "/", std::make_shared<TagHandler>("root"));
  router.route("GET", "/dup/{x}/{x}", std::make_shared<TagHandler>("dup"));
  router.route("GET", "/caf%C3%A9", std::make_shared<TagHandler>("cafe"));
  router.route("GET", "/files/[name]", std::make_shared<TagHandler>("file"));

  // Static segments compare raw, undecoded bytes, and parameter values are the raw segment text;
  // when a name repeats, the later segment's value is kept.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"GET", "/users/7", "user id=7"},
      {"GET", "/users/7/", "user id=7"},
      {"GET", "//users//7", "user id=7"},
      {"GET", "/users", "404 Not Found"},  // only a POST route has this path
      {"GET", "/users/7/x", "404 Not Found"},
      {"GET", "/a/b", "ax x=b"},  // registration order, not literal-first
      {"POST", "/users", "create"},
      {"post", "/users", "create"},  // both sides are upper-cased
      {"GET", "/", "root"},
      {"GET", "", "root"},
      {"GET", "//", "root"},
      {"GET", "/dup/1/2", "dup x=2"},
      {"GET", "/users/a%20b", "user id=a%20b"},  // parameters are raw segments
      {"GET", "/users/a+b", "user id=a+b"},
      {"GET", "/caf%C3%A9", "cafe"},
      {"GET", "/caf\xC3\xA9", "404 Not Found"},
      {"GET", "/files/x.txt", "file name=x.txt"},
      {"HEAD", "/", "404 Not Found"},  // no automatic HEAD or OPTIONS
      {"OPTIONS", "/users/7", "404 Not Found"},
  };
  for (const auto& [method, path, expected] : cases) {
    EXPECT_EQ(answer(router, method, path), expected) << method << " " << path;
  }
}

// A path matched by a route registered with true answers 405 when no method fits; Allow lists the
// methods of every route matching that path in registration order, the plain DELETE route
// included.
TEST(Router, PathsOfRoutesThatListTheirMethodsAnswer405WithAllow) {
  Router router;
  router.route("GET", "/items/{id}", std::make_shared<TagHandler>("show"), true);
  router.route("HEAD", "/items/{id}", std::make_shared<TagHandler>("head"), true);
  router.route("DELETE", "/items/[id]", std::make_shared<TagHandler>("plain"));
  router.route("GET", "/plain", std::make_shared<TagHandler>("plain"));

  Response refused = router.dispatch(Request("POST", "/items/3", {}, {})).run_inline();
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.body, "Method Not Allowed");
  EXPECT_EQ(refused.headers,
            (HeaderList{{"content-type", "text/plain; charset=utf-8"}, {"allow", "GET, HEAD, DELETE"}}));
  EXPECT_EQ(answer(router, "DELETE", "/items/3"), "plain id=3");
  EXPECT_EQ(answer(router, "POST", "/plain"), "404 Not Found");  // plain routes keep their 404
  EXPECT_EQ(answer(router, "POST", "/items"), "404 Not Found");
}

TEST(Router, UnicodeMethodsUseFullUpperCasing) {
  Router router;
  router.route(
      "stra\xC3\x9F"
      "e",
      "/", std::make_shared<TagHandler>("ss"));  // ß -> SS
  // routes() shows the stored method, upper-cased at registration.
  EXPECT_EQ(router.routes().front().method, "STRASSE");
  // The request method is upper-cased too, so "Strasse" meets "STRASSE".
  EXPECT_EQ(answer(router, "Strasse", "/"), "ss");
}

// Full case mapping may turn one character into several and keeps bytes that are not UTF-8 as they
// are.
TEST(UnicodeCase, Table) {
  EXPECT_EQ(to_upper_full("get"), "GET");
  EXPECT_EQ(to_upper_full("\xC3\xA9t\xC3\xA9"), "\xC3\x89T\xC3\x89");  // été
  EXPECT_EQ(to_upper_full("\xEF\xAC\x81"), "FI");                      // the ligature ﬁ
  EXPECT_EQ(to_upper_full("a\xFF"
                          "b"),
            "A\xFF"
            "B");                                     // bad bytes kept
  EXPECT_EQ(to_lower_full("\xC4\xB0"), "i\xCC\x87");  // İ -> i + dot
  EXPECT_EQ(to_lower_full("ABC-Z"), "abc-z");
  EXPECT_EQ(trim_unicode_white_space("\xE3\x80\x80 a b\t\xC2\xA0"), "a b");  // ideographic space, NBSP
  EXPECT_EQ(trim_unicode_white_space(" \xE2\x80\x8B "), "\xE2\x80\x8B");     // zero width space is not White_Space
}

}  // namespace
}  // namespace ombrel

namespace ombrel {
namespace {

// A mount matches its prefix and any path below it at segment boundaries, so "/assetsx" and
// "/asset" do not match; entries are still tried in registration order, so the exact route before
// the mount wins and the {name} route after it never does.
TEST(Router, AMountAnswersEveryPathUnderItsPrefixInRegistrationOrder) {
  Router router;
  router.route("GET", "/assets/exact", std::make_shared<TagHandler>("before"));
  router.mount("GET", "/assets", std::make_shared<TagHandler>("mount"), true);
  router.mount("HEAD", "/assets", std::make_shared<TagHandler>("mount-head"), true);
  router.route("GET", "/assets/{name}", std::make_shared<TagHandler>("shadowed"));
  // Only GET and HEAD are mounted, so a POST falls through to this route.
  router.route("POST", "/assets/upload", std::make_shared<TagHandler>("upload"));
  router.route("GET", "/assetsx", std::make_shared<TagHandler>("other"));
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"GET", "/assets/exact", "before"},     {"GET", "/assets", "mount"},
      {"GET", "/assets/", "mount"},           {"GET", "/assets/a/b/c.css", "mount"},
      {"HEAD", "/assets/x", "mount-head"},    {"GET", "/assets/name", "mount"},
      {"POST", "/assets/upload", "upload"},   {"GET", "/assetsx", "other"},
      {"GET", "/asset", "404 Not Found"},     {"GET", "/", "404 Not Found"},
  };
  for (const auto& [method, path, expected] : cases) EXPECT_EQ(answer(router, method, path), expected) << path;
  // Both mounts were registered with true, so an unlisted method gets 405 listing their two
  // methods.
  Response refused = router.dispatch(Request("DELETE", "/assets/x", {}, {})).run_inline();
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.headers.back(), (std::pair<std::string, std::string>{"allow", "GET, HEAD"}));
}

}  // namespace
}  // namespace ombrel
