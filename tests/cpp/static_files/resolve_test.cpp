/*
 * Tests open_beneath, which opens a request's decoded path segments beneath an open root
 * directory, under both walks (kernel and per_segment). The temp tree holds a secret file outside
 * the served root, links pointing out of and within it, and a FIFO. Each path first passes
 * split_path and decode_segments, and anything refused there never reaches the open.
 * media_type_for is tested alongside.
 */
#include "core/static_files/resolve.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/http/router.hpp"
#include "core/static_files/media_types.hpp"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

// root/secret.txt lies outside the served root/public.
class Beneath_ : public testing::TestWithParam<Beneath> {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps concurrent test runs from sharing a tree. The tree is built
    // once and used by both parameter values.
    base_ = fs::temp_directory_path() / ("ombrel-resolve-" + std::to_string(::getpid()));
    fs::create_directories(base_ / "public" / "sub");
    std::ofstream(base_ / "secret.txt") << "secret";
    std::ofstream(base_ / "public" / "page.html") << "page";
    std::ofstream(base_ / "public" / "sub" / "deep.txt") << "deep";
    fs::create_symlink("../secret.txt", base_ / "public" / "escape-file");
    fs::create_symlink("..", base_ / "public" / "escape-dir");
    fs::create_symlink("/etc", base_ / "public" / "absolute");
    fs::create_symlink("page.html", base_ / "public" / "inside");
    fs::create_symlink("sub", base_ / "public" / "inside-dir");
    ::mkfifo((base_ / "public" / "pipe").c_str(), 0600);
  }
  static void TearDownTestSuite() { fs::remove_all(base_); }

  // What a request path under the mount opens: the file's bytes, "DIR", or
  // "missing" / "failed".
  static std::string open_path(std::string_view path, Beneath how) {
    // Decoding runs before any open: dot segments, encoded slashes and backslashes, NUL and bad
    // percent escapes all stop here as "refused".
    const std::optional<std::vector<std::string>> segments = decode_segments(split_path(path));
    if (!segments) return "refused";
    FileHandle root = open_root_directory((base_ / "public").string());
    OpenFailure failure;
    std::optional<OpenedFile> opened = open_beneath(root.get(), *segments, how, failure);
    // Of the failure kinds, only missing is told apart; every other kind reads "failed".
    if (!opened) return failure.kind == OpenFailure::Kind::missing ? "missing" : "failed";
    if (S_ISDIR(opened->info.st_mode)) return "DIR";
    if (!S_ISREG(opened->info.st_mode)) return "special";
    // The whole regular file is read by its size from stat, and a single read must return all of
    // it.
    std::string bytes(static_cast<std::size_t>(opened->info.st_size), '\0');
    EXPECT_EQ(::read(opened->handle.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return bytes;
  }

  static fs::path base_;
};

fs::path Beneath_::base_;

// A link leading out of the root reads "missing" in both walks rather than being followed.
// "page.html/more" is missing because a file is not a directory. An escape that decodes to an
// ordinary letter opens normally.
TEST_P(Beneath_, NothingOutsideTheRootIsReached) {
  const Beneath how = GetParam();
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"page.html", "page"},
      {"sub/deep.txt", "deep"},
      {"/sub//deep.txt", "deep"},
      {"sub", "DIR"},
      {"", "DIR"},
      {"pipe", "special"},
      {"nothing", "missing"},
      {"page.html/more", "missing"},
      {"..", "refused"},
      {"sub/../../secret.txt", "refused"},
      {"%2e%2e/secret.txt", "refused"},
      {".%2E/secret.txt", "refused"},
      {"sub%2f..%2f..%2fsecret.txt", "refused"},
      {"..%5csecret.txt", "refused"},
      {"a\\b", "refused"},
      {"page.html%00", "refused"},
      {"%", "refused"},
      {"%4", "refused"},
      {"%zz", "refused"},
      {"./page.html", "refused"},
      {"escape-file", "missing"},
      {"escape-dir/secret.txt", "missing"},
      {"absolute/passwd", "missing"},
      {"%70age.html", "page"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(open_path(path, how), expected) << path;
}

// Only the kernel walk follows a symlink, even one that stays inside the root; per_segment reports
// any link as missing.
TEST_P(Beneath_, SymlinksThatStayInsideAreFollowedOnlyByTheKernel) {
  const bool kernel = GetParam() == Beneath::kernel;
  EXPECT_EQ(open_path("inside", GetParam()), kernel ? "page" : "missing");
  EXPECT_EQ(open_path("inside-dir/deep.txt", GetParam()), kernel ? "deep" : "missing");
}

// The name generator gives readable suffixes to the two instantiations.
INSTANTIATE_TEST_SUITE_P(BothWalks, Beneath_, testing::Values(Beneath::kernel, Beneath::per_segment),
                         [](const testing::TestParamInfo<Beneath>& info) {
                           return info.param == Beneath::kernel ? "kernel" : "per_segment";
                         });

// The extension is matched regardless of case, and text types gain a charset. No extension, a dot
// only in a directory name, or a trailing dot all fall back to application/octet-stream.
TEST(MediaTypes, TextTypesSayTheirCharset) {
  EXPECT_EQ(media_type_for("a/b/site.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(media_type_for("app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(media_type_for("logo.svg"), "image/svg+xml");
  EXPECT_EQ(media_type_for("data.json"), "application/json");
  EXPECT_EQ(media_type_for("font.woff2"), "font/woff2");
  for (std::string_view unknown : {"archive.xyz", "Makefile", "dir.d/file", "trailing."}) {
    EXPECT_EQ(media_type_for(unknown), "application/octet-stream") << unknown;
  }
}

}  // namespace
}  // namespace ombrel
