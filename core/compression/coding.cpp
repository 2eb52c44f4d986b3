/*
 * Turns bodies into the three content codings and back, using zlib, brotli and zstd. Each encoder
 * class holds one library's streaming state and is checked with ready() after construction by
 * ready_or_null. On each write it appends output to the caller's string in kOutputStep chunks,
 * flushing or finishing as asked. make_encoder picks the class, and compress runs one finishing
 * write over a whole body. The three decoders take a complete body in one call, grow their output
 * the same way, and refuse input that is cut short, has trailing bytes or decodes past `most`.
 */
#include "core/compression/coding.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <array>

#include "core/base/ascii.hpp"

namespace ombrel {

namespace {

// Output grows in steps of this size while a library fills it.
constexpr std::size_t kOutputStep = 16 * 1024;

// Holds one zlib deflate stream. When deflateInit2 fails, ready_ stays false, ready_or_null drops
// the object and the destructor skips deflateEnd.
class GzipEncoder final : public Encoder {
 public:
  explicit GzipEncoder(int level) {
    // 15 window bits, +16 for the gzip wrapper; 8 is zlib's default memory level.
    ready_ = deflateInit2(&stream_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipEncoder() override {
    if (ready_) deflateEnd(&stream_);
  }
  GzipEncoder(const GzipEncoder&) = delete;
  GzipEncoder& operator=(const GzipEncoder&) = delete;

  bool ready() const noexcept { return ready_; }

  // Each round appends kOutputStep bytes, lets deflate fill them, then trims the string back to
  // what was written. With finish the loop ends only at Z_STREAM_END. With a sync flush it ends
  // once all input is taken and deflate left room unused, because a step filled to the last byte
  // means more may be pending.
  bool write(std::string_view input, bool finish, std::string& out) override {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    const int flush = finish ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      const std::size_t start = out.size();
      out.resize(start + kOutputStep);
      stream_.next_out = reinterpret_cast<Bytef*>(out.data() + start);
      stream_.avail_out = static_cast<uInt>(kOutputStep);
      const int status = deflate(&stream_, flush);
      out.resize(start + kOutputStep - stream_.avail_out);
      if (status == Z_STREAM_ERROR) return false;
      if (finish ? status == Z_STREAM_END : (stream_.avail_out != 0 && stream_.avail_in == 0)) return true;
      // A sync flush with no room left may have more to write.
    }
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

// A null state means the brotli instance could not be created, which ready() reports; the level is
// set as the quality just as given.
class BrotliEncoder final : public Encoder {
 public:
  explicit BrotliEncoder(int level) : state_(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr)) {
    if (state_ != nullptr) BrotliEncoderSetParameter(state_, BROTLI_PARAM_QUALITY, static_cast<std::uint32_t>(level));
  }
  ~BrotliEncoder() override {
    if (state_ != nullptr) BrotliEncoderDestroyInstance(state_);
  }
  BrotliEncoder(const BrotliEncoder&) = delete;
  BrotliEncoder& operator=(const BrotliEncoder&) = delete;

  bool ready() const noexcept { return state_ != nullptr; }

  bool write(std::string_view input, bool finish, std::string& out) override {
    std::size_t available_in = input.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(input.data());
    const BrotliEncoderOperation operation = finish ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_FLUSH;
    for (;;) {
      const std::size_t start = out.size();
      out.resize(start + kOutputStep);
      std::size_t available_out = kOutputStep;
      auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + start);
      const BROTLI_BOOL ok =
          BrotliEncoderCompressStream(state_, operation, &available_in, &next_in, &available_out, &next_out, nullptr);
      out.resize(start + kOutputStep - available_out);
      if (!ok) return false;
      // A flush is complete when all input is consumed and the encoder holds no more output. A
      // finish is complete only when the encoder reports the stream finished, which can take
      // further rounds after the input is gone.
      const bool drained = available_in == 0 && !BrotliEncoderHasMoreOutput(state_);
      if (finish ? BrotliEncoderIsFinished(state_) : drained) return true;
    }
  }

 private:
  BrotliEncoderState* state_;
};

class ZstdEncoder final : public Encoder {
 public:
  explicit ZstdEncoder(int level) : context_(ZSTD_createCCtx()) {
    if (context_ != nullptr) ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, level);
  }
  ~ZstdEncoder() override { ZSTD_freeCCtx(context_); }
  ZstdEncoder(const ZstdEncoder&) = delete;
  ZstdEncoder& operator=(const ZstdEncoder&) = delete;

  bool ready() const noexcept { return context_ != nullptr; }

  bool write(std::string_view input, bool finish, std::string& out) override {
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    const ZSTD_EndDirective directive = finish ? ZSTD_e_end : ZSTD_e_flush;
    for (;;) {
      const std::size_t start = out.size();
      out.resize(start + kOutputStep);
      ZSTD_outBuffer buffer{out.data() + start, kOutputStep, 0};
      // The return value is how much zstd still has to flush, so a nonzero value after a full
      // buffer sends the loop round for another step.
      const std::size_t remaining = ZSTD_compressStream2(context_, &buffer, &in, directive);
      out.resize(start + buffer.pos);
      if (ZSTD_isError(remaining)) return false;
      if (remaining == 0) return true;  // flushed (or ended) in full
    }
  }

