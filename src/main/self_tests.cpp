/*
 * Runs the program's self checks and the provisioning of an Assistant model, and turns each
 * outcome into an exit code. The dependency check calls its stages in order; a stage fails by
 * throwing, and a single handler reports it under the stage's name. The playback check feeds a
 * generated WAV file to the history player and waits in an event loop for its signals. Both need a
 * Qt application, which ensure_application supplies when none exists. Provisioning stands apart:
 * it reads its arguments, may write a model record first, and then hands the file to the model
 * manager.
 */
#include "main/self_tests.h"

#include <xcb/xcb.h>

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QLoggingCategory>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimer>
#include <QUrl>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "core/assistant/assistant_errors.h"
#include "core/assistant/assistant_llama.h"
#include "core/assistant/assistant_model_manager.h"
#include "core/audio/sound_libraries.h"
#include "core/catalog/assistant_catalog.h"
#include "core/catalog/translation_languages.h"
#include "core/common/aes_cipher.h"
#include "core/common/error.h"
#include "core/common/openssl_library.h"
#include "core/config/runtime_settings.h"
#include "core/diagnostics/diag_trace.h"
#include "core/diagnostics/dw_library.h"
#include "core/export/zip_library.h"
#include "core/meeting/numbers.h"
#include "core/runtime/runtime_access.h"
#include "platform/dynamic_library.h"
#include "ui/foundations/theme.h"
#include "ui/history/history_player.h"

