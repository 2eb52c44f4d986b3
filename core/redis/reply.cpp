/*
 * Encodes commands as RESP arrays of bulk strings and converts what hiredis's incremental reader
 * parses into Reply values that own their data. ReplyReader keeps the first error it meets and
 * refuses all later work.
 */
#include "core/redis/reply.hpp"

#include <hiredis/hiredis.h>
#include <hiredis/read.h>

#include <charconv>

namespace ombrel::redis {

namespace {

// Writes a RESP length header: kind, decimal count, CRLF; '$' and 3 give "$3\r\n".
void append_length_line(char kind, std::size_t n, std::string& out) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  (void)ec;  // 24 digits hold any size_t
  out.push_back(kind);
  out.append(digits, end);
  out.append("\r\n", 2);
}

// Copies a hiredis reply tree into Reply, recursing into arrays; any type not listed, nil
// included, becomes nil.
Reply convert(const redisReply& in) {
  Reply out;
  switch (in.type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::string;
      out.text.assign(in.str, in.len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::status;
      out.text.assign(in.str, in.len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::error;
      out.text.assign(in.str, in.len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::integer;
      out.integer = in.integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::array;
      out.elements.reserve(in.elements);
      for (std::size_t i = 0; i < in.elements; ++i) out.elements.push_back(convert(*in.element[i]));
      break;
    default:
      out.type = Reply::Type::nil;
  }
  return out;
}

}  // namespace

// {"GET", "k"} appends "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n"; the length prefixes let arguments hold
// any bytes, CRLF included.
void encode(const Command& command, std::string& out) {
  append_length_line('*', command.size(), out);
  for (const std::string& argument : command) {
    append_length_line('$', argument.size(), out);
    out.append(argument);
    out.append("\r\n", 2);
  }
}

struct ReplyReader::Parser {
  redisReader* reader;
  ~Parser() { redisReaderFree(reader); }
};

ReplyReader::ReplyReader() : parser_(new Parser{redisReaderCreate()}) {
  // A failed create is recorded as an error, so feed and next return at once and never use the
  // null reader.
  if (parser_->reader == nullptr) error_ = "out of memory";
}

ReplyReader::~ReplyReader() = default;

bool ReplyReader::feed(std::string_view bytes) {
  if (!error_.empty()) return false;
  if (redisReaderFeed(parser_->reader, bytes.data(), bytes.size()) != REDIS_OK) {
    error_ = redisReaderGetError(parser_->reader);
    return false;
  }
  return true;
}

std::optional<Reply> ReplyReader::next() {
  if (!error_.empty()) return std::nullopt;
  void* raw = nullptr;
  if (redisReaderGetReply(parser_->reader, &raw) != REDIS_OK) {
    error_ = redisReaderGetError(parser_->reader);
    if (error_.empty()) error_ = "unreadable reply";
    return std::nullopt;
  }
  // Success with a null reply means the buffered bytes do not yet complete a reply.
  if (raw == nullptr) return std::nullopt;
  // The hiredis tree is freed once convert has copied it.
  std::unique_ptr<redisReply, void (*)(void*)> reply(static_cast<redisReply*>(raw), freeReplyObject);
  return convert(*reply);
}

}  // namespace ombrel::redis
