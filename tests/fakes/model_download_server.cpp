/*
 * Generates model files and registers replies for them on the HTTPS test server that the class
 * derives from. make_fake_model_file yields content with its digest; serve registers one prepared
 * reply, spoilt as the mode asks, while serve_resumable registers a handler that works out each
 * reply from the Range header and the number of requests so far. Spoiling changes a copy, so the
 * file's own content and sha256 remain what a download is compared with.
 */
#include "fakes/model_download_server.h"

#include <QByteArray>
#include <atomic>
#include <charconv>
#include <memory>
#include <optional>

#include "core/common/digest.h"

namespace pv::fakes {
namespace {

// Both ends are inclusive; without last the range runs to the end of the file.
struct ByteRange {
  std::size_t first = 0;
  std::optional<std::size_t> last;
};

std::optional<std::size_t> parse_position(std::string_view text) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be one number: "12x" stops early, "-5" and an empty text fail, and a value
  // too large for size_t sets ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One int-range, "bytes=first-" or "bytes=first-last"; anything else (suffix
// ranges, several ranges, other units) is not understood, and a host that
// does not understand a Range ignores it.
std::optional<ByteRange> parse_range(const std::string& value) {
  constexpr std::string_view UNIT = "bytes=";
  if (!value.starts_with(UNIT)) return std::nullopt;
  const std::string_view spec = std::string_view(value).substr(UNIT.size());
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = parse_position(spec.substr(0, dash));
  if (!first) return std::nullopt;
  ByteRange range{*first, std::nullopt};
  if (dash + 1 < spec.size()) {
    // For "bytes=5-" the dash is the last character and last stays empty. For "bytes=0-3,6-9" the
    // text after the first dash is "3,6-9", which parse_position refuses, so several ranges count
    // as none.
    range.last = parse_position(spec.substr(dash + 1));
    if (!range.last || *range.last < range.first) return std::nullopt;
  }
  return range;
}

}  // namespace

FakeModelFile make_fake_model_file(const std::string& filename, std::size_t size) {
  FakeModelFile file;
  file.filename = filename;
  file.content.resize(size);
  std::uint32_t state = 2166136261u;
  for (unsigned char c : filename) state = (state ^ c) * 16777619u;
  // Unsigned arithmetic wraps, so the same name gives the same bytes on every run, and a shorter
  // size gives a prefix of a longer one.
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 1664525u + 1013904223u;
    file.content[i] = static_cast<char>(state >> 24);
  }
  file.sha256 = digest::sha256_hex(QByteArray::fromStdString(file.content)).toStdString();
  return file;
}

void ModelDownloadServer::serve(const FakeModelFile& file, ModelServeMode mode, std::chrono::milliseconds delay) {
  ScriptedReply reply;
  reply.status = 200;
  reply.content_type = "application/octet-stream";
  reply.body = file.content;
  reply.delay = delay;
  switch (mode) {
    case ModelServeMode::Exact:
      break;
    case ModelServeMode::WrongDigest:
      // XOR with a non-zero value always changes the byte while the size stays right, so only the
      // content gives it away; an empty file has no byte to change.
      if (!reply.body.empty()) reply.body[reply.body.size() / 2] ^= 0x5A;
      break;
    case ModelServeMode::Truncated:
      if (!reply.body.empty()) reply.body.pop_back();
      break;
    case ModelServeMode::Oversize:
      reply.body.push_back('\x01');
      break;
    case ModelServeMode::Dropped:
      reply.drop_connection = true;
      break;
    case ModelServeMode::Stalled:
      reply.stall_after = reply.body.size() / 2;
      break;
    case ModelServeMode::NotFound:
      reply = ScriptedReply::text(404, "not found");
      break;
  }
  script("GET", path_of(file.filename), {reply});
}

void ModelDownloadServer::serve_resumable(const FakeModelFile& file, ResumableServe how) {
  // Held by shared_ptr so that copies of the handler count together; each call of serve_resumable
  // starts a new count at 0.
  auto requests_seen = std::make_shared<std::atomic<std::size_t>>(0);
  route("GET", path_of(file.filename), [file, how, requests_seen](const RecordedRequest& request) {
    const std::size_t index = requests_seen->fetch_add(1);
    const std::size_t size = file.content.size();
    const std::string complete_length = std::to_string(size);
    ScriptedReply reply;
    reply.content_type = "application/octet-stream";
    const std::optional<std::string> header = request.header("Range");
    const std::optional<ByteRange> range = how.honour_range && header ? parse_range(*header) : std::nullopt;
    // This also keeps size - 1 below from wrapping: a range that gets past it has first < size, so
    // the file is not empty.
    if (range && range->first >= size) {
      reply.status = 416;
      reply.headers = {{"Content-Range", "bytes */" + complete_length}};
      return reply;
    }
    if (range) {
      // A last beyond the end is clamped: for a file of 10 bytes, "bytes=4-99" gives last 9, the
      // header "bytes 4-9/10" and a body of 6 bytes.
      const std::size_t last = std::min(range->last.value_or(size - 1), size - 1);
      reply.status = 206;
      reply.headers = {{"Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(last) + "/" +
                                             complete_length}};
      reply.body = file.content.substr(range->first, last - range->first + 1);
    } else {
      reply.status = 200;
      reply.body = file.content;
    }
    // The index also counts requests answered 416 above, so such a request uses up its entry in
    // cut_after without any cut.
    if (index < how.cut_after.size()) reply.cut_after = how.cut_after[index];
    return reply;
  });
}

}  // namespace pv::fakes
