/*
 * Tests header-building helpers: Content-Disposition values built from file names and Content-Type
 * values with an optional charset. It also covers the small HeaderMap builders and prefers_json's
 * reading of Accept and a format query. Each test is a table of inputs and exact expected strings,
 * so the cases record the edge rules precisely.
 */
#include "core/http/headers.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ombrel {
namespace {

using namespace std::string_literals;

TEST(ContentDisposition, FileNames) {
  struct Case {
    std::string filename;
    std::string quoted;   // between the quotes after "filename="
    std::string encoded;  // after "filename*=UTF-8''"
  };
  const std::vector<Case> cases = {
      {"reports/2024/summary.pdf", "summary.pdf", "summary.pdf"},
      {"C:\\temp\\my file.txt", "my file.txt", "my%20file.txt"},
      {"dir/", "", ""},
      {"  padded.txt \t", "padded.txt", "padded.txt"},
      {"a\"b.txt", "a\\\"b.txt", "a%22b.txt"},
      {"back\\\\", "", ""},  // a trailing backslash is a separator
      {"na\u00efve.txt", "na\u00efve.txt", "na%C3%AFve.txt"},
      {"caf\u00e9 \u65e5\u672c.txt", "caf\u00e9 \u65e5\u672c.txt", "caf%C3%A9%20%E6%97%A5%E6%9C%AC.txt"},
      {"line\nbreak.txt", "linebreak.txt", "line%0Abreak.txt"},
      {"carriage\r\n.txt", "carriage.txt", "carriage%0D%0A.txt"},
      {"tab\tbell\x07.txt", "tab\tbell\x07.txt", "tab%09bell%07.txt"},  // other controls stay quoted
      {"nul\0.txt"s, "nul\0.txt"s, "nul%00.txt"},
      {"-._~!*'();:@&=+$,?#[]", "-._~!*'();:@&=+$,?#[]", "-._~%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%3F%23%5B%5D"},
      {"100%.txt", "100%.txt", "100%25.txt"},
  };
  for (const Case& c : cases) {
    // Both forms always appear together, in this order, after the disposition type.
    const std::string tail = "; filename=\"" + c.quoted + "\"; filename*=UTF-8''" + c.encoded;
    EXPECT_EQ(content_disposition_attachment(c.filename), "attachment" + tail) << c.filename;
    // Inline falls back to plain "inline" when the name reduces to nothing, while attachment keeps
    // both parameters, even empty.
    const std::string inline_expected = c.quoted.empty() && c.encoded.empty() ? "inline" : "inline" + tail;
    EXPECT_EQ(content_disposition_inline(c.filename), inline_expected) << c.filename;
  }
  // An absent or blank name also gives plain "inline".
  EXPECT_EQ(content_disposition_inline(std::nullopt), "inline");
  EXPECT_EQ(content_disposition_inline(" "), "inline");
}

// The charset is trimmed and appended only when it is not blank and the media type has no charset
// parameter already, in any case.
TEST(ContentType, Table) {
  struct Case {
    const char* media_type;
    std::optional<std::string> charset;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"text/html", "utf-8", "text/html; charset=utf-8"},
      {"text/html", " utf-8 ", "text/html; charset=utf-8"},
      {"text/html", " ", "text/html"},
      {"text/html", "", "text/html"},
      {"text/html", std::nullopt, "text/html"},
      {"text/html; Charset=latin1", "utf-8", "text/html; Charset=latin1"},
      {"text/plain;CHARSET=x", "utf-8", "text/plain;CHARSET=x"},
      {" text/csv ", "utf-8", " text/csv ; charset=utf-8"},  // the media type is never trimmed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(content_type_value(c.media_type, c.charset), c.expected) << c.media_type;
    // content_type_headers wraps the same value under "Content-Type".
    EXPECT_EQ(content_type_headers(c.media_type, c.charset), (HeaderMap{{"Content-Type", c.expected}}));
  }
}

// Values pass through as given, blanks and query text included.
TEST(HeaderMaps, OneOrTwoEntriesWithValuesAsGiven) {
  EXPECT_EQ(location_headers("/items?page=2"), (HeaderMap{{"Location", "/items?page=2"}}));
  EXPECT_EQ(location_headers("https://example.test/a b"), (HeaderMap{{"Location", "https://example.test/a b"}}));
  EXPECT_EQ(cache_control_headers("no-store"), (HeaderMap{{"Cache-Control", "no-store"}}));
  EXPECT_EQ(cache_control_headers("public, max-age=3600, immutable"),
            (HeaderMap{{"Cache-Control", "public, max-age=3600, immutable"}}));
  EXPECT_EQ(attachment_headers("a.bin"), (HeaderMap{{"Content-Disposition", content_disposition_attachment("a.bin")}}));
  EXPECT_EQ(inline_headers(std::nullopt), (HeaderMap{{"Content-Disposition", "inline"}}));

  const HeaderMap download = download_headers("x/a.bin", std::nullopt);
  ASSERT_EQ(download.size(), 2u);
  // Content-Disposition comes first among the two entries.
  EXPECT_EQ(download.begin()->first, "Content-Disposition");
  EXPECT_EQ(download.at("Content-Disposition"), "attachment; filename=\"a.bin\"; filename*=UTF-8''a.bin");
  EXPECT_EQ(download.at("Content-Type"), "application/octet-stream");
  EXPECT_EQ(download_headers("a.csv", "text/csv").at("Content-Type"), "text/csv");
  // An empty content type is kept; only an absent one becomes application/octet-stream.
  EXPECT_EQ(download_headers("a.bin", "").at("Content-Type"), "");  // only absence selects the default
}

