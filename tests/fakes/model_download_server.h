#pragma once
// A loopback HTTPS model download server: serves generated model files under
// "/models/whisper/<file name>", exactly or spoilt (other content of the same
// size, one byte short, one byte over, cut mid-body, stalled, missing).
#include <chrono>
#include <cstdint>
#include <string>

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

class ModelDownloadServer : public HttpsTestServer {
 public:
  static constexpr const char* MODELS_PATH = "/models/whisper";

  // "https://127.0.0.1:<port>/models/whisper"
  std::string models_base_url() const { return url(MODELS_PATH); }
  std::string path_of(const std::string& filename) const { return std::string(MODELS_PATH) + "/" + filename; }

  void serve(const FakeModelFile& file, ModelServeMode mode = ModelServeMode::Exact,
             std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  std::size_t downloads_of(const std::string& filename) const { return requests_to(path_of(filename)).size(); }
};

}  // namespace pv::fakes
