#include "fakes/model_download_server.h"

#include <QByteArray>

#include "core/common/digest.h"

namespace pv::fakes {

FakeModelFile make_fake_model_file(const std::string& filename, std::size_t size) {
  FakeModelFile file;
  file.filename = filename;
  file.content.resize(size);
  std::uint32_t state = 2166136261u;
  for (unsigned char c : filename) state = (state ^ c) * 16777619u;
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

}  // namespace pv::fakes
