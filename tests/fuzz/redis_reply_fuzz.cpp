// What a Redis server sends back, read by the reply reader. The first byte
// picks the check; the rest is its input.
//
// Replies: any bytes fed in pieces of any size give replies or a protocol
// error, never a crash or a read past the bytes given; once the reader has
// failed it takes nothing more. Commands: a command's wire form, fed at
// any split, reads back as one array holding exactly its arguments.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/redis/reply.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using namespace ombrel;

void read_replies(std::string_view bytes, std::size_t piece) {
  redis::ReplyReader reader;
  while (!bytes.empty()) {
    const fuzz::ExactCopy chunk(bytes.substr(0, piece));
    bytes.remove_prefix(chunk.view().size());
    if (!reader.feed(chunk.view())) break;
    while (reader.next()) {
    }
    if (!reader.error().empty()) break;
  }
  if (!reader.error().empty()) FUZZ_CHECK(!reader.feed("+OK\r\n"));
}

void read_command_back(std::string_view text, std::size_t piece) {
  // Arguments are the input split at '|': any bytes, CR and LF included.
  redis::Command command;
  std::size_t start = 0;
  for (std::size_t bar = text.find('|'); bar != std::string_view::npos; bar = text.find('|', start)) {
    command.emplace_back(text.substr(start, bar - start));
    start = bar + 1;
  }
  command.emplace_back(text.substr(start));
  std::string wire;
  redis::encode(command, wire);

  redis::ReplyReader reader;
  std::string_view rest = wire;
  std::optional<redis::Reply> reply;
  while (!rest.empty()) {
    const fuzz::ExactCopy chunk(rest.substr(0, piece));
    rest.remove_prefix(chunk.view().size());
    FUZZ_CHECK(reader.feed(chunk.view()));
    if (auto got = reader.next()) {
      FUZZ_CHECK(!reply && rest.empty());
      reply = std::move(got);
    }
  }
  FUZZ_CHECK(reply && reply->type == redis::Reply::Type::array);
  FUZZ_CHECK(reply->elements.size() == command.size());
  for (std::size_t i = 0; i < command.size(); ++i) {
    FUZZ_CHECK(reply->elements[i].type == redis::Reply::Type::string);
    FUZZ_CHECK(reply->elements[i].text == command[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::whole_input(data + 1, size - 1);
  const std::size_t piece = (data[0] >> 1) + 1;
  if (data[0] & 1) read_command_back(rest, piece);
  else read_replies(rest, piece);
  return 0;
}
