/*
 * Tests Accept-Encoding negotiation, the quality-value parser, the compressible content-type check
 * and the parser for the coding preference setting. The parameterised Negotiate suite runs
 * negotiate_coding on each header against the server list kAll. It compares both the chosen coding
 * and whether identity was refused. The remaining tests check single functions against small
 * tables, printing the failing input with each failure.
 */
#include "core/compression/negotiate.hpp"

#include <gtest/gtest.h>

namespace ombrel {
namespace {

// Server preference order: when ratings tie, zstd beats br and br beats gzip, as "gzip, br, zstd"
// choosing zstd shows.
const std::vector<Coding> kAll = {Coding::zstd, Coding::br, Coding::gzip};

// One table row: the header text, the expected coding (nullopt for none) and whether identity must
// be reported refused.
struct NegotiateCase {
  std::string_view accept;
  std::optional<Coding> coding;
  bool identity_refused = false;
};

class Negotiate : public testing::TestWithParam<NegotiateCase> {};

TEST_P(Negotiate, PicksTheBestRatedCodingTiesByPreference) {
  const NegotiateCase& c = GetParam();
  const Negotiated chosen = negotiate_coding(c.accept, kAll);
  EXPECT_EQ(chosen.coding, c.coding) << c.accept;
  EXPECT_EQ(chosen.identity_refused, c.identity_refused) << c.accept;
}

// Worked cases: "*;q=0.5, zstd;q=0" rates zstd 0, so br wins at 0.5. With "gzip;q=0.5, identity",
// identity keeps 1, above gzip, so nothing is coded; at an equal 0.5, gzip wins. "*;q=0" refuses
// identity unless identity is named itself. "x-gzip" counts as gzip, and the smallest positive
// rating 0.001 still selects.
INSTANTIATE_TEST_SUITE_P(
    Table, Negotiate,
    testing::Values(NegotiateCase{"", std::nullopt}, NegotiateCase{"gzip", Coding::gzip},
                    NegotiateCase{"GZIP", Coding::gzip}, NegotiateCase{"x-gzip", Coding::gzip},
                    NegotiateCase{"gzip, br", Coding::br}, NegotiateCase{"gzip, br, zstd", Coding::zstd},
                    NegotiateCase{"gzip;q=1.0, br;q=0.9", Coding::gzip},
                    NegotiateCase{"gzip ; q=0.2 , br;q=0.1", Coding::gzip}, NegotiateCase{"*", Coding::zstd},
                    NegotiateCase{"*;q=0.5, zstd;q=0", Coding::br}, NegotiateCase{"gzip;q=0", std::nullopt},
                    NegotiateCase{"gzip;q=0.001", Coding::gzip}, NegotiateCase{"deflate, compress", std::nullopt},
                    NegotiateCase{"gzip;q=0.5, identity", std::nullopt},
                    NegotiateCase{"gzip;q=0.5, identity;q=0.5", Coding::gzip},
                    NegotiateCase{"identity;q=0", std::nullopt, true},
                    NegotiateCase{"gzip, identity;q=0", Coding::gzip, true},
                    NegotiateCase{"*;q=0", std::nullopt, true},
                    NegotiateCase{"*;q=0, identity", std::nullopt, false},
                    // A malformed rating drops its item only.
                    NegotiateCase{"br;q=2, gzip", Coding::gzip}, NegotiateCase{"br;q=abc", std::nullopt},
                    NegotiateCase{",,, gzip ,", Coding::gzip}, NegotiateCase{";q=1", std::nullopt}));

// The client's ranking matters only among codings the server offers; "*" then falls back to the
// server list's order, gzip before br here.
TEST(Negotiate, OnlyTheServersCodingsCount) {
  EXPECT_EQ(negotiate_coding("zstd, br, gzip;q=0.1", {Coding::gzip}).coding, Coding::gzip);
  EXPECT_EQ(negotiate_coding("zstd", {Coding::gzip}).coding, std::nullopt);
  EXPECT_EQ(negotiate_coding("*", {Coding::gzip, Coding::br}).coding, Coding::gzip);
}

// Values are read as thousandths: "0.125" gives 125, and "1." gives 1000. More than three
// decimals, anything above 1, a missing leading digit, a sign or an empty string gives nullopt.
TEST(QValue, ReadsTheGrammarExactly) {
  const std::pair<std::string_view, std::optional<int>> cases[] = {
      {"1", 1000}, {"1.", 1000},    {"1.000", 1000},     {"0", 0},          {"0.5", 500},
      {"0.25", 250}, {"0.125", 125}, {"1.001", std::nullopt}, {"0.1234", std::nullopt}, {"2", std::nullopt},
      {"", std::nullopt}, {".5", std::nullopt}, {"0.a", std::nullopt}, {"-0", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_qvalue(text), expected) << text;
}

// Matching ignores case and any parameters after ';', even with blanks around it. "+json" and
// "+xml" suffixes count, but event streams, binary types and a bare "image/svg" do not.
TEST(CompressibleType, TextAndStructuredTypesOnly) {
  for (std::string_view type :
       {"text/html", "text/plain; charset=utf-8", "TEXT/CSS", "application/json", "application/javascript",
        "application/xml", "image/svg+xml", "application/problem+json", "application/atom+xml",
        "application/json ; charset=utf-8"}) {
    EXPECT_TRUE(is_compressible_type(type)) << type;
  }
  for (std::string_view type : {"text/event-stream", "image/png", "application/octet-stream", "application/zip",
                                "video/mp4", "", "image/svg", "font/woff2"}) {
    EXPECT_FALSE(is_compressible_type(type)) << type;
  }
}

// "off" yields an empty list; otherwise the named codings come back in the given order with blanks
// trimmed. Each failure comes back as a message string, and the test only looks for a fragment of
// it.
TEST(CodingPreference, ParsesTheSettingOrSaysWhatIsWrong) {
  EXPECT_EQ(std::get<std::vector<Coding>>(parse_coding_preference("off")), std::vector<Coding>{});
  EXPECT_EQ(std::get<std::vector<Coding>>(parse_coding_preference(" br , gzip")),
            (std::vector<Coding>{Coding::br, Coding::gzip}));
  const std::pair<std::string_view, std::string_view> errors[] = {
      {"gzip, lz4", "unknown coding \"lz4\""},
      {"br,br", "\"br\" is named twice"},
      {"", "no coding named"},
      {"on", "unknown coding \"on\""},
  };
  for (const auto& [text, problem] : errors) {
    const auto parsed = parse_coding_preference(text);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << text;
    EXPECT_NE(std::get<std::string>(parsed).find(problem), std::string::npos) << std::get<std::string>(parsed);
  }
}

}  // namespace
}  // namespace ombrel
