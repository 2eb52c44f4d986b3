/*
 * Gives request-head faults their own error category and checks the framing of a head the Beast
 * parser accepted: the HTTP version, the Transfer-Encoding and Content-Length combination, and the
 * Host count. It also tells whether the client waits for 100-continue. `field_ids` records the
 * head's fields by address right after the head is read. `drop_trailers` then uses those addresses
 * after a chunked body to erase the trailer fields parsed in later.
 */
#include "core/server/request_parser.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace ombrel {

namespace http = boost::beast::http;

namespace {

class HeadFaultCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "ombrel.request"; }
  std::string message(int value) const override {
    switch (static_cast<HeadFault>(value)) {
      case HeadFault::no_host:
        return "no Host header";
      case HeadFault::repeated_host:
        return "more than one Host header";
      case HeadFault::unsupported_coding:
        return "unsupported Transfer-Encoding";
    }
    // A value outside the enum gets the generic text.
    return "bad request";
  }
};

// The codings of every Transfer-Encoding line, in order.
std::vector<std::string_view> transfer_codings(const WireRequest& request) {
  // Codings from every line are split at commas and trimmed of spaces and tabs, and empty items
  // are dropped. For example, "gzip , chunked" gives {"gzip", "chunked"}.
  std::vector<std::string_view> codings;
  const auto [first, last] = request.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    std::string_view list(field->value().data(), field->value().size());
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      std::string_view coding = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (!coding.empty()) codings.push_back(coding);
    }
  }
  return codings;
}

}  // namespace

const boost::system::error_category& head_fault_category() noexcept {
  static const HeadFaultCategory category;
  return category;
}

boost::system::error_code make_fault(HeadFault fault) noexcept {
  return {static_cast<int>(fault), head_fault_category()};
}

boost::system::error_code framing_fault(const RequestParser& parser) {
  const WireRequest& request = parser.get();
  // Beast encodes the version as major*10+minor, so only 10 and 11 pass.
  if (request.version() != 10 && request.version() != 11) return http::error::bad_version;
  if (request.find(http::field::transfer_encoding) != request.end()) {
    if (!parser.chunked() || request.version() == 10 || request.find(http::field::content_length) != request.end()) {
      return http::error::bad_transfer_encoding;
    }
    const auto codings = transfer_codings(request);
    const auto chunked = std::count_if(codings.begin(), codings.end(), [](std::string_view coding) {
      return boost::beast::iequals(coding, "chunked");
    });
    // Exactly one "chunked" is required. For example, "chunked, chunked" counts 2 and is refused.
    if (chunked != 1) return http::error::bad_transfer_encoding;
    // Chunked together with any other coding is refused as unsupported rather than malformed.
    if (codings.size() > 1) return make_fault(HeadFault::unsupported_coding);
  }
  if (request.version() == 11) {
    // Only HTTP/1.1 requires a Host; for 1.0 the count is not checked.
    const auto hosts = request.count(http::field::host);
    if (hosts == 0) return make_fault(HeadFault::no_host);
    if (hosts > 1) return make_fault(HeadFault::repeated_host);
  }
  return {};
}

bool expects_continue(const WireRequest& request) {
  const auto expect = request.find(http::field::expect);
  return request.version() == 11 && expect != request.end() && boost::beast::iequals(expect->value(), "100-continue");
}

FieldIds field_ids(const WireRequest& request) {
  FieldIds ids;
  // Addresses are sorted with std::less, which orders any pointers, so `drop_trailers` can
  // binary-search them.
  for (const auto& field : request) ids.push_back(&field);
  std::sort(ids.begin(), ids.end(), std::less<>());
  return ids;
}

void drop_trailers(WireRequest& request, const FieldIds& head) {
  for (auto field = request.begin(); field != request.end();) {
    if (std::binary_search(head.begin(), head.end(), &*field, std::less<>())) {
      ++field;
    } else {
      // `erase` returns the next field, so the loop advances only when it keeps a field.
      field = request.erase(field);
    }
  }
}

}  // namespace ombrel
