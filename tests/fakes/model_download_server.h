#pragma once
// A loopback HTTPS model download server: serves generated model files under
// "/models/whisper/<file name>", exactly or spoilt (other content of the same
// size, one byte short, one byte over, cut mid-body, stalled, missing), or
// resumably: byte ranges answered as a file host answers them.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fakes/https_test_server.h"

namespace pv::fakes {

struct FakeModelFile {
  std::string filename;
  std::string content;
  std::string sha256;  // 64 lower-case hexadecimal digits of content
};

// size bytes of deterministic content derived from the file name.
FakeModelFile make_fake_model_file(const std::string& filename, std::size_t size);

enum class ModelServeMode { Exact, WrongDigest, Truncated, Oversize, Dropped, Stalled, NotFound };

// How a file is served resumably. "Range: bytes=N-" (or "bytes=N-M") gets
// 206 Partial Content with "Content-Range: bytes N-<last>/<size>" and those
// bytes; a first byte at or past the end gets 416 with "Content-Range:
// bytes */<size>"; any other Range is ignored, as is every Range when
// honour_range is false (200 with the whole file). The i-th request's body
// is cut after cut_after[i] bytes (the connection closes); later requests
// get their whole body.
struct ResumableServe {
  bool honour_range = true;
  std::vector<std::size_t> cut_after;
};

class ModelDownloadServer : public HttpsTestServer {
 public:
  static constexpr const char* MODELS_PATH = "/models/whisper";

  // "https://127.0.0.1:<port>/models/whisper"
  std::string models_base_url() const { return url(MODELS_PATH); }
  std::string path_of(const std::string& filename) const { return std::string(MODELS_PATH) + "/" + filename; }

  void serve(const FakeModelFile& file, ModelServeMode mode = ModelServeMode::Exact,
             std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  void serve_resumable(const FakeModelFile& file, ResumableServe how = {});
  std::size_t downloads_of(const std::string& filename) const { return requests_to(path_of(filename)).size(); }
  // Body bytes sent for the file over every request so far.
  std::size_t bytes_served(const std::string& filename) const { return body_bytes_sent(path_of(filename)); }
};

}  // namespace pv::fakes
