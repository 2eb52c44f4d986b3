/*
 * Writes and reads the dates used as HTTP validators. http_date formats a time in UTC as an
 * IMF-fixdate through gmtime_r. parse_http_date tells the three accepted date forms apart by their
 * length and fixed punctuation, then slices the fields out at fixed offsets. It hands them to
 * assemble, which checks the clock and field ranges and turns the civil date into seconds since
 * the epoch through days_from_civil. Neither path consults a time zone or a locale.
 */
#include "core/static_files/http_date.hpp"

#include <array>
#include <charconv>

namespace ombrel {

namespace {

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// The whole text must parse as a decimal int, so an empty text, leftover characters as in "6x", or
// a value out of int range give none.
std::optional<int> number(std::string_view digits) noexcept {
  int value = 0;
  if (digits.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Names match case-sensitively, as the table spells them ("Nov" and not "nov"), and the result is
// 0-based, with 0 for January.
std::optional<int> month_number(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == name) return static_cast<int>(i);
  }
  return std::nullopt;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(int year, int month, int day) noexcept {
  // Years are counted from March, so February and its leap day end the shifted year. For example,
  // 1970-01-01 becomes year 1969 and day_of_year 306, in era 4 with year_of_era 369 and day_of_era
  // 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * static_cast<unsigned>(month + (month > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(day) - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

std::optional<std::time_t> assemble(std::optional<int> year, std::optional<int> month, std::optional<int> day,
                                    std::string_view clock) noexcept {
  // The month here is 0-based, as month_number gives it, and the clock must be exactly "hh:mm:ss".
  if (!year || !month || !day || clock.size() != 8 || clock[2] != ':' || clock[5] != ':') return std::nullopt;
  const std::optional<int> hour = number(clock.substr(0, 2));
  const std::optional<int> minute = number(clock.substr(3, 2));
  const std::optional<int> second = number(clock.substr(6, 2));
  // A second of 60 is allowed so that a leap second parses; it carries into the next minute's
  // count.
  if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60 || *day < 1 || *day > 31) {
    return std::nullopt;
  }
  // days_from_civil wants a 1-based month, hence the + 1.
  const std::int64_t days = days_from_civil(*year, *month + 1, *day);
  return static_cast<std::time_t>(days * 86400 + *hour * 3600 + *minute * 60 + *second);
}

}  // namespace

std::string http_date(std::time_t when) {
  std::tm utc{};
  ::gmtime_r(&when, &utc);
  char text[32];
  // An IMF-fixdate with a four-digit year is 29 characters, which fits the 32-byte buffer; tm_wday
  // and tm_mon index the name tables directly.
  const int written = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                    kDays[static_cast<std::size_t>(utc.tm_wday)].data(), utc.tm_mday,
                                    kMonths[static_cast<std::size_t>(utc.tm_mon)].data(), utc.tm_year + 1900,
                                    utc.tm_hour, utc.tm_min, utc.tm_sec);
  // A negative snprintf result gives an empty string rather than a negative length.
  return std::string(text, static_cast<std::size_t>(written > 0 ? written : 0));
}

std::optional<std::time_t> parse_http_date(std::string_view text) noexcept {
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (text.size() == 29 && text[3] == ',' && text.substr(25) == " GMT") {
    // In the 29-character form the day sits at offset 5, the month at 8, the year at 12 and the
    // clock at 17.
    return assemble(number(text.substr(12, 4)), month_number(text.substr(8, 3)), number(text.substr(5, 2)),
                    text.substr(17, 8));
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT" (a two-digit year: 70-99 are 19xx)
  if (const std::size_t comma = text.find(", "); comma != std::string_view::npos && text.size() == comma + 24 &&
                                                  text[comma + 4] == '-' && text.ends_with(" GMT")) {
    const std::string_view rest = text.substr(comma + 2);
    // The two-digit year is widened, so "94" becomes 1994 and "05" becomes 2005.
    std::optional<int> year = number(rest.substr(7, 2));
    if (year) *year += *year >= 70 ? 1900 : 2000;
    return assemble(year, month_number(rest.substr(3, 3)), number(rest.substr(0, 2)), rest.substr(10, 8));
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (text.size() == 24 && text[3] == ' ' && text[7] == ' ') {
    std::string_view day = text.substr(8, 2);
    // asctime pads a one-digit day with a space, as in " 6", which number would reject.
    if (day.front() == ' ') day.remove_prefix(1);
    return assemble(number(text.substr(20, 4)), month_number(text.substr(4, 3)), number(day), text.substr(11, 8));
  }
  return std::nullopt;
}

}  // namespace ombrel
