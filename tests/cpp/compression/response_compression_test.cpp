/*
 * Tests compress_response, which receives a response, the negotiation result, a HEAD flag and a
 * policy, and either codes the body in place or leaves it untouched. Whole bodies are checked by
 * decoding the result and reading headers back. Streamed bodies are driven through the Pieces
 * stream, with each piece pulled inline until an end piece arrives. The presence of Vary separates
 * responses another request could have had coded from those that never could be.
 */
#include "core/compression/response_compression.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace ombrel {
namespace {

// Builds a policy from the server's coding list and a size threshold. The default of 10 bytes lets
// the 5000-byte bodies through, while "short", at 5 bytes, falls under it.
CompressionPolicy policy_of(std::vector<Coding> preference, std::uint64_t min_bytes = 10) {
  CompressionPolicy policy;
  policy.preference = std::move(preference);
  policy.min_bytes = min_bytes;
  return policy;
}

// Value of the first header whose name matches exactly, case included, or nullopt.
std::optional<std::string> header(const Response& response, std::string_view name) {
  for (const auto& [field, value] : response.headers) {
    if (field == name) return value;
  }
  return std::nullopt;
}

// Pieces handed over one per pull, each pull a step (as a worker would run it).
class Pieces final : public BodyStream {
 public:
  explicit Pieces(std::deque<std::string> pieces) : pieces_(std::move(pieces)) {}
  // Each pull defers its work through on_worker, and a test runs it inline to get the piece; once
  // the deque is empty, every further pull yields an end piece.
  PendingResponse next() override {
    return PendingResponse::on_worker([this]() -> PendingResponse {
      if (pieces_.empty()) return end_piece();
      std::string piece = std::move(pieces_.front());
      pieces_.pop_front();
      return data_piece(std::move(piece));
    });
  }
  // Records the close so a test can see that a wrapping stream passed it through.
  PendingResponse close() override {
    closed = true;
    return end_piece();
  }
  bool closed = false;

 private:
  std::deque<std::string> pieces_;
};

// A coded whole body gains Content-Encoding and Vary: Accept-Encoding, and its ETag turns weak
// with a W/ prefix.
TEST(CompressResponse, WholeBodiesAreCodedAndMarked) {
  Response response = Response::text(200, std::string(5000, 'a'));
  response.headers.emplace_back("etag", "\"v\"");
  compress_response(response, Negotiated{Coding::br}, false, policy_of({Coding::br}));
  EXPECT_EQ(header(response, "content-encoding"), "br");
  EXPECT_EQ(header(response, "vary"), "Accept-Encoding");
  EXPECT_EQ(header(response, "etag"), "W/\"v\"");
  EXPECT_EQ(decompress(Coding::br, response.body, 1 << 20), std::string(5000, 'a'));
}

// Every case must keep its body byte for byte. The first three are refused for the request alone
// (no accepted coding, HEAD, too short) and still get Vary. The rest are refused for the response
// itself and get none.
TEST(CompressResponse, WhatStaysAsItIs) {
  struct Case {
    const char* name;
    Response response;
    Negotiated negotiated;
    bool head;
    bool varies;
  };
  Response partial = Response::text(206, std::string(5000, 'a'));
  Response coded = Response::text(200, std::string(5000, 'a'));
  coded.headers.emplace_back("Content-Encoding", "gzip");
  Response ranged = Response::text(200, std::string(5000, 'a'));
  ranged.headers.emplace_back("accept-ranges", "bytes");
  Response events = Response::text(200, std::string(5000, 'a'));
  // The first header of Response::text is assumed to be the content type, so overwriting its value
  // makes this an event stream.
  events.headers.front().second = "text/event-stream";
  // A default Response has no content-type header, only the body set below.
  Response untyped;
  untyped.body = std::string(5000, 'a');
  Case cases[] = {
      {"no coding accepted", Response::text(200, std::string(5000, 'a')), Negotiated{}, false, true},
      {"HEAD", Response::text(200, std::string(5000, 'a')), Negotiated{Coding::gzip}, true, true},
      {"below the threshold", Response::text(200, "short"), Negotiated{Coding::gzip}, false, true},
      {"206", std::move(partial), Negotiated{Coding::gzip}, false, false},
      {"304", Response::text(304, ""), Negotiated{Coding::gzip}, false, false},
      {"coded already", std::move(coded), Negotiated{Coding::gzip}, false, false},
      {"a file's byte ranges", std::move(ranged), Negotiated{Coding::gzip}, false, false},
      {"an event stream", std::move(events), Negotiated{Coding::gzip}, false, false},
      {"no content type", std::move(untyped), Negotiated{Coding::gzip}, false, false},
  };
  for (Case& c : cases) {
    // Copied first because compress_response changes c.response in place.
    const std::string body = c.response.body;
    compress_response(c.response, c.negotiated, c.head, policy_of({Coding::gzip}));
    EXPECT_EQ(c.response.body, body) << c.name;
    EXPECT_EQ(header(c.response, "vary").has_value(), c.varies) << c.name;
  }
}

// A client refusal of identity forces coding of a 5-byte body despite a 1024-byte threshold.
TEST(CompressResponse, RefusedIdentityOverridesTheThreshold) {
  Response response = Response::text(200, "short");
  compress_response(response, Negotiated{Coding::gzip, true}, false, policy_of({Coding::gzip}, 1024));
  EXPECT_EQ(header(response, "content-encoding"), "gzip");
}

// The stream gets wrapped, and content-length is dropped because the coded length differs. The
// empty middle piece must be tolerated, and the joined coded pieces must decode to the 20000
// original bytes.
TEST(CompressResponse, StreamsAreCodedPieceByPieceAndLoseTheirLength) {
  Response response = Response::text(200, "");
  response.headers.emplace_back("content-length", "20000");
  auto inner = std::make_shared<Pieces>(std::deque<std::string>{std::string(10000, 'x'), "", std::string(10000, 'y')});
  response.stream = inner;
  compress_response(response, Negotiated{Coding::zstd}, false, policy_of({Coding::zstd}));
  EXPECT_EQ(header(response, "content-length"), std::nullopt);
  EXPECT_EQ(header(response, "content-encoding"), "zstd");
  std::string coded;
  for (;;) {
    // run_inline performs the worker step on the test thread; piece_kind tells data pieces from
    // the end.
    Response piece = response.stream->next().run_inline();
    if (piece_kind(piece) == PieceKind::end) break;
    ASSERT_EQ(piece_kind(piece), PieceKind::data);
    coded += piece.body;
  }
  EXPECT_EQ(decompress(Coding::zstd, coded, 1 << 20), std::string(10000, 'x') + std::string(10000, 'y'));
  (void)response.stream->close().run_inline();
  EXPECT_TRUE(inner->closed);
}

// An announced content-length of 5, under the threshold of 10, leaves the very same stream object
// in place, checked by pointer identity.
TEST(CompressResponse, AStreamWithASmallAnnouncedLengthStaysAsItIs) {
  Response response = Response::text(200, "");
  response.headers.emplace_back("content-length", "5");
  response.stream = std::make_shared<Pieces>(std::deque<std::string>{"abcde"});
  const BodyStream* before = response.stream.get();
  compress_response(response, Negotiated{Coding::gzip}, false, policy_of({Coding::gzip}, 10));
  EXPECT_EQ(response.stream.get(), before);
}

}  // namespace
}  // namespace ombrel
