/*
 * Starts a server child and turns its raw output bytes into whole lines for a handler and an
 * optional log. The bytes arrive on the child's output thread and pass through a shared state that
 * the child's callbacks keep alive, even past the record. What the lines reveal is stored on the
 * record under a second lock, so a handler, which runs under the output lock, can use the record's
 * setters without blocking itself.
 */
#include "core/engine/whisper_server_process.h"

#include <QStringList>

#include "core/engine/server_output_log.h"

namespace pv {

// What the child's output thread works on. It outlives the record when a
// job still holds the child; the record's destructor then clears owner.
struct WhisperServerProcess::OutputState {
  std::mutex lock;  // held while a line is handled
  WhisperServerProcess* owner = nullptr;
  LineHandler on_line;
  std::shared_ptr<ServerOutputLog> log;
  // Kept as bytes until the line ends, so a UTF-8 character split between two chunks is decoded
  // whole.
  QByteArray pending;
  // Remembered across chunks: "a\r" followed by "\nb" ends one line, not two.
  bool after_cr = false;

  void emit_line() {
    const QByteArray bytes = pending;
    pending.clear();
    if (log) log->append(bytes);
    // The log already has the line, so it keeps receiving output after the record is gone.
    if (!owner || !on_line) return;
    try {
      on_line(*owner, QString::fromUtf8(bytes));
    } catch (...) {
      // One bad line never stops the draining of the pipe.
    }
  }

  // Lines end at "\n", "\r\n" or a lone "\r", as a text reader with
  // universal newlines sees them.
  void feed(const QByteArray& chunk) {
    std::lock_guard guard(lock);
    for (char c : chunk) {
      if (after_cr) {
        after_cr = false;
        if (c == '\n') continue;
      }
      if (c == '\n' || c == '\r') {
        after_cr = c == '\r';
        emit_line();
      } else {
        pending.append(c);
      }
    }
  }

  void flush() {
    std::lock_guard guard(lock);
    // Output that ended with a line break leaves nothing pending, so no extra empty line is
    // reported.
    if (!pending.isEmpty()) emit_line();
  }
};

WhisperServerProcess::~WhisperServerProcess() {
  if (!_output) return;
  // Waits for a line being handled to finish, so no handler is left holding a destroyed record. A
  // handler must therefore not drop the last reference to its own record.
  std::lock_guard guard(_output->lock);
  _output->owner = nullptr;
}

std::shared_ptr<WhisperServerProcess> WhisperServerProcess::launch(const QStringList& argv,
                                                                   const QString& working_directory,
                                                                   ChildProcess::Options options, LineHandler on_line,
                                                                   std::shared_ptr<ServerOutputLog> log) {
  auto record = std::make_shared<WhisperServerProcess>();
  auto output = std::make_shared<OutputState>();
  // Set before the start because lines can arrive before launch returns; a handler running that
  // early still sees pid 0.
  output->owner = record.get();
  output->on_line = std::move(on_line);
  output->log = std::move(log);
  options.working_directory = working_directory;
  options.capture_stdout = true;
  options.merge_stderr = true;
  options.keep_output = false;
  options.on_stdout = [output](const QByteArray& chunk) { output->feed(chunk); };
  options.on_output_closed = [output] { output->flush(); };
  auto child = std::make_shared<ChildProcess>();
  child->start(argv, options);
  record->_output = std::move(output);
  record->_child = std::move(child);
  return record;
}

// Getters return copies taken under the lock. The setters cannot go back to none, which is why
// progress has its own clear.
#define PV_ANNOTATION(Type, getter, setter, member, Param) \
  Type WhisperServerProcess::getter() const {              \
    std::lock_guard guard(_lock);                          \
    return member;                                         \
  }                                                        \
  void WhisperServerProcess::setter(Param value) {         \
    std::lock_guard guard(_lock);                          \
    member = value;                                        \
  }

PV_ANNOTATION(std::optional<double>, started_at, set_started_at, _started_at, double)
PV_ANNOTATION(std::optional<QString>, model_id, set_model_id, _model_id, const QString&)
PV_ANNOTATION(std::optional<QString>, failure, set_failure, _failure, const QString&)
PV_ANNOTATION(std::optional<QString>, backend, set_backend, _backend, const QString&)
PV_ANNOTATION(std::optional<int>, gpu_device_index, set_gpu_device_index, _gpu_device_index, int)
PV_ANNOTATION(std::optional<ServerProgress>, progress, set_progress, _progress, const ServerProgress&)

#undef PV_ANNOTATION

std::optional<QString> WhisperServerProcess::startup_stage() const {
  std::lock_guard guard(_lock);
  return _startup_stage;
}

void WhisperServerProcess::set_startup_stage(const QString& stage) {
  static const QStringList ORDER = {QStringLiteral("model_open"), QStringLiteral("model_load"),
                                    QStringLiteral("backend_init"), QStringLiteral("state_init"),
                                    QStringLiteral("listening")};
  std::lock_guard guard(_lock);
  // "state_init" (3) arriving after "listening" (4) is dropped. An unlisted name has index -1, so
  // it cannot replace a listed stage.
  if (_startup_stage && ORDER.indexOf(stage) < ORDER.indexOf(*_startup_stage)) return;
  _startup_stage = stage;
}

void WhisperServerProcess::clear_progress() {
  std::lock_guard guard(_lock);
  _progress.reset();
}

}  // namespace pv
