/*
 * Drives FormReader over a table of multipart and urlencoded bodies and compares a text summary of
 * the resulting FormData, or of the error, with each row. A reader is opened from a Content-Type
 * and FormLimits, fed bytes, finished, and then its FormData is taken. An error from open, feed or
 * finish ends that sequence. The SpillDir fixture gives each test a private directory, so it can
 * count the files a reader writes past the spool size and see when they disappear. MultipartParser
 * is also driven directly, to measure how much content it holds back between feeds.
 */
#include "core/multipart/form_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace ombrel {
namespace {

// Each row's body is read whole and at every chunk size from 1 byte up, and
// must give the same outcome each time: the reader may not depend on where
// a read ends.

std::string file_bytes(const SpillFile& spill) {
  // pread at offset 0 reads the spill without moving the descriptor's file position.
  std::string out(spill.size(), '\0');
  const ssize_t got = ::pread(spill.fd(), out.data(), out.size(), 0);
  EXPECT_EQ(got, static_cast<ssize_t>(out.size()));
  return out;
}

// One line per field and file, in body order; an error is "<status> <message>".
std::string summary(const FormData& form) {
  std::string out;
  for (const auto& [name, value] : form.fields) out += "field " + name + "=" + value + "\n";
  for (const UploadedFile& file : form.files) {
    // A file's bytes live either on disk or in memory. Its size field must match the bytes
    // actually held in whichever place that is.
    const std::string content = file.spill ? file_bytes(*file.spill) : file.memory;
    EXPECT_EQ(file.size, content.size());
    out += "file " + file.field + " [" + file.filename + "] " + file.content_type + " " +
           (file.spill ? "disk" : "memory") + " " + content + "\n";
  }
  return out;
}

// A chunk larger than the body feeds it in one call. Feeding stops at the first error and finish
// is then skipped, so the result names whichever step failed first.
std::string read_in_chunks(std::string_view content_type, std::string_view body, const FormLimits& limits,
                           std::size_t chunk) {
  // open can already fail (unsupported Content-Type, bad boundary) before any byte is fed. Such
  // rows give the error with an empty body.
  auto opened = FormReader::open(content_type, limits);
  if (auto* error = std::get_if<FormError>(&opened)) return std::to_string(error->status) + " " + error->message;
  FormReader& reader = *std::get<std::unique_ptr<FormReader>>(opened);
  std::optional<FormError> error;
  for (std::size_t at = 0; at < body.size() && !error; at += chunk) error = reader.feed(body.substr(at, chunk));
  if (!error) error = reader.finish();
  if (error) return std::to_string(error->status) + " " + error->message;
  return summary(reader.take());
}

struct Row {
  const char* label;
  std::string content_type;
  std::string body;
  std::string expected;
  // Default limits unless the row sets them through limits().
  FormLimits limits = {};
};

// Only the three limits the rows vary are set. Everything else, upload_dir included, keeps
// FormLimits' defaults.
FormLimits limits(std::size_t files, std::size_t fields, std::size_t spool) {
  FormLimits out;
  out.max_files = files;
  out.max_fields = fields;
  out.spool_bytes = spool;
  return out;
}

const std::string kMultipart = "multipart/form-data; boundary=XyZ";

// Builds one part: delimiter line, Content-Disposition with the given parameters, any extra header
// lines (each ending in CRLF), the blank line, the content, and the CRLF that belongs to the next
// delimiter.
std::string part(std::string_view disposition, std::string_view content, std::string_view extra_headers = "") {
  return "--XyZ\r\nContent-Disposition: form-data; " + std::string(disposition) + "\r\n" + std::string(extra_headers) +
         "\r\n" + std::string(content) + "\r\n";
}
// The closing delimiter that every complete body ends with.
const std::string kClose = "--XyZ--\r\n";

const std::vector<Row>& rows() {
  // Success rows come first, then multipart errors, then urlencoded rows. Each expected text uses
  // summary's format or "<status> <message>". With limits(10, 10, 8) the 16-byte file spills to
  // disk while the 8-byte one stays in memory, so the spool limit is inclusive. In
  // "a=1&a=2&&b&=v..." the empty piece between && gives no field. Yet "a&&" with max_fields 2 is
  // refused, so empty pieces still count toward the limit.
  static const std::vector<Row> table = {
      {"fields and a file", kMultipart,
       part("name=\"a\"", "1") + part("name=\"f\"; filename=\"x.txt\"", "hello", "Content-Type: text/x\r\n") +
           part("name=\"a\"", "2") + kClose,
       "field a=1\nfield a=2\nfile f [x.txt] text/x memory hello\n"},
      {"empty field, empty file, empty filename", kMultipart,
       part("name=\"e\"", "") + part("name=\"f\"; filename=\"e.bin\"", "") + part("name=\"g\"; filename=\"\"", "") +
           kClose,
       "field e=\nfile f [e.bin] text/plain memory \nfile g [] text/plain memory \n"},
      {"a delimiter followed by other text", kMultipart,
       part("name=\"t\"", "\r\n--XyZ-not\r--XyZ\n--Xy\r\n") + kClose,
       "400 malformed multipart boundary line"},
      {"content with near-boundaries", kMultipart, part("name=\"t\"", "a\r\n--XyQ\r\n-XyZ\n--XyZ") + kClose,
       "field t=a\r\n--XyQ\r\n-XyZ\n--XyZ\n"},
      {"preamble, padding and epilogue", kMultipart,
       "preamble line\r\n--XyZ \t\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nv\r\n--XyZ--epilogue\r\n--XyZ\r\n",
       "field p=v\n"},
      {"bare LF after the boundary and in the head", kMultipart,
       "--XyZ\nContent-Disposition: form-data; name=\"n\"\nX-Extra: 1\n\nbody\r\n--XyZ--", "field n=body\n"},
      // The CRLF before a boundary belongs to it: with a bare LF there, the
      // boundary line is part of the content.
      {"bare LF before a boundary", kMultipart,
       "--XyZ\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\nbody\n--XyZ\r\n--XyZ--",
       "field n=body\n--XyZ\n"},
      {"quoted boundary with a blank and specials", "Multipart/Form-Data; charset=utf-8; boundary=\"a b'()+_,-./:=?\"",
       "--a b'()+_,-./:=?\r\nContent-Disposition: form-data; name=q\r\n\r\nok\r\n--a b'()+_,-./:=?--",
       "field q=ok\n"},
      {"filename kept as sent", kMultipart,
       part("filename=\"../a\\\"b%22c\\\\d/\xff.txt\"; name=\"f\"", "x") + kClose,
       "file f [../a\"b%22c\\d/\xEF\xBF\xBD.txt] text/plain memory x\n"},
      {"a backslash escapes only a quote or a backslash", kMultipart,
       part("name=\"f\"; filename=\"C:\\dir\\\\f\\.txt\"", "x") + kClose,
       "file f [C:\\dir\\f\\.txt] text/plain memory x\n"},
      {"invalid UTF-8 in names and values", kMultipart, part("name=\"n\xc3\"", "v\xff") + kClose,
       "field n\xEF\xBF\xBD=v\xEF\xBF\xBD\n"},
      {"file spilled to disk past the spool size", kMultipart,
       part("name=\"f\"; filename=\"big\"", "0123456789abcdef") + part("name=\"s\"; filename=\"small\"", "01234567") +
           kClose,
       "file f [big] text/plain disk 0123456789abcdef\nfile s [small] text/plain memory 01234567\n",
       limits(10, 10, 8)},
      {"binary file content", kMultipart, part("name=\"f\"; filename=\"b\"", std::string("\0\r\n\r\n-\xff", 7)) + kClose,
       "file f [b] text/plain memory " + std::string("\0\r\n\r\n-\xff", 7) + "\n"},

      {"no Content-Type", "", "a=1", "415 expected a form body (multipart/form-data or application/x-www-form-urlencoded)"},
      {"JSON", "application/json", "{}",
       "415 expected a form body (multipart/form-data or application/x-www-form-urlencoded)"},
      {"no boundary", "multipart/form-data", "", "400 multipart Content-Type has no boundary"},
      {"empty boundary", "multipart/form-data; boundary=\"\"", "", "400 multipart boundary is invalid"},
      {"boundary too long", "multipart/form-data; boundary=" + std::string(71, 'b'), "",
       "400 multipart boundary is invalid"},
      {"boundary ending in a blank", "multipart/form-data; boundary=\"ab \"", "", "400 multipart boundary is invalid"},
      {"boundary with a forbidden character", "multipart/form-data; boundary=a@b", "",
       "400 multipart boundary is invalid"},
      {"empty body", kMultipart, "", "400 multipart body ended before its closing boundary"},
      {"no closing boundary", kMultipart, part("name=\"a\"", "1"),
       "400 multipart body ended before its closing boundary"},
      {"cut inside a part", kMultipart, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n12",
       "400 multipart body ended before its closing boundary"},
      {"part without Content-Disposition", kMultipart, "--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n" + kClose,
       "400 multipart part has no Content-Disposition header"},
      {"disposition not form-data", kMultipart,
       "--XyZ\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n" + kClose,
       "400 multipart part is not form-data"},
      {"part without a name", kMultipart, part("filename=\"a\"", "x") + kClose, "400 multipart part has no name"},
      {"header line without a colon", kMultipart,
       "--XyZ\r\nContent-Disposition: form-data; name=a\r\nnot a header\r\n\r\nx\r\n" + kClose,
       "400 malformed multipart part head: a header line without ':'"},
      {"unclosed quote in the disposition", kMultipart, part("name=\"a", "x") + kClose,
       "400 malformed multipart part head: its Content-Disposition cannot be read"},
      {"part head over 16 KiB", kMultipart,
       "--XyZ\r\nContent-Disposition: form-data; name=a\r\nX-Pad: " + std::string(16 * 1024, 'p') + "\r\n\r\nx\r\n" +
           kClose,
       "413 multipart part head is larger than 16 KiB"},
      {"too many files", kMultipart, part("name=\"f\"; filename=\"1\"", "") + part("name=\"f\"; filename=\"2\"", "") + kClose,
       "413 form has more than 1 files", limits(1, 0, 8)},
      {"too many fields", kMultipart,
       part("name=\"f\"; filename=\"1\"", "") + part("name=\"a\"", "") + part("name=\"b\"", "") + kClose,
       "413 form has more than 1 fields", limits(1, 1, 8)},
      {"field over the spool size", kMultipart, part("name=\"a\"", "123456789") + kClose,
       "413 form field is larger than 8 bytes", limits(1, 1, 8)},

      {"urlencoded pairs", "Application/X-WWW-Form-Urlencoded; charset=UTF-8", "a=1&a=2&&b&=v&k=&x=a=b",
       "field a=1\nfield a=2\nfield b=\nfield =v\nfield k=\nfield x=a=b\n"},
      {"urlencoded escapes", "application/x-www-form-urlencoded", "x=%C3%A9+%2B&a=%E2%82&b=%zz%4&a;b=c",
       "field x=\xC3\xA9 +\nfield a=\xEF\xBF\xBD\nfield b=%zz%4\nfield a;b=c\n"},
      {"urlencoded raw bytes never join escapes", "application/x-www-form-urlencoded",
       "n=%C3\xa9&m=%C3\xc3\xa9&\xff=\xfe",
       "field n=\xEF\xBF\xBD\xEF\xBF\xBD\nfield m=\xEF\xBF\xBD\xC3\xA9\nfield \xEF\xBF\xBD=\xEF\xBF\xBD\n"},
      {"urlencoded empty body", "application/x-www-form-urlencoded", "", ""},
      {"urlencoded too many pieces", "application/x-www-form-urlencoded", "a&&", "413 form has more than 2 fields",
       limits(0, 2, 8)},
      {"urlencoded pair over the spool size", "application/x-www-form-urlencoded", "a=1&b=12345678",
       "413 form field is larger than 8 bytes", limits(0, 9, 8)},
  };
  // A static local, so the table is built once on first use and outlives every caller.
  return table;
}

// The whole-body result must match the row. Every chunk size from 1 to the body size must then
// give the same text, so delimiters, escapes and header lines split across feeds are covered. Only
// the first differing chunk size is reported for a row.
TEST(FormReader, EveryRowReadsTheSameAtEverySplit) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.label);
    // body.size() + 1 gives one feed. For an empty body the feed loop never runs, so only finish
    // is called.
    const std::string whole = read_in_chunks(row.content_type, row.body, row.limits, row.body.size() + 1);
    EXPECT_EQ(whole, row.expected);
    for (std::size_t chunk = 1; chunk <= row.body.size(); ++chunk) {
      const std::string split = read_in_chunks(row.content_type, row.body, row.limits, chunk);
      if (split != whole) {
        ADD_FAILURE() << "chunks of " << chunk << " bytes read:\n" << split;
        break;
      }
    }
  }
}

