#pragma once
// Page, page size and offset read from a query, and the JSON body that wraps
// one page of items.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "core/base/json.hpp"
#include "core/http/http_error.hpp"
#include "core/http/request.hpp"

namespace ombrel {

/// One page request.
struct PageParams {
  /// The page number, 1 for the first page; never 0.
  std::uint64_t page = 1;
  /// The page size: how many items a page holds.
  std::uint64_t limit = 0;
  /// How many items come before the page.
  std::uint64_t offset = 0;

  /// offset + limit (saturating) < total: another page follows this one.
  bool has_next(std::uint64_t total) const noexcept;
  /// A page comes before this one.
  bool has_prev() const noexcept { return page > 1; }
  /// total / limit rounded up; 0 when limit is 0.
  std::uint64_t total_pages(std::uint64_t total) const noexcept;

  friend bool operator==(const PageParams&, const PageParams&) = default;
};

/// The value under exactly `key` as an unsigned number: Unicode White_Space
/// around it is ignored, then an optional "+" and one or more ASCII digits,
/// nothing else. Absent, empty, signed "-", other characters or a value
/// above 2^64 - 1 give nothing.
std::optional<std::uint64_t> query_u64(const TextMap& query, std::string_view key);

/// Page from "page" (1 when absent), size from the first of "page_size",
/// "per_page" and "limit" that reads as a number (default_page_size when
/// none does, else at most max_page_size), offset from "offset" or
/// (page - 1) * size, saturating. A page or a page size of 0 is refused with
/// a 400 HttpError whose body is the message as a JSON string.
std::variant<PageParams, HttpError> parse_page_params(const TextMap& query, std::uint64_t default_page_size,
                                                      std::uint64_t max_page_size);

/// {"items": items, "pagination": {"has_next", "has_prev", "limit", "offset",
/// "page", "page_size", "total", "total_pages"}}.
Json paginated_body(Json items, std::uint64_t total, const PageParams& params);

}  // namespace ombrel
