/*
 * Tests CORS handling: answer_preflight for OPTIONS preflights, apply_cors for ordinary responses,
 * and cors_policy_error for invalid settings. Most cases share the policy from listed(), so the
 * expected header lists follow from its fields. That policy has one exact origin, two methods, one
 * allowed header, credentials on and one exposed header.
 */
#include "core/http/cors.hpp"

#include <gtest/gtest.h>

namespace ombrel {
namespace {

CorsPolicy listed() {
  CorsPolicy policy;
  policy.origins = {"https://app.example"};
  policy.methods = {"GET", "POST"};
  policy.headers = {"x-token"};
  policy.credentials = true;
  policy.expose = {"X-Id"};
  return policy;
}

// OPTIONS request with Origin and Access-Control-Request-Method; the requested-headers field is
// added only when given, so cases can leave it out.
Request preflight(std::string origin, std::string method, std::string headers = {}) {
  HeaderList fields{{"origin", std::move(origin)}, {"access-control-request-method", std::move(method)}};
  if (!headers.empty()) fields.emplace_back("access-control-request-headers", std::move(headers));
  return Request("OPTIONS", "/x", std::move(fields), {});
}

// Allowed preflights get 204. A listed origin with an unlisted method or header, or an unlisted
// origin, gets 400. Requests that are not OPTIONS, or that lack the request-method header, are not
// preflights and give nullopt. Requested header names match in any case and may repeat.
TEST(AnswerPreflight, Table) {
  struct Case {
    Request request;
    std::optional<std::uint16_t> status;  // none: not a preflight
  };
  const CorsPolicy policy = listed();
  const std::vector<Case> cases = {
      {preflight("https://app.example", "POST"), 204},
      {preflight("https://app.example", "GET", "X-Token, x-token"), 204},
      {preflight("https://app.example", "DELETE"), 400},
      {preflight("https://app.example", "GET", "x-token, x-other"), 400},
      {preflight("https://evil.example", "GET"), 400},
      {preflight("https://app.example.evil", "GET"), 400},  // exact origins, no prefix match
      {Request("OPTIONS", "/x", {{"origin", "https://app.example"}}, {}), std::nullopt},
      {Request("GET", "/x", {{"origin", "https://app.example"}, {"access-control-request-method", "GET"}}, {}),
       std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<Response> answer = answer_preflight(policy, c.request);
    // The ASSERT stops the case before answer could be dereferenced.
    ASSERT_EQ(answer.has_value(), c.status.has_value()) << c.request.method;
    if (!answer) continue;
    EXPECT_EQ(answer->status, *c.status);
    const bool marked = std::any_of(answer->headers.begin(), answer->headers.end(),
                                    [](const auto& field) { return field.first == "access-control-allow-origin"; });
    EXPECT_EQ(marked, *c.status == 204);  // a refused preflight carries no CORS header
  }
}

// Exact order and values for an allowed preflight: methods joined with ", ", credentials "true",
// max-age 600 and Vary: Origin last.
TEST(AnswerPreflight, AllowedAnswerHeaders) {
  const std::optional<Response> answer = answer_preflight(listed(), preflight("https://app.example", "GET"));
  ASSERT_TRUE(answer);
  const HeaderList expected{{"access-control-allow-origin", "https://app.example"},
                            {"access-control-allow-methods", "GET, POST"},
                            {"access-control-allow-headers", "x-token"},
                            {"access-control-allow-credentials", "true"},
                            {"access-control-max-age", "600"},
                            {"vary", "Origin"}};
  EXPECT_EQ(answer->headers, expected);
}

// An allowed origin is echoed back with Vary: Origin, credentials and the exposed headers. An
// unlisted or empty origin adds nothing, and any_origin sends "*" alone, with no Vary.
TEST(ApplyCors, OnlyAllowedOriginsAreMarked) {
  HeaderList allowed;
  apply_cors(listed(), "https://app.example", allowed);
  EXPECT_EQ(allowed, (HeaderList{{"access-control-allow-origin", "https://app.example"},
                                 {"vary", "Origin"},
                                 {"access-control-allow-credentials", "true"},
                                 {"access-control-expose-headers", "X-Id"}}));
  HeaderList other;
  apply_cors(listed(), "https://evil.example", other);
  apply_cors(listed(), "", other);
  EXPECT_TRUE(other.empty());

  CorsPolicy any;
  any.any_origin = true;
  HeaderList star;
  apply_cors(any, "https://whoever.example", star);
  EXPECT_EQ(star, (HeaderList{{"access-control-allow-origin", "*"}}));
}

// any_origin together with credentials is an error, as is an origin carrying a path; the listed
// policy passes. Only the truthiness of the result is checked.
TEST(CorsPolicyError, Table) {
  CorsPolicy star_with_credentials;
  star_with_credentials.any_origin = true;
  star_with_credentials.credentials = true;
  EXPECT_TRUE(cors_policy_error(star_with_credentials));
  CorsPolicy with_path;
  with_path.origins = {"https://app.example/x"};
  EXPECT_TRUE(cors_policy_error(with_path));
  EXPECT_FALSE(cors_policy_error(listed()));
}

}  // namespace
}  // namespace ombrel
