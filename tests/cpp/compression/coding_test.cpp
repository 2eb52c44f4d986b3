/*
 * Tests the gzip, br and zstd codings through whole-body round trips, incremental encoders,
 * decoder refusals and name lookup. Each test loops over kCodings, so every coding must meet the
 * same expectations. sample_text supplies the bodies, and kMost is the decompression cap wherever
 * a test is not probing the size limit. An empty optional from decompress means the input was
 * refused.
 */
#include "core/compression/coding.hpp"

#include <gtest/gtest.h>

#include <random>

namespace ombrel {
namespace {

// The three codings that every test walks through.
constexpr Coding kCodings[] = {Coding::gzip, Coding::br, Coding::zstd};
// Cap of 64 * 1024 * 1024 = 67,108,864 output bytes, far above every sample body, so only the
// oversize test's tighter limits can trip it.
constexpr std::size_t kMost = 64 * 1024 * 1024;

// Builds repeatable, compressible text of exactly size bytes: "word" plus a number below 500, each
// followed by a space or, about one time in seven, a newline.
std::string sample_text(std::size_t size) {
  std::string text;
  // The fixed seed makes every call return the same text for a given size, so failures reproduce.
  std::mt19937 random(5);
  while (text.size() < size) text += "word" + std::to_string(random() % 500) + (random() % 7 == 0 ? "\n" : " ");
  // The loop can overshoot by up to one word; resize trims to the exact length, and size 0 gives
  // an empty string.
  text.resize(size);
  return text;
}

// Covers each coding's lowest, fallback and highest level with empty, one-byte and 100000-byte
// bodies; even the empty body must compress to a decodable stream.
TEST(Coding, WholeBodiesRoundTripAtEveryLevelEnd) {
  for (Coding coding : kCodings) {
    const LevelRange range = level_range(coding);
    for (int level : {range.lowest, range.fallback, range.highest}) {
      for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{100000}}) {
        const std::string body = sample_text(size);
        // ASSERT_TRUE stops the case before an empty optional could be dereferenced.
        const std::optional<std::string> coded = compress(coding, body, level);
        ASSERT_TRUE(coded) << coding_name(coding);
        EXPECT_EQ(decompress(coding, *coded, kMost), body) << coding_name(coding) << " level " << level;
      }
    }
  }
}

// Pieces of 1, 7, 70000, 0 and 200000 bytes (270008 in all) go in unfinished, then the last 29992
// with finish set; the appended output must decode to the whole body.
TEST(Coding, FlushedPiecesOfAnyLengthJoinIntoOneBody) {
  const std::string body = sample_text(300000);
  for (Coding coding : kCodings) {
    // std::nullopt leaves the level to the encoder's default.
    std::unique_ptr<Encoder> encoder = make_encoder(coding, std::nullopt);
    ASSERT_TRUE(encoder);
    std::string coded;
    std::size_t given = 0;
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{70000}, std::size_t{0}, std::size_t{200000}}) {
      // write appends its output to coded; a zero-length piece must succeed like any other.
      ASSERT_TRUE(encoder->write(std::string_view(body).substr(given, piece), false, coded));
      given += piece;
      // Not a whole body until the encoder finishes it.
      EXPECT_FALSE(decompress(coding, coded, kMost)) << coding_name(coding);
    }
    // substr(given) takes the 29992 bytes still unsent, and true finishes the stream.
    ASSERT_TRUE(encoder->write(std::string_view(body).substr(given), true, coded));
    EXPECT_EQ(decompress(coding, coded, kMost), body) << coding_name(coding);
  }
}

// A cap equal to the decoded size must pass while one byte less fails, so the limit is inclusive.
TEST(Coding, DecodersRefuseTruncatedCorruptAndOversizedBodies) {
  const std::string body = sample_text(50000);
  for (Coding coding : kCodings) {
    const std::string coded = *compress(coding, body, std::nullopt);
    EXPECT_FALSE(decompress(coding, coded.substr(0, coded.size() - 3), kMost)) << coding_name(coding);
    EXPECT_FALSE(decompress(coding, coded + "tail", kMost)) << coding_name(coding);
    EXPECT_FALSE(decompress(coding, coded, body.size() - 1)) << coding_name(coding);
    EXPECT_TRUE(decompress(coding, coded, body.size())) << coding_name(coding);
    std::string flipped = coded;
    // XOR with 0x55 flips four bits of the middle byte; the decoder may refuse or return other
    // bytes, so the check only demands that the original body does not come back.
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
    EXPECT_NE(decompress(coding, flipped, kMost), std::optional<std::string>(body)) << coding_name(coding);
    EXPECT_FALSE(decompress(coding, "", kMost)) << coding_name(coding);
  }
}

// coding_name and coding_named must invert each other, and matching ignores case; a name outside
// the three codings gives nullopt.
TEST(Coding, NamesReadBackInAnyCase) {
  for (Coding coding : kCodings) EXPECT_EQ(coding_named(coding_name(coding)), coding);
  EXPECT_EQ(coding_named("GZip"), Coding::gzip);
  EXPECT_EQ(coding_named("deflate"), std::nullopt);
}

}  // namespace
}  // namespace ombrel
