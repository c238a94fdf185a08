/*
 * Holds both ends of a signature check made in a helper process. The parent's side first looks for
 * a kept answer, then sends one line of JSON with the bytes in base64 and turns the reply into
 * true, false or an exception. The helper's side reads that line, verifies in its own process and
 * replies with a verdict or an error text, which keeps a failed check apart from a signature that
 * does not verify.
 */
#include "core/updates/signature_child.h"

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "core/common/json.h"
#include "core/common/json_writer.h"
#include "core/diagnostics/diag_trace.h"
#include "core/net/child_http.h"

namespace pv::signature_child {
namespace {

// Far beyond a check's few milliseconds and the child's start.
constexpr auto CHECK_LIMIT = std::chrono::seconds(10);
// Answers kept at most; a run sees one or two bundles.
constexpr std::size_t KEPT_ANSWERS = 16;

using Key = std::tuple<std::string, QByteArray, QByteArray>;

struct Answers {
  std::mutex lock;  // guards known
  std::map<Key, bool> known;
};

// A missing or non-text member gives empty bytes, which are then checked like any others.
QByteArray unb64(const Json& object, const char* key) {
  const Json& value = object.value(key, Json());
  return value.is_string() ? QByteArray::fromBase64(QByteArray::fromStdString(value.get<std::string>())) : QByteArray();
}

// The child's answer; throws std::runtime_error for none.
bool answer_of(const child_http::HelperRun& run) {
  if (run.end == child_http::HelperRun::End::TimedOut) throw std::runtime_error("the signature check took too long");
  if (run.end != child_http::HelperRun::End::Exited) throw std::runtime_error("the signature check was stopped");
  const std::optional<Json> reply = json::try_parse(run.output.toStdString());
  if (run.status != 0 || !reply || !reply->is_object())
    throw std::runtime_error("the signature check ended with status " + std::to_string(run.status) +
                             " and no readable answer");
  // The helper exits with 0 after reporting an error too, so the status alone does not show a
  // verdict.
  if (const Json& error = reply->value("error", Json()); error.is_string())
    throw std::runtime_error("the signature check failed: " + error.get<std::string>());
  const Json& verified = reply->value("verified", Json());
  if (!verified.is_boolean()) throw std::runtime_error("the signature check gave no verdict");
  return verified.get<bool>();
}

}  // namespace

signed_policy::SignatureCheck checker(const QString& program) {
  // Copies of the returned function share these answers through the pointer.
  auto answers = std::make_shared<Answers>();
  return [program, answers](const std::string& pem, const QByteArray& data, const QByteArray& der) {
    // The whole input is the key, so an answer is reused only for identical PEM, data and
    // signature.
    Key key{pem, data, der};
    {
      std::lock_guard guard(answers->lock);
      if (auto it = answers->known.find(key); it != answers->known.end()) return it->second;
    }
    // The lock is free while the helper runs. Two threads with the same new question may both
    // start one, and emplace keeps the first answer.
    const Json request{
        {"key", pem}, {"data", data.toBase64().toStdString()}, {"signature", der.toBase64().toStdString()}};
    bool verified = false;
    try {
      verified = answer_of(
          child_http::run_helper(program, CHILD_SWITCH, json_writer::dump_bytes(request) + '\n', CHECK_LIMIT, {}));
    } catch (const std::exception& e) {
      diag_trace::trace_exception("update", "signature_check.helper_failed", "signature_check_helper_failed", &e);
      // Nothing is stored on this path, so a failure is tried again on the next call, while a
      // false verdict is kept.
      throw;
    }
    std::lock_guard guard(answers->lock);
    // The 17th distinct answer empties the map and becomes its only entry.
    if (answers->known.size() >= KEPT_ANSWERS) answers->known.clear();
    answers->known.emplace(std::move(key), verified);
    return verified;
  };
}

int run_child() {
  Json outcome;
  try {
    const std::optional<Json> request = json::try_parse(child_http::read_all_stdin().toStdString());
    if (!request || !request->is_object() || !request->value("key", Json()).is_string())
      throw std::runtime_error("no readable check");
    outcome = Json{
        {"verified", signed_policy::es256_verify_in_process(request->value("key", std::string()),
                                                            unb64(*request, "data"), unb64(*request, "signature"))}};
  } catch (const std::exception& e) {
    outcome = Json{{"error", e.what()}};
  } catch (...) {
    // Reached for `VerificationFailure`, which is not a std::exception and carries no text.
    outcome = Json{{"error", "the cryptographic library failed"}};
  }
  return child_http::write_all_stdout(json_writer::dump_bytes(outcome) + '\n') ? 0 : 1;
}

}  // namespace pv::signature_child