// A directory of its own, so the test sees every spill file the reader makes.
class SpillDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place and creates the directory, so name holds the real path
    // afterwards.
    char name[] = "/tmp/ombrel-spill-test-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  // remove_all also clears any spill file a failed check left behind.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::size_t files_in_dir() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_), {}));
  }

  std::unique_ptr<FormReader> open_reader() {
    // A spool size of 4 makes any file content over 4 bytes spill into dir_. The bodies in these
    // tests use 10 bytes.
    FormLimits spill_early = limits(10, 10, 4);
    spill_early.upload_dir = dir_;
    auto opened = FormReader::open(kMultipart, spill_early);
    return std::move(std::get<std::unique_ptr<FormReader>>(opened));
  }

  std::string dir_;
};

// The spill file belongs to the FormData, not the reader. It outlives the reader's reset, lies in
// dir_ and is opened close-on-exec. It is removed once the FormData holding it is replaced.
TEST_F(SpillDir, SpillFilesLiveAsLongAsTheirFormAndNoLonger) {
  auto reader = open_reader();
  ASSERT_FALSE(reader->feed(part("name=\"f\"; filename=\"a\"", "0123456789") + kClose));
  ASSERT_FALSE(reader->finish());
  FormData form = reader->take();
  reader.reset();
  ASSERT_EQ(form.files.size(), 1u);
  const std::string path = form.files[0].spill->path();
  EXPECT_EQ(std::filesystem::path(path).parent_path(), dir_);
  EXPECT_EQ(file_bytes(*form.files[0].spill), "0123456789");
  EXPECT_TRUE(form.files[0].memory.empty());
  EXPECT_EQ(::fcntl(form.files[0].spill->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // Replacing the FormData destroys the old one, and with it the spill file.
  form = FormData{};
  EXPECT_EQ(files_in_dir(), 0u);
}

TEST_F(SpillDir, AReaderDroppedMidUploadLeavesNothing) {
  auto reader = open_reader();
  // The part is still open with no closing delimiter, yet its content is already on disk.
  ASSERT_FALSE(reader->feed("--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\n0123456789"));
  EXPECT_EQ(files_in_dir(), 1u);
  reader.reset();
  EXPECT_EQ(files_in_dir(), 0u);
}

// A failed finish removes the spill at once, without waiting for the reader to be destroyed. The
// reader then stays failed and repeats the same error for further input.
TEST_F(SpillDir, AnErrorAfterASpillRemovesTheFileAtOnce) {
  auto reader = open_reader();
  ASSERT_FALSE(reader->feed("--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\n0123456789"));
  EXPECT_EQ(reader->finish(), (FormError{400, "multipart body ended before its closing boundary"}));
  EXPECT_EQ(files_in_dir(), 0u);
  EXPECT_EQ(reader->feed("\r\n--XyZ--"), (FormError{400, "multipart body ended before its closing boundary"}));
}

// Spilling into a directory that does not exist is reported as 500, not as a fault in the request.
TEST(FormReader, AnUnwritableUploadDirIsAServerError) {
  FormLimits spill_early = limits(10, 10, 4);
  spill_early.upload_dir = "/nonexistent/ombrel";
  auto reader = std::move(std::get<std::unique_ptr<FormReader>>(FormReader::open(kMultipart, spill_early)));
  EXPECT_EQ(reader->feed(part("name=\"f\"; filename=\"a\"", "0123456789")),
            (FormError{500, "the upload could not be stored"}));
}

// Header names are lower-cased and values trimmed of surrounding blanks ("  v " becomes "v"), in
// the order sent. content_type comes from the part's own header.
TEST(FormReader, PartHeadersAreKeptWithLowerCaseNames) {
  auto reader = std::move(std::get<std::unique_ptr<FormReader>>(FormReader::open(kMultipart, {})));
  ASSERT_FALSE(reader->feed(part("name=\"f\"; filename=\"a\"", "x", "Content-Type: image/png\r\nX-Tag:  v \r\n") + kClose));
  ASSERT_FALSE(reader->finish());
  const FormData form = reader->take();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"content-disposition", "form-data; name=\"f\"; filename=\"a\""}, {"content-type", "image/png"}, {"x-tag", "v"}};
  EXPECT_EQ(form.files.at(0).headers, expected);
  EXPECT_EQ(form.files.at(0).content_type, "image/png");
}