// JSON wins when application/json or text/json has a weight above 0 that is at least the best
// other weight. Wildcards and +json types never count as JSON. Names are trimmed, non-breaking
// spaces included, and compared in any case. A lower-case q with no blank before "=" is parsed as
// a float with exponents, infinities and no clamping; an unreadable or NaN value leaves the weight
// as it was. A format of "json", in any case and untrimmed, forces true; any other format does not
// force false.
TEST(PrefersJson, Table) {
  struct Case {
    std::optional<std::string> accept;
    std::optional<std::string> format;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"application/json", std::nullopt, true},
      {"text/json", std::nullopt, true},
      {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", std::nullopt, false},
      {"text/html;q=0.9, application/json;q=0.8", std::nullopt, false},
      {"text/html, application/json", std::nullopt, true},  // a tie prefers JSON
      {"application/json;q=0.5, application/xhtml+xml;q=0.5", std::nullopt, true},
      {"application/json;q=0", std::nullopt, false},
      {"application/json;q=0, text/html;q=0", std::nullopt, false},  // JSON needs a weight above 0
      {"application/json;q=-1", std::nullopt, false},
      {"*/*", std::nullopt, false},
      {"application/*", std::nullopt, false},
      {"application/problem+json", std::nullopt, false},
      {"", std::nullopt, false},
      {"   ", std::nullopt, false},
      {std::nullopt, std::nullopt, false},
      {" APPLICATION/JSON ", std::nullopt, true},
      {"Application/Json;q=0.2,TEXT/HTML;q=0.1", std::nullopt, true},
      // q parameters: the last readable one counts; unreadable ones change nothing.
      {"application/json;q=0.1;q=0.9, text/html;q=0.5", std::nullopt, true},
      {"application/json;q=0.9;q=x, text/html;q=0.5", std::nullopt, true},
      {"application/json;q=, text/html;q=0.5", std::nullopt, true},        // empty: stays 1
      {"application/json;q= 0.1, text/html;q=0.5", std::nullopt, true},    // a blank after "=": stays 1
      {"application/json; q=0.1 , text/html;q=0.5", std::nullopt, false},  // blanks around the parameter
      {"application/json;Q=0.1, text/html;q=0.5", std::nullopt, true},     // only a lower-case q counts
      {"application/json;q =0.1, text/html;q=0.5", std::nullopt, true},
      {"application/json;level=1;q=0.4, text/html;q=0.5", std::nullopt, false},
      {"application/json;q=.6, text/html;q=0.5", std::nullopt, true},
      {"application/json;q=1e-1, text/html;q=0.05", std::nullopt, true},
      {"application/json;q=1E-1, text/html;q=0.2", std::nullopt, false},
      {"application/json;q=+0.7, text/html;q=0.6", std::nullopt, true},
      {"application/json;q=1., text/html;q=0.6", std::nullopt, true},
      {"application/json;q=0x1, text/html;q=0.6", std::nullopt, true},  // not a number: stays 1
      {"application/json;q=5, text/html;q=4", std::nullopt, true},      // not clamped
      {"application/json;q=INF, text/html;q=1e30", std::nullopt, true},
      {"application/json;q=Infinity, text/html;q=infinity", std::nullopt, true},
      {"application/json;q=-inf", std::nullopt, false},
      {"application/json;q=1e50, text/html;q=1e30", std::nullopt, true},  // overflows to infinity
      {"application/json;q=1e-50", std::nullopt, false},                  // underflows to zero
      {"text/html;q=1e-50, application/json;q=1e-40", std::nullopt, true},
      {"application/json;q=NaN", std::nullopt, false},  // a NaN quality is ignored
      {"application/json;q=nan, text/json;q=0.1", std::nullopt, true},
      {"text/html;q=nan, application/json;q=0.1", std::nullopt, true},
      {"text/html;q=0.30000001, application/json;q=0.3", std::nullopt, true},  // equal as 32-bit floats
      {",,;q=0.5,, application/json ;q=0.4,", std::nullopt, true},             // empty pieces are skipped
      {"text/html;q=0.5,", std::nullopt, false},
      {"\u00a0application/json\u00a0", std::nullopt, true},
      // The format query.
      {std::nullopt, "JSON", true},
      {std::nullopt, "Json", true},
      {"application/json", "html", true},
      {"text/html", "json", true},
      {"text/html", " json", false},
      {"text/html", "jsonp", false},
      {std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    // value_or prints "(none)" for absent inputs so every failure names both.
    EXPECT_EQ(prefers_json(c.accept, c.format), c.expected)
        << "accept " << c.accept.value_or("(none)") << " format " << c.format.value_or("(none)");
  }
}

}  // namespace
}  // namespace ombrel
