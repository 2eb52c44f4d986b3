#pragma once
// The content codings the server can compress with, and their streaming
// encoders and whole-body decoders (zlib, brotli, zstd).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel {

enum class Coding {
  /// RFC 1952 gzip, by zlib.
  gzip,
  /// RFC 7932 Brotli.
  br,
  /// RFC 8878 Zstandard.
  zstd,
};

/// The token of the coding in Accept-Encoding and Content-Encoding.
std::string_view coding_name(Coding coding) noexcept;
/// The coding a token names (ASCII case ignored); none for any other token.
std::optional<Coding> coding_named(std::string_view name) noexcept;

/// The levels each library takes, and the one used when none is set. Brotli's
/// own default (11) is meant for compressing once ahead of time; answers are
/// compressed as they go out, so 4 is the default here.
struct LevelRange {
  int lowest;
  int highest;
  int fallback;
};
LevelRange level_range(Coding coding) noexcept;

/// A compressor for one body, fed in pieces.
class Encoder {
 public:
  virtual ~Encoder() = default;

  /// Compresses `input` and appends what comes out to `out`. With `finish`
  /// the body ends here; otherwise everything given so far is flushed, so the
  /// client can decode it before the next piece arrives. False when the
  /// library failed (the output is then unusable).
  virtual bool write(std::string_view input, bool finish, std::string& out) = 0;
};

/// An encoder at `level` (a level inside `level_range`, or its fallback when
/// none); null when the library could not set one up (out of memory).
std::unique_ptr<Encoder> make_encoder(Coding coding, std::optional<int> level);

/// The whole of `body` compressed in one go; none when the library failed.
std::optional<std::string> compress(Coding coding, std::string_view body, std::optional<int> level);

/// The decoded bytes of a complete body; none when it is not a complete,
/// valid body of that coding or would decode to more than `most` bytes.
std::optional<std::string> decompress(Coding coding, std::string_view data, std::size_t most);

}  // namespace ombrel