namespace pv::entry {
namespace {

// Thrown for a failed stage. The runner catches std::exception, so errors that escape from the
// code under check are reported the same way.
PV_DECLARE_ERROR(SmokeStageError);

// Being noreturn, it lets a check go straight on after its test, as check_cryptography does when
// it dereferences its result.
[[noreturn]] void stage_failed(const char* message) { throw SmokeStageError("smoke_stage_failed", message); }

bool x_display_reachable() {
  int screen = 0;
  // xcb_connect does not return null on failure but a connection with its error set. That is why
  // the error is asked for, and why the connection is released in both cases. The null name means
  // the display given by DISPLAY.
  xcb_connection_t* connection = xcb_connect(nullptr, &screen);
  const bool reachable = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return reachable;
}

// Qt aborts the process when its platform cannot start; this tells it
// beforehand for the platforms that need a display.
bool qt_platform_can_start() {
  // The variable may carry options after a colon: "xcb:option" is compared as "xcb".
  const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM").section(u':', 0, 0).trimmed();
  const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
  if (platform == QLatin1String("wayland")) return wayland;
  // With no platform named, a Wayland display is enough; without one the X display has to answer.
  if (platform.isEmpty() && wayland) return true;
  if (platform.isEmpty() || platform == QLatin1String("xcb")) return x_display_reachable();
  // Any other name, such as "offscreen", is taken not to need a display.
  return true;
}

// False when no application exists and none can be made here.
bool ensure_application() {
  if (QCoreApplication::instance()) return true;
  if (!qt_platform_can_start()) return false;
  // QApplication keeps referring to argc and argv after its constructor, so they have static
  // storage.
  static int argc = 1;
  static char program[] = "parlovance";
  static char* argv[] = {program, nullptr};
  new QApplication(argc, argv);  // lives until the process ends
  return true;
}

void check_focused_input() {
  // The active-window layer reads the focused window over its own X
  // connection; without one it cannot tell anything.
  if (!x_display_reachable()) stage_failed("UI Automation initialization failed");
}

void check_audio_capture() {
  // Through the loaders the program opens them with, at their first use.
  try {
    // Asking for a version calls into the opened library without opening a sound device, so a
    // machine with no microphone can still pass.
    if (sound_libraries::portaudio().Pa_GetVersion() == 0) stage_failed("Audio backend initialization failed");
    if (sound_libraries::pulse().pa_get_library_version() == nullptr)
      stage_failed("Audio backend initialization failed");
    // Opening the library is the whole test here; a failure arrives as LibraryLoadError.
    sound_libraries::alsa();
  } catch (const LibraryLoadError& e) {
    // The loader's own text is carried along, since the runner prints what() as the reason.
    throw SmokeStageError("smoke_stage_failed", std::string("Audio backend initialization failed: ") + e.what());
  }
  const std::vector<float> samples(160, 0.0f);
  const QByteArray raw(reinterpret_cast<const char*>(samples.data()),
                       static_cast<qsizetype>(samples.size() * sizeof(float)));
  (void)raw;
}

// The libraries opened on first use, through the loader the program uses.
void check_loaded_libraries() {
  // The returned tables are dropped: what counts is that neither loader throws.
  try {
    (void)dw_library::api();
    (void)zip_library::api();
  } catch (const LibraryLoadError& e) {
    throw SmokeStageError("smoke_stage_failed", std::string("A library could not be loaded: ") + e.what());
  }
}

void check_https_certificates() {
  // Pointers, because the references are obtained inside the try block and used after it.
  const openssl_library::Crypto* crypto = nullptr;
  const openssl_library::Ssl* ssl = nullptr;
  try {
    crypto = &openssl_library::crypto();
    ssl = &openssl_library::ssl();
  } catch (const LibraryLoadError& e) {
    throw SmokeStageError("smoke_stage_failed", std::string("OpenSSL could not be loaded: ") + e.what());
  }
  // Owned from the start, so the context is freed when a later test throws.
  std::unique_ptr<SSL_CTX, decltype(ssl->SSL_CTX_free)> context(ssl->SSL_CTX_new(ssl->TLS_client_method()),
                                                                ssl->SSL_CTX_free);
  if (!context || ssl->SSL_CTX_set_default_verify_paths(context.get()) != 1)
    stage_failed("The system certificate authorities could not be loaded");
  // Setting the default paths can succeed even when no certificate file is there. The bundle is
  // therefore also looked for and loaded by name, which fails when it is missing or holds nothing
  // usable. The name is the one built into the OpenSSL library; SSL_CERT_FILE does not change it.
  const char* bundle = crypto->X509_get_default_cert_file();
  if (!QFile::exists(QFile::decodeName(bundle)) ||
      ssl->SSL_CTX_load_verify_locations(context.get(), bundle, nullptr) != 1)
    stage_failed("The system certificate authorities could not be loaded");
}

// Seals a short text, opens it again and compares. The key is 32 bytes long, the size for AES-256,
// and the nonce 12, the usual size for GCM, so editing either text must keep its length.
void check_cryptography() {
  const QByteArray key("parlovance-smoke-key-0123456789!");
  const QByteArray nonce("smoke-nonce!");
  const QByteArray plain("parlovance-smoke");
  QByteArray sealed;
  try {
    sealed = aes_cipher::gcm_seal(key, nonce, {}, plain);
  } catch (const CipherUnavailable&) {
    stage_failed("AES-GCM encryption failed");
  }
  // An empty result means the sealed data was not accepted, which is told apart from data that
  // opens to another text.
  const std::optional<QByteArray> opened = aes_cipher::gcm_open(key, nonce, {}, sealed);
  if (!opened) stage_failed("AES-GCM authentication failed");
  if (*opened != plain) stage_failed("Cryptography round trip failed");
}

// Asks only that the words yield some number; which one is not compared.
void check_meeting_numbers() {
  if (numbers::word_numbers(QStringLiteral("twenty five")).empty()) stage_failed("Meeting number reading failed");
}

// A packaged build always has a runtime package; a source build is checked
// when it has one (the one its build makes, or one made by hand).
void check_whisper_runtime() {
  // Installed into a folder of its own: a program running meanwhile keeps
  // using the bundle it verified.
  const QString data = runtime_settings::get_user_data_dir(/*prefer_local=*/true);
  // QTemporaryDir does not make missing parent folders, so on a fresh account the data folder has
  // to be created first.
  QDir().mkpath(data);
  // Declared before the access manager and so destroyed after it: the folder and its contents go
  // only once the manager that uses them is gone.
  QTemporaryDir scratch(QDir(data).filePath(QStringLiteral("runtime-check-XXXXXX")));
  if (!scratch.isValid()) stage_failed("No private folder for the runtime check");
  RuntimeAccessOptions options;
  options.install_root = scratch.path();
  RuntimeAccessManager access({}, std::move(options));
  // Only a source build without a manifest passes unchecked. A packaged build goes on even then,
  // so resolve_layout has to deal with the missing file.
  if (!runtime_settings::is_packaged_runtime() && !QFileInfo(access.manifest_path()).isFile()) return;
  // The layout itself is not used; the stage passes when this does not throw.
  access.resolve_layout();
}

void check_icons() {
  const QDir assets(theme::assets_dir());
  QStringList names = {"logo.png", "logo-tile.ico", "logo-light.ico", "actions/overlay-restart.svg",
                       "actions/overlay-quit.svg"};
  // The flags come from the list of translation targets, so a target added without its picture
  // fails this stage.
  for (const auto& target : translation_languages::TRANSLATION_TARGETS()) names << "flags/" + target.flag_asset;
  for (const QString& name : names) {
    // Making a QIcon from a missing file raises no error. Asking for a pixmap forces the picture
    // to be read and drawn, which also exercises Qt's support for the SVG and ICO formats.
    if (QIcon(assets.filePath(name)).pixmap(24, 24).isNull()) {
      const std::string message = "Missing or unreadable icon: " + name.toStdString();
      throw SmokeStageError("smoke_stage_failed", message);
    }
  }
}

}  // namespace

int _run_runtime_dependencies_smoke() {
  // Names the check in progress for the handler below. It has to be set before each call: a check
  // added without its own name would be reported under the one before it.
  const char* stage = "qt";
  try {
    // Comes first because the icon stage makes pixmaps, which need a running GUI application.
    if (!ensure_application()) stage_failed("The Qt platform cannot start without a display");
    stage = "focused_input";
    check_focused_input();
    stage = "audio_capture";
    check_audio_capture();
    stage = "https_certificates";
    check_https_certificates();
    stage = "loaded_libraries";
    check_loaded_libraries();
    stage = "cryptography";
    check_cryptography();
    stage = "meeting_numbers";
    check_meeting_numbers();
    stage = "whisper_runtime";
    check_whisper_runtime();
    stage = "icons";
    check_icons();
    QCoreApplication::processEvents();
    return 0;
  } catch (const std::exception& e) {
    diag_trace::trace_exception("packaging_smoke", stage, "PACKAGED_DEPENDENCY_FAILED", &e);
    // Whoever runs the check is told what failed, not only the trace.
    std::fprintf(stderr, "Runtime dependency check failed at %s: %s\n", stage, e.what());
    return DEPENDENCY_SMOKE_FAILED;
  }
}

// Builds half a second of silence in memory: 8000 frames at 16000 per second, mono, two bytes
// each. That is 16000 bytes of samples behind a 44-byte header, 16044 in all.
QByteArray playback_test_wav() {
  const quint32 frames = 8000, rate = 16000, data_bytes = frames * 2;
  QByteArray wav;
  // WAV fields are little-endian, so the bytes are written lowest first whatever the machine's
  // order: 16000 (0x3E80) becomes 80 3E 00 00.
  auto u32 = [&wav](quint32 v) {
    for (int i = 0; i < 4; ++i) wav.append(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto u16 = [&wav](quint16 v) {
    wav.append(static_cast<char>(v & 0xff));
    wav.append(static_cast<char>(v >> 8));
  };
  wav.append("RIFF");
  // The RIFF size counts what follows its own field: 4 bytes of "WAVE", 24 of the format chunk and
  // 8 of the data chunk's header make 36, plus the samples.
  u32(36 + data_bytes);
  wav.append("WAVEfmt ");
  // A format chunk of 16 bytes: PCM, one channel, the frame rate, bytes per second (32000), bytes
  // per frame, bits per sample.
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  wav.append("data");
  u32(data_bytes);
  wav.append(QByteArray(static_cast<qsizetype>(data_bytes), '\0'));
  return wav;
}

int _run_history_playback_smoke(int timeout_ms) {
  if (!ensure_application()) return PLAYBACK_SMOKE_FAILED;
  // Qt's FFmpeg back end lists its codecs on a plain debug line; the user's
  // own QT_LOGGING_RULES still win over this.
  QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
  // The history page's own player, through the playback module it opens for
  // what is not PCM WAV: the module is what the check is for.
  QtHistoryPlayer player(nullptr, {}, QtHistoryPlayer::Route::module_only);
  // Set by the signal handlers below. With neither set when the loop ends, the time ran out.
  bool loaded = false;
  bool failed = false;
  QString path;
  QFile source;
  QEventLoop loop;
  // Used on both ways out. The player lets go of the device before it is closed, and the file is
  // removed last. This cannot be left to the destructors: source is declared after player and
  // would be destroyed first. The path stays empty when no file was made.
  auto finish = [&] {
    player.stop();
    player.clear_source();
    source.close();
    if (!path.isEmpty()) QFile::remove(path);
  };
  try {
    {
      // The inner block ends the writer before the file is opened for reading, so the buffered
      // bytes are on disk by then. Automatic removal is off because the file must outlive this
      // object; finish removes it.
      QTemporaryFile file(QDir::temp().filePath(QStringLiteral("parlovance-playback-smoke-XXXXXX.wav")));
      file.setAutoRemove(false);
      if (!file.open()) throw Error("playback_smoke_temp_failed", "Cannot create the playback test file");
      path = file.fileName();
      const QByteArray wav = playback_test_wav();
      if (file.write(wav) != wav.size())
        throw Error("playback_smoke_temp_failed", "Cannot write the playback test file");
    }
    source.setFileName(path);
    if (!source.open(QIODevice::ReadOnly))
      throw Error("playback_smoke_temp_failed", "Cannot read the playback test file");
    // Connected before the source is set, so a status sent during that call is not missed.
    QObject::connect(&player, &HistoryPlayer::media_status_changed, &loop, [&](HistoryPlayer::MediaStatus status) {
      if (status == HistoryPlayer::LoadedMedia || status == HistoryPlayer::BufferedMedia) {
        loaded = true;
        loop.quit();
      } else if (status == HistoryPlayer::InvalidMedia) {
        failed = true;
        loop.quit();
      }
    });
    QObject::connect(&player, &HistoryPlayer::error_occurred, &loop, [&](HistoryPlayer::Error, const QString& text) {
      std::fprintf(stderr, "History playback failed: %s\n", text.toLocal8Bit().constData());
      failed = true;
      loop.quit();
    });
    player.set_source_device(&source, QUrl::fromLocalFile(path));
    // Bounds the wait: a player that never answers counts as failed.
    QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
    // A quit sent before exec has no effect on the loop, so an outcome already known must skip it
    // or the check would sit out the whole timeout.
    if (!loaded && !failed) loop.exec();
    // An error outweighs a successful load, and the module must also have found a length: a file
    // loaded with duration 0 fails.
    const int result = loaded && !failed && player.duration() > 0 ? 0 : PLAYBACK_SMOKE_FAILED;
    finish();
    return result;
  } catch (...) {
    finish();
    throw;
  }
}

namespace {

// What a provisioning failure means to the one who typed the command.
std::string provisioning_failure_words(const std::string& code, const QString& model_id, const QString& staged) {
  const std::string id = model_id.toStdString();
  const std::string file = QFile::encodeName(staged).toStdString();
  // {id} and {file} are filled in below. The texts on the user's model record end without a full
  // stop because the caller adds the record's path in brackets and then the stop.
  static const std::map<std::string, std::string> words = {
      {"assistant_model_unknown",
       "\"{id}\" is not an Assistant model Parlovance knows: give the id of a model it lists."},
      {"assistant_model_file_missing",
       "{file} is not there, is not a saved file, or is not named as the model's own file."},
      {"assistant_model_size_mismatch", "{file} does not have the size of {id}: it is another file or not complete."},
      {"assistant_model_checksum_mismatch", "{file} is not the file of {id}: its contents differ."},
      {"assistant_model_license_failed", "The licence file could not be copied beside the model."},
      {"assistant_model_license_missing", "The licence file is not there."},
      {"assistant_model_license_unreadable", "The licence file cannot be read."},
      {"assistant_model_file_unreadable", "{file} cannot be read."},
      {"assistant_model_file_not_gguf", "{file} is not a model file (GGUF)."},
      {"assistant_model_file_too_large", "{file} is larger than an Assistant model may be."},
      {"assistant_model_record_invalid", "The record made for {file} was not accepted."},
      {"assistant_model_record_not_a_file", "The place of the user's model record is not a file"},
      {"assistant_model_record_unreadable", "The user's model record cannot be read"},
      {"assistant_model_record_unwritable", "The user's model record cannot be written"},
      {"assistant_model_operation_busy", "Another model operation is running: try again once it has ended."},
  };
  // A code not listed, the empty one of an uncoded exception included, gets the general sentence.
  const auto found = words.find(code);
  std::string text = found != words.end() ? found->second : "The model could not be provisioned.";
  // The search goes on behind the inserted value, so a value that itself contains the mark cannot
  // make the loop run forever.
  for (const auto& [mark, value] : {std::pair{std::string("{id}"), id}, std::pair{std::string("{file}"), file}})
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
      text.replace(at, mark.size(), value);
  return text;
}

}  // namespace

// Returns 0 when the model is in place, 2 for arguments that do not fit and 3 for a failure after
// that, with the reason on standard error.
int _run_assistant_model_provisioning(const QStringList& arguments) {
  QStringList trimmed;
  for (const QString& argument : arguments) trimmed << argument.trimmed();
  // The switch may stand anywhere and in any letter case; the first one found counts, and the
  // values are read from the places behind it.
  qsizetype position = -1;
  for (qsizetype i = 0; i < trimmed.size(); ++i)
    if (trimmed[i].toLower() == QLatin1String("--provision-assistant-model")) {
      position = i;
      break;
    }
  // Both required values must exist: with the switch at 0, three arguments pass (2 < 3) and two do
  // not.
  if (position < 0 || position + 2 >= trimmed.size()) {
    std::fprintf(stderr,
                 "Invalid Assistant model provisioning arguments.\n"
                 "Usage: parlovance --provision-assistant-model <model id> <staged file> [<licence file>]\n");
    return 2;
  }
  const QString model_id = trimmed[position + 1];
  const QString staged = trimmed[position + 2];
  // With a licence text: the user's record is written for the file first,
  // from its size and digest, so no rebuild is needed for a file of one's own.
  const QString license = position + 3 < trimmed.size() ? trimmed[position + 3] : QString();
  AssistantModelManagerOptions options;
  if (!license.isEmpty()) {
    // A spec counts only when its id is exactly the one typed, so a lookup that answers with
    // another model is refused too.
    if (assistant_catalog::get_assistant_model_spec(Json(model_id)) == nullptr ||
        assistant_catalog::get_assistant_model_spec(Json(model_id))->id != model_id) {
      std::fprintf(stderr, "Assistant model provisioning failed: %s\n",
                   provisioning_failure_words("assistant_model_unknown", model_id, staged).c_str());
      return 3;
    }
    Json entry;
    try {
      entry = assistant_catalog::user_record_entry(model_id, staged, license);
    } catch (const Error& e) {
      std::fprintf(stderr, "Assistant model provisioning failed: %s\n",
                   provisioning_failure_words(e.code(), model_id, staged).c_str());
      return 3;
    }
    // The entry is put through the acceptance of user records before it is written, so one that
    // would be refused does not reach the disk.
    const Json accepted = assistant_catalog::accepted_user_record(Json{{"models", Json::array({entry})}});
    if (accepted["models"].empty()) {
      std::fprintf(stderr, "Assistant model provisioning failed: %s\n",
                   provisioning_failure_words("assistant_model_record_invalid", model_id, staged).c_str());
      return 3;
    }
    const QString record = assistant_catalog::user_record_path();
    // An empty answer means written; otherwise it is the code of the failure, put into words here.
    if (const QString refused = assistant_catalog::write_user_record_entry(record, entry); !refused.isEmpty()) {
      std::fprintf(stderr, "Assistant model provisioning failed: %s (%s).\n",
                   provisioning_failure_words(refused.toStdString(), model_id, staged).c_str(),
                   QFile::encodeName(record).constData());
      return 3;
    }
    std::fprintf(stdout, "Assistant model record written: %s\n", QFile::encodeName(record).constData());
    // Taken after the write, so the rows include the new entry, and before options is moved into
    // the manager. Without a licence argument the catalog option keeps its default.
    options.catalog = assistant_catalog::rows_with_user_record(record);
  }
  AssistantModelManager manager(nullptr, nullptr, std::move(options));
  try {
    if (!license.isEmpty()) {
      // The licence goes where the manager checks it, as Download puts it.
      const QString target = QDir(manager.license_dir()).filePath(model_id + QStringLiteral("-LICENSE.txt"));
      QDir().mkpath(manager.license_dir());
      // QFile::copy does not overwrite, so a licence left by an earlier run would make the copy
      // fail.
      QFile::remove(target);
      if (!QFile::copy(license, target)) throw AssistantModelError("assistant_model_license_failed");
    }
    manager.provision_staged_model(model_id, staged);
    manager.close();
    return 0;
  } catch (const std::exception& e) {
    std::string code;
    // Only coded errors name their cause. Any other exception leaves the code empty and gets the
    // general sentence.
    if (const auto* coded = dynamic_cast<const AssistantCodedError*>(&e)) code = coded->code();
    std::fprintf(stderr, "Assistant model provisioning failed: %s\n",
                 provisioning_failure_words(code, model_id, staged).c_str());
    manager.close();
    return 3;
  }
}

}  // namespace pv::entry
