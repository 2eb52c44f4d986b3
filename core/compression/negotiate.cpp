/*
 * Reads the server's coding preference setting and a request's Accept-Encoding, and picks the
 * coding for an answer. for_each_item splits Accept-Encoding on commas, and rated_item with
 * parse_qvalue turns each item into a token and a q-value in thousandths. negotiate_coding keeps
 * the last rating per coding, for "*" and for identity, then walks the preference list for the
 * highest rating above zero. is_compressible_type separately judges from the Content-Type whether
 * compression is worth trying.
 */
#include "core/compression/negotiate.hpp"

#include <algorithm>
#include <array>

#include "core/base/ascii.hpp"

namespace ombrel {

namespace {

// Calls `each(item)` for every comma-separated item, trimmed, empty ones skipped.
template <class Each>
void for_each_item(std::string_view list, Each each) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view item = trim_blanks(list.substr(0, comma));
    if (!item.empty()) each(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// Q-values are kept in thousandths, so q=1 is 1000 and q=0.5 is 500.
constexpr int kFullQuality = 1000;

// One item of Accept-Encoding: its coding token and q-value (1 unless given);
// none for an item whose parameters do not parse.
struct Rated {
  std::string_view token;
  int quality = kFullQuality;
};

// Parameters other than q are ignored, and a q that does not parse drops the whole item.
// "br;q=0.5;level=3" gives br at 500, "br;q=2" gives none, and ";q=1" gives none because it has no
// token.
std::optional<Rated> rated_item(std::string_view item) {
  Rated rated;
  const std::size_t semicolon = item.find(';');
  rated.token = trim_blanks(item.substr(0, semicolon));
  if (rated.token.empty()) return std::nullopt;
  std::string_view params = semicolon == std::string_view::npos ? std::string_view() : item.substr(semicolon + 1);
  while (!params.empty()) {
    const std::size_t next = params.find(';');
    const std::string_view param = trim_blanks(params.substr(0, next));
    const std::size_t equals = param.find('=');
    if (equals != std::string_view::npos && equals_ignoring_ascii_case(trim_blanks(param.substr(0, equals)), "q")) {
      const std::optional<int> quality = parse_qvalue(trim_blanks(param.substr(equals + 1)));
      if (!quality) return std::nullopt;
      rated.quality = *quality;
    }
    if (next == std::string_view::npos) break;
    params.remove_prefix(next + 1);
  }
  return rated;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) noexcept {
  return text.size() >= suffix.size() && equals_ignoring_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace

std::optional<int> parse_qvalue(std::string_view text) noexcept {
  // qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] )
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  if (text.size() == 1) return text[0] == '1' ? kFullQuality : 0;
  // After the first digit there must be a dot and at most three digits, five characters in all;
  // "0." with no digits reads as 0.
  if (text[1] != '.' || text.size() > 5) return std::nullopt;
  int thousandths = 0;
  int scale = 100;
  for (char c : text.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    // Each digit is weighted by its place: "0.125" gives 100 + 20 + 5 = 125.
    thousandths += (c - '0') * scale;
    scale /= 10;
  }
  // A leading 1 is allowed only with zeros after the dot, so "1.000" gives 1000 and "1.5" gives
  // none.
  if (text[0] == '1') return thousandths == 0 ? std::optional<int>(kFullQuality) : std::nullopt;
  return thousandths;
}

std::variant<std::vector<Coding>, std::string> parse_coding_preference(std::string_view text) {
  std::vector<Coding> codings;
  // Only the exact text "off" turns compression off, giving an empty list; blanks are trimmed but
  // case is kept.
  if (trim_blanks(text) == "off") return codings;
  std::string problem;
  for_each_item(text, [&](std::string_view item) {
    const std::optional<Coding> coding = coding_named(item);
    if (!coding) {
      // Bad or repeated items are skipped and only the first problem is reported, but any problem
      // fails the whole setting.
      if (problem.empty()) problem = "unknown coding \"" + std::string(item) + "\"";
      return;
    }
    if (std::find(codings.begin(), codings.end(), *coding) != codings.end()) {
      if (problem.empty()) problem = "\"" + std::string(item) + "\" is named twice";
      return;
    }
    codings.push_back(*coding);
  });
  if (problem.empty() && codings.empty()) problem = "no coding named";
  if (!problem.empty()) {
    return "server.compression must be \"off\" or a comma-separated list of zstd, br, gzip: " + problem;
  }
  return codings;
}

Negotiated negotiate_coding(std::string_view accept_encoding, const std::vector<Coding>& preference) {
  // Per coding of the preference list: its own rating, if the client gave one.
  std::array<std::optional<int>, 3> own{};
  std::optional<int> any;
  std::optional<int> identity;
  for_each_item(accept_encoding, [&](std::string_view item) {
    const std::optional<Rated> rated = rated_item(item);
    if (!rated) return;
    if (rated->token == "*") {
      any = rated->quality;
    } else if (equals_ignoring_ascii_case(rated->token, "identity")) {
      identity = rated->quality;
    } else if (const std::optional<Coding> coding = coding_named(rated->token)) {
      own[static_cast<std::size_t>(*coding)] = rated->quality;
    } else if (equals_ignoring_ascii_case(rated->token, "x-gzip")) {
      own[static_cast<std::size_t>(Coding::gzip)] = rated->quality;
    }
  });
  Negotiated chosen;
  // Identity's own rating decides refusal; "*;q=0" refuses identity only when identity has no
  // rating of its own.
  chosen.identity_refused = identity ? *identity == 0 : (any && *any == 0);
  int best = 0;
  for (Coding coding : preference) {
    // A coding without its own rating takes that of "*", else 0. The strict > with best starting
    // at 0 skips codings rated 0 and keeps the earlier coding on ties. With "gzip;q=0.8, br;q=0.8"
    // and preference zstd, br, gzip, the ratings are 0, 800 and 800, so br is chosen.
    const int quality = own[static_cast<std::size_t>(coding)].value_or(any.value_or(0));
    if (quality > best) {
      best = quality;
      chosen.coding = coding;
    }
  }
  // Identity wins only when rated strictly above the best coding; on a tie the coding is kept.
  if (chosen.coding && identity && *identity > best) chosen.coding.reset();
  return chosen;
}

bool is_compressible_type(std::string_view content_type) noexcept {
  // Parameters after ';' are dropped first, so "application/vnd.api+json; charset=utf-8" is read
  // as application/vnd.api+json and accepted by its +json suffix.
  std::string_view type = trim_blanks(content_type.substr(0, content_type.find(';')));
  if (starts_with_ignoring_case(type, "text/")) return !equals_ignoring_ascii_case(type, "text/event-stream");
  // image/ types get through this gate but are accepted only by the list, so "image/png" reaches
  // the last test, which needs application/, and is refused.
  if (!starts_with_ignoring_case(type, "application/") && !starts_with_ignoring_case(type, "image/")) return false;
  static constexpr std::string_view kListed[] = {
      "application/json",       "application/javascript", "application/ecmascript", "application/xml",
      "application/xhtml+xml",  "image/svg+xml",          "application/manifest+json",
      "application/ld+json",    "application/wasm",
  };
  for (std::string_view listed : kListed) {
    if (equals_ignoring_ascii_case(type, listed)) return true;
  }
  return starts_with_ignoring_case(type, "application/") &&
         (ends_with_ignoring_case(type, "+json") || ends_with_ignoring_case(type, "+xml"));
}

}  // namespace ombrel