// The parser must pass content on as it comes, holding back no more than a
// boundary's length, or a large part would sit in memory whole.
class CountingEvents final : public MultipartEvents {
 public:
  // Accepts every event and only counts the content bytes passed on.
  std::optional<FormError> part_begin(PartHead&&) override { return std::nullopt; }
  std::optional<FormError> part_data(std::string_view bytes) override {
    received += bytes.size();
    return std::nullopt;
  }
  std::optional<FormError> part_end() override { return std::nullopt; }
  std::size_t received = 0;
};

// Alternates 997 plain bytes with "\r\n--Xy", a prefix of the delimiter "\r\n--XyZ" that cannot be
// resolved until more bytes arrive. After each feed at most 6 bytes, the delimiter length minus
// one, may still be held back.
TEST(MultipartParser, HoldsBackAtMostADelimiter) {
  MultipartParser parser("XyZ");
  CountingEvents events;
  ASSERT_FALSE(parser.feed("--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n", events));
  std::size_t sent = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::string chunk = i % 2 == 0 ? std::string(997, 'a') : "\r\n--Xy";
    ASSERT_FALSE(parser.feed(chunk, events));
    sent += chunk.size();
    // sent minus received is what the parser still holds.
    EXPECT_LE(sent - events.received, std::string("\r\n--XyZ").size() - 1);
  }
}

}  // namespace
}  // namespace ombrel
