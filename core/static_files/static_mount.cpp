/*
 * Answers GET and HEAD requests from a directory. answer strips the mount's prefix segments,
 * decodes the rest and opens it beneath the root. It replaces a directory by its index file and
 * maps open failures to 404 or 500. For a regular file it fills a FileRepresentation and may swap
 * in a precompressed ".br" or ".gz" sibling the client accepts. It derives validators from the
 * file finally opened and hands everything to answer_file.
 */
#include "core/static_files/static_mount.hpp"

#include <cstring>

#include "core/base/ascii.hpp"
#include "core/compression/negotiate.hpp"
#include "core/static_files/media_types.hpp"

namespace ombrel {

namespace {

// The codings a precompressed sibling may have, by the suffix of its name.
struct Sibling {
  Coding coding;
  std::string_view suffix;
};
constexpr Sibling kSiblings[] = {{Coding::br, ".br"}, {Coding::gzip, ".gz"}};

// Gives nullptr when negotiation chose no coding, or one with no sibling suffix.
const Sibling* sibling_for(std::optional<Coding> coding) noexcept {
  for (const Sibling& sibling : kSiblings) {
    if (coding == sibling.coding) return &sibling;
  }
  return nullptr;
}

// The match is exact and case-sensitive, so callers pass lower-case names, as requests carry them;
// the first match wins.
const std::string* header_of(const HeaderList& headers, std::string_view name) noexcept {
  for (const auto& [field, value] : headers) {
    if (field == name) return &value;
  }
  return nullptr;
}

}  // namespace

StaticMount::StaticMount(FileHandle root, StaticMountOptions options, FileReport report)
    : root_(std::move(root)), options_(std::move(options)), report_(std::move(report)) {
  // The value is built once here, so each answer only copies the string; a max_age of 3600 gives
  // "public, max-age=3600".
  if (options_.max_age) {
    std::string value = "public, max-age=";
    append_number(value, *options_.max_age);
    cache_control_ = std::move(value);
  }
}

PendingResponse StaticMount::call(Request request) const { return answer(request); }

Response StaticMount::answer(const Request& request) const {
  std::vector<std::string_view> pieces = split_path(request.path);
  // A path shorter than the mount prefix cannot lie under the mount.
  if (pieces.size() < options_.prefix_segments) return Response::not_found();
  pieces.erase(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(options_.prefix_segments));
  std::optional<std::vector<std::string>> segments = decode_segments(pieces);
  if (!segments) return Response::not_found();

  OpenFailure failure;
  std::optional<OpenedFile> opened = open_beneath(root_.get(), *segments, options_.beneath, failure);
  // Empty segments mean the root directory itself, which has no name; the index branch below gives
  // it one.
  std::string name = segments->empty() ? std::string() : segments->back();
  if (opened && S_ISDIR(opened->info.st_mode)) {
    if (!options_.index) return Response::not_found();
    // The index is opened relative to the directory's own descriptor, so it resolves inside what
    // was just found. Pushing it onto segments makes the sibling lookup and the log line name the
    // index file.
    opened = open_name_beneath(opened->handle.get(), *options_.index, options_.beneath, failure);
    name = *options_.index;
    segments->push_back(*options_.index);
  }
  const auto shown = [&] {
    std::string path = "static file ";
    for (const std::string& segment : *segments) path += "/" + segment;
    return path;
  };
  if (!opened) {
    // A system failure is logged and answered 500 only when there is a report callback; otherwise
    // it answers 404 like a missing file.
    if (failure.kind == OpenFailure::Kind::failed && report_) {
      report_("cannot open " + shown() + ": " + std::strerror(failure.error));
      return Response::internal_server_error();
    }
    return Response::not_found();
  }
  // Devices, FIFOs and sockets reached by the walk are answered 404.
  if (!S_ISREG(opened->info.st_mode)) return Response::not_found();

  const Preconditions asked = preconditions_of(request.headers);
  FileRepresentation file;
  // The type comes from the uncoded name, so "app.js" keeps text/javascript even when "app.js.br"
  // is sent.
  file.media_type = std::string(media_type_for(name));
  file.cache_control = cache_control_;
  file.varies_on_encoding = options_.precompressed;
  file.name = shown();

  // A sibling is looked for only when the client takes its coding, and not
  // for a range request: ranges address the file's own bytes.
  const std::string* accept = options_.precompressed && !asked.range ? header_of(request.headers, "accept-encoding")
                                                                      : nullptr;
  if (accept != nullptr) {
    const Sibling* best = sibling_for(negotiate_coding(*accept, {Coding::br, Coding::gzip}).coding);
    // There are at most two tries: the negotiated coding, then the other one only if the client
    // accepts it too. If the first pick was br and only "x.gz" exists, "x.br" fails and "x.gz" is
    // sent.
    for (int tries = 0; best != nullptr && tries < 2; ++tries) {
      std::vector<std::string> sibling_path = *segments;
      sibling_path.back() += best->suffix;
      OpenFailure ignored;
      std::optional<OpenedFile> coded = open_beneath(root_.get(), sibling_path, options_.beneath, ignored);
      // A sibling that is missing or not a regular file is skipped without any report.
      if (coded && S_ISREG(coded->info.st_mode)) {
        opened = std::move(coded);
        file.content_encoding = std::string(coding_name(best->coding));
        file.name += best->suffix;
        break;
      }
      // The other sibling, when the client takes it too.
      const Coding other = best->coding == Coding::br ? Coding::gzip : Coding::br;
      best = sibling_for(negotiate_coding(*accept, {other}).coding);
    }
  }

  // Size and validators are the sibling's when one was chosen, so a coded body gets its own entity
  // tag.
  file.size = static_cast<std::uint64_t>(opened->info.st_size);
  file.validators = validators_of(file.size, opened->info.st_mtim.tv_sec, opened->info.st_mtim.tv_nsec);
  file.file = std::make_shared<const FileHandle>(std::move(opened->handle));
  const bool head = request.method == "HEAD";
  // HEAD passes 0 for whole_below, so the body is never read at once and streams from the file
  // instead.
  return answer_file(std::move(file), asked, head ? 0 : options_.whole_below, report_);
}

}  // namespace ombrel
