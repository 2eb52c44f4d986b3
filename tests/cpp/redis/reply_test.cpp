/*
 * Tests the RESP encoder and the incremental ReplyReader. trace writes each Reply with its type
 * prefix, so nested arrays compare as one string. The reader is fed the same wire bytes split at
 * every position and must always yield the same replies. After an unknown type byte it stays
 * failed.
 */
#include "core/redis/reply.hpp"

#include <gtest/gtest.h>

namespace ombrel::redis {
namespace {

// Both "$-1" and "*-1" come back as Type::nil, so both trace as "nil".
std::string trace(const Reply& reply) {
  switch (reply.type) {
    case Reply::Type::string: return "$" + reply.text;
    case Reply::Type::status: return "+" + reply.text;
    case Reply::Type::error: return "-" + reply.text;
    case Reply::Type::integer: return ":" + std::to_string(reply.integer);
    case Reply::Type::nil: return "nil";
    case Reply::Type::array: {
      std::string out = "[";
      for (const Reply& element : reply.elements) out += trace(element) + ",";
      return out + "]";
    }
  }
  return "?";
}

TEST(Encode, WritesBulkStringsBinarySafe) {
  std::string out;
  encode({"SET", "k", std::string("a\0\r\nb", 5)}, out);
  // Bulk lengths count bytes, so the embedded NUL and CRLF are part of "$5" rather than ending it.
  // That makes 31 bytes in all.
  EXPECT_EQ(out, std::string("*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$5\r\na\0\r\nb\r\n", 31));
}

TEST(ReplyReader, ReadsTheSameRepliesAtEverySplit) {
  const std::string wire =
      "+OK\r\n$5\r\nhello\r\n$-1\r\n:-42\r\n-ERR wrong\r\n*3\r\n:1\r\n*-1\r\n*1\r\n$0\r\n\r\n*0\r\n";
  const std::string expected = "+OK $hello nil :-42 -ERR wrong [:1,nil,[$,],] [] ";
  // Splits 0 and wire.size() feed everything in one piece plus an empty one.
  for (std::size_t split = 0; split <= wire.size(); ++split) {
    ReplyReader reader;
    std::string seen;
    for (std::string_view piece : {std::string_view(wire).substr(0, split), std::string_view(wire).substr(split)}) {
      ASSERT_TRUE(reader.feed(piece));
      while (auto reply = reader.next()) seen += trace(*reply) + " ";
    }
    EXPECT_EQ(seen, expected) << "split at " << split;
    EXPECT_EQ(reader.error(), "");
  }
}

// The valid reply before the unknown byte is still delivered. After that, next yields nothing,
// error is set, and feed refuses even valid input.
TEST(ReplyReader, ARejectedReplySpendsTheReader) {
  ReplyReader reader;
  ASSERT_TRUE(reader.feed(":1\r\n?what\r\n"));
  EXPECT_EQ(trace(*reader.next()), ":1");
  EXPECT_FALSE(reader.next().has_value());
  EXPECT_NE(reader.error(), "");
  EXPECT_FALSE(reader.feed("+OK\r\n"));
  EXPECT_FALSE(reader.next().has_value());
}

}  // namespace
}  // namespace ombrel::redis