 private:
  ZSTD_CCtx* context_;
};

// Constructors cannot report a library failure, so the object is built first and dropped here when
// it did not set up; the Concrete pointer converts to the Encoder base on return.
template <class Concrete>
std::unique_ptr<Encoder> ready_or_null(std::unique_ptr<Concrete> encoder) {
  if (!encoder->ready()) return nullptr;
  return encoder;
}

std::optional<std::string> inflate_gzip(std::string_view data, std::size_t most) {
  z_stream stream{};
  // 15 window bits, +16: only the gzip wrapper is accepted.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  int status = Z_OK;
  while (status == Z_OK) {
    // Decoding stops once more than `most` bytes came out, so an oversized body is cut off after
    // at most one extra step instead of being decoded in full, and the final check refuses it.
    // With most 10000, the first 16 KiB step already passes 10001 and the loop stops.
    if (out.size() >= most + 1) break;
    const std::size_t start = out.size();
    out.resize(start + kOutputStep);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + start);
    stream.avail_out = static_cast<uInt>(kOutputStep);
    status = inflate(&stream, Z_NO_FLUSH);
    out.resize(start + kOutputStep - stream.avail_out);
    if (status == Z_BUF_ERROR && stream.avail_in == 0) break;  // the input stopped short
  }
  // The body counts only when the gzip stream ended with no bytes after it, so trailing data or a
  // second gzip member gives none.
  const bool whole = status == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!whole || out.size() > most) return std::nullopt;
  return out;
}

// The same scheme is used for brotli. A final NEEDS_MORE_INPUT means the input was cut short,
// leftover available_in means bytes after the stream, and the loop stops once output passes
// `most`.
std::optional<std::string> decode_brotli(std::string_view data, std::size_t most) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::size_t available_in = data.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  std::string out;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT && out.size() <= most) {
    const std::size_t start = out.size();
    out.resize(start + kOutputStep);
    std::size_t available_out = kOutputStep;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + start);
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.resize(start + kOutputStep - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0 || out.size() > most) return std::nullopt;
  return out;
}

// Several concatenated frames are decoded in turn. hint starts at 1 so the loop runs at least
// once, and ZSTD_decompressStream returns 0 only where a frame is complete.
std::optional<std::string> decode_zstd(std::string_view data, std::size_t most) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  if (context == nullptr) return std::nullopt;
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  std::string out;
  std::size_t hint = 1;
  bool failed = false;
  // A frame is complete when the library says 0 is left; several frames may follow each other.
  while ((in.pos < in.size || hint != 0) && out.size() <= most) {
    const std::size_t start = out.size();
    out.resize(start + kOutputStep);
    ZSTD_outBuffer buffer{out.data() + start, kOutputStep, 0};
    const std::size_t before = in.pos;
    hint = ZSTD_decompressStream(context, &buffer, &in);
    out.resize(start + buffer.pos);
    if (ZSTD_isError(hint)) {
      failed = true;
      break;
    }
    if (in.pos == before && buffer.pos == 0 && in.pos == in.size) break;  // the input stopped short
  }
  ZSTD_freeDCtx(context);
  // A result is kept only with no error, the last frame complete, all input consumed and the size
  // within `most`; an empty input is refused outright.
  if (failed || hint != 0 || in.pos != in.size || out.size() > most || data.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::string_view coding_name(Coding coding) noexcept {
  switch (coding) {
    case Coding::gzip:
      return "gzip";
    case Coding::br:
      return "br";
    case Coding::zstd:
      return "zstd";
  }
  return {};
}

// Each name is compared ignoring ASCII case, so "GZIP" and "Br" are found, but aliases such as
// x-gzip are not.
std::optional<Coding> coding_named(std::string_view name) noexcept {
  for (Coding coding : {Coding::gzip, Coding::br, Coding::zstd}) {
    if (equals_ignoring_ascii_case(name, coding_name(coding))) return coding;
  }
  return std::nullopt;
}

// The three values are lowest, highest and fallback. Brotli starts at 0, gzip and zstd at 1, and
// zstd's top and default come from the linked library.
LevelRange level_range(Coding coding) noexcept {
  switch (coding) {
    case Coding::gzip:
      return {1, 9, 6};
    case Coding::br:
      return {0, 11, 4};
    case Coding::zstd:
      return {1, ZSTD_maxCLevel(), ZSTD_CLEVEL_DEFAULT};
  }
  return {0, 0, 0};
}

// The level goes to the library as given; level_range only supplies the fallback when none is set.
std::unique_ptr<Encoder> make_encoder(Coding coding, std::optional<int> level) {
  const int chosen = level.value_or(level_range(coding).fallback);
  switch (coding) {
    case Coding::gzip:
      return ready_or_null(std::make_unique<GzipEncoder>(chosen));
    case Coding::br:
      return ready_or_null(std::make_unique<BrotliEncoder>(chosen));
    case Coding::zstd:
      return ready_or_null(std::make_unique<ZstdEncoder>(chosen));
  }
  return nullptr;
}

std::optional<std::string> compress(Coding coding, std::string_view body, std::optional<int> level) {
  std::unique_ptr<Encoder> encoder = make_encoder(coding, level);
  if (!encoder) return std::nullopt;
  std::string out;
  // Reserves about a third of the input plus room for headers, so a 3000-byte body reserves 1064.
  // The encoder still grows the string as needed.
  out.reserve(body.size() / 3 + 64);
  if (!encoder->write(body, true, out)) return std::nullopt;
  return out;
}

std::optional<std::string> decompress(Coding coding, std::string_view data, std::size_t most) {
  switch (coding) {
    case Coding::gzip:
      return inflate_gzip(data, most);
    case Coding::br:
      return decode_brotli(data, most);
    case Coding::zstd:
      return decode_zstd(data, most);
  }
  return std::nullopt;
}

}  // namespace ombrel
