#pragma once
// Which coding an answer goes out in: the client's Accept-Encoding with its
// q-values against the server's preference list, and which media types are
// worth compressing at all.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/compression/coding.hpp"

namespace ombrel {

/// What the server does about compression ("server.compression" and its
/// companions). Off when `preference` is empty.
struct CompressionPolicy {
  /// The codings the server may use, the first preferred when the client
  /// rates several alike.
  std::vector<Coding> preference;
  /// Bodies of known size below this stay as they are (unless the client
  /// refuses identity).
  std::uint64_t min_bytes = 1024;
  /// The level for every coding; each library's fallback when none.
  std::optional<int> level;

  bool on() const noexcept { return !preference.empty(); }
};

/// The preference list of the setting's text: "off", or a comma-separated
/// list of "zstd", "br", "gzip" (each at most once); the error's text otherwise.
std::variant<std::vector<Coding>, std::string> parse_coding_preference(std::string_view text);

/// The outcome of negotiation for one request.
struct Negotiated {
  /// The coding to use; none: identity.
  std::optional<Coding> coding;
  /// The client refused identity ("identity;q=0", or "*;q=0" without it):
  /// the size threshold then does not hold a body back.
  bool identity_refused = false;
};

/// Reads an Accept-Encoding value against `preference`: the coding with the
/// highest q-value above 0 (its own, else that of "*"), ties broken by the
/// preference order; identity instead when the client rates identity higher
/// than every coding it accepts. Malformed items are skipped.
Negotiated negotiate_coding(std::string_view accept_encoding, const std::vector<Coding>& preference);

/// Whether a body of this Content-Type value shrinks when compressed: text/*
/// (but not event streams), JSON, JavaScript, XML, SVG, application/*+json and
/// application/*+xml.
bool is_compressible_type(std::string_view content_type) noexcept;

/// A q-value ("1", "0.5", "0.125", "1.000") in thousandths; none when it is
/// not one.
std::optional<int> parse_qvalue(std::string_view text) noexcept;

}  // namespace ombrel
