/*
 * Reads paging parameters from a query map and wraps a page of items with its paging metadata.
 * query_u64 reads each number strictly; parse_page_params combines page, size and offset, refusing
 * zeros with a 400 error; paginated_body reports the result through PageParams's helpers. Sums and
 * products saturate at 2^64 - 1 instead of wrapping.
 */
#include "core/http/pagination.hpp"

#include <charconv>
#include <initializer_list>
#include <limits>
#include <utility>

#include "core/base/unicode_case.hpp"

namespace ombrel {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// b > kMax - a tests for overflow without computing a + b: a = kMax - 1, b = 5 gives kMax.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept { return b > kMax - a ? kMax : a + b; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  // For a = 0 the product is 0; otherwise b > kMax / a means a * b would overflow.
  return a != 0 && b > kMax / a ? kMax : a * b;
}

HttpError bad_request(const char* message) { return HttpError{Json(message), {}, 400}; }

}  // namespace

bool PageParams::has_next(std::uint64_t total) const noexcept { return saturating_add(offset, limit) < total; }

std::uint64_t PageParams::total_pages(std::uint64_t total) const noexcept {
  if (limit == 0) return 0;
  // Rounds up: total 25 and limit 10 give 2 + 1 = 3; total 0 gives 0.
  return total / limit + (total % limit != 0 ? 1 : 0);
}

std::optional<std::uint64_t> query_u64(const TextMap& query, std::string_view key) {
  const auto found = query.find(std::string(key));
  if (found == query.end()) return std::nullopt;
  std::string_view text = trim_unicode_white_space(found->second);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;  // above 2^64 - 1
  return value;
}

std::variant<PageParams, HttpError> parse_page_params(const TextMap& query, std::uint64_t default_page_size,
                                                      std::uint64_t max_page_size) {
  // A "page" that is absent or unreadable, such as "abc", gives 1.
  const std::uint64_t page = query_u64(query, "page").value_or(1);
  if (page == 0) return bad_request("page must be >= 1");

  // A key whose value is not a number counts as absent: the next one is tried.
  std::optional<std::uint64_t> size;
  for (std::string_view key : {"page_size", "per_page", "limit"}) {
    size = query_u64(query, key);
    if (size) break;
  }
  std::uint64_t limit = default_page_size;  // the default is taken as it is, even above the maximum
  if (size) {
    if (*size == 0) return bad_request("page_size must be >= 1");
    // Clamps: page_size=500 with a maximum of 100 gives 100, while page_size=20 stays 20.
    limit = *size < max_page_size ? *size : max_page_size;
  }

  const std::optional<std::uint64_t> offset = query_u64(query, "offset");
  // An explicit offset wins over the page; otherwise page 3 with limit 20 gives offset 40.
  return PageParams{page, limit, offset ? *offset : saturating_mul(page - 1, limit)};
}

Json paginated_body(Json items, std::uint64_t total, const PageParams& params) {
  Json pagination = Json::object();
  pagination["has_next"] = params.has_next(total);
  pagination["has_prev"] = params.has_prev();
  pagination["limit"] = params.limit;
  pagination["offset"] = params.offset;
  pagination["page"] = params.page;
  pagination["page_size"] = params.limit;
  pagination["total"] = total;
  pagination["total_pages"] = params.total_pages(total);
  Json body = Json::object();
  body["items"] = std::move(items);
  body["pagination"] = std::move(pagination);
  return body;
}

}  // namespace ombrel
