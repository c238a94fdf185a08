/*
 * Exports a recording to a place the user picks, copying it block by block for wav and running an
 * external media converter for the other formats. Both ways build the result under a temporary
 * name in the target's own folder and rename it over the target only once it is complete. A
 * failure or cancellation before that rename leaves an existing target as it was, and guards
 * remove the temporary file. The cancel flag is polled along the way, and problems reach the
 * caller as exceptions.
 */
#include "core/history/history_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>

#include "core/common/posix_file.h"
#include "core/common/text_utils.h"
#include "core/history/history_errors.h"
#include "core/history/history_media.h"
#include "core/history/history_text.h"
#include "core/media/audio_file_support.h"
#include "platform/file_system.h"
#include "platform/process.h"

namespace pv::history_export {
namespace {

constexpr const char* TEMP_PREFIX = ".parlovance-history-";
constexpr double POLL_SECONDS = 0.05;
constexpr double STOP_GRACE_SECONDS = 1.0;

// Needs a key for every offered format except wav: convert() looks up with at(), which throws
// std::out_of_range for a missing one.
const std::map<QString, QStringList>& codec_arguments() {
  static const std::map<QString, QStringList> table = {
      {"mp3", {"-c:a", "libmp3lame", "-q:a", "2"}},
      {"m4a", {"-c:a", "aac", "-b:a", "192k"}},
      {"flac", {"-c:a", "flac"}},
      {"ogg", {"-c:a", "libvorbis", "-q:a", "5"}},
      {"opus", {"-c:a", "libopus", "-b:a", "128k"}},
      {"mp4", {"-c:a", "aac", "-b:a", "192k"}},
  };
  return table;
}

bool exists(const QString& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as existing too.
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

[[noreturn]] void file_error(const char* step, const QString& path, int err) {
  throw HistoryFileError("history_audio_export_io",
                         std::string(step) + " " + path.toStdString() + ": " + std::strerror(err),
                         Json{{"errno", err}});
}

void check_cancelled(const std::atomic<bool>* cancel_event) {
  if (cancel_event != nullptr && cancel_event->load()) throw HistoryAudioExportCancelled();
}

// A new, uniquely named empty file in folder; returns its path.
QString create_temporary(const QString& folder, const QString& suffix) {
  // The suffix stays behind the random part because the converter is given no separate container
  // option and goes by the file extension. mkostemps wants the suffix length in bytes, hence the
  // encoded size below.
  QByteArray pattern = QFile::encodeName(QDir(folder).filePath(QString::fromLatin1(TEMP_PREFIX) + "XXXXXX" + suffix));
  const int fd = ::mkostemps(pattern.data(), static_cast<int>(QFile::encodeName(suffix).size()), O_CLOEXEC);
  if (fd < 0) file_error("create", folder, errno);
  ::close(fd);
  return QFile::decodeName(pattern);
}

void replace(const QString& from, const QString& to) {
  // rename swaps the target in one step but works only within one file system, which is why
  // temporaries are created in the target's folder.
  if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
    file_error("rename", to, errno);
}

// Removes the temporary file when it is still there; errors are ignored.
struct TemporaryGuard {
  QString path;
  ~TemporaryGuard() {
    // After a successful rename nothing is left at this path, so the guard does nothing. The same
    // holds when the converter never created its file.
    if (!path.isEmpty() && exists(path)) ::unlink(QFile::encodeName(path).constData());
  }
};

void copy_wav(const QString& source, const QString& folder, const QString& target,
              const std::atomic<bool>* cancel_event) {
  TemporaryGuard temporary{create_temporary(folder, ".wav")};
  history_media::copy_file_in_blocks(
      source, temporary.path, HISTORY_EXPORT_COPY_CHUNK_BYTES, /*sync=*/false, [&] { check_cancelled(cancel_event); },
      "history_audio_export_io");
  // Catches a cancellation that arrives after the last block, before the target is touched.
  check_cancelled(cancel_event);
  // The source's permission bits and access and modification times.
  struct stat st {};
  const QByteArray source_name = QFile::encodeName(source);
  const QByteArray temporary_name = QFile::encodeName(temporary.path);
  if (::stat(source_name.constData(), &st) != 0) file_error("stat", source, errno);
  // The times are set after the copy, since writing the data would change the modification time
  // again.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, temporary_name.constData(), times, 0) != 0) file_error("utime", temporary.path, errno);
  // A recording kept privately in the store is an ordinary file where the
  // user saves it: at least what the umask grants a new file.
  const mode_t mode = (st.st_mode & 07777) | (0666 & ~file_system::process_umask());
  // Replaces the 0600 that mkostemps gave the file. A source of 0600 under umask 022 becomes 0600
  // | 0644 = 0644; a source with more bits keeps them.
  if (::chmod(temporary_name.constData(), mode) != 0) file_error("chmod", temporary.path, errno);
  replace(temporary.path, target);
}

void convert(const QString& source, const QString& folder, const QString& target, const QString& format,
             const std::atomic<bool>* cancel_event, const ExportOptions& options) {
  const QString converter =
      options.converter_path.isEmpty() ? audio_file_support::get_media_converter_path() : options.converter_path;
  // Checked before a temporary name is reserved, so a missing converter leaves no file behind.
  if (!posix_file::is_regular_file(converter)) throw HistoryFileError("file_not_found", converter.toStdString());
  // Only the name is reserved here; the converter creates the file.
  TemporaryGuard temporary{create_temporary(folder, "." + format)};
  ::unlink(QFile::encodeName(temporary.path).constData());

  // "-y" keeps the converter from asking about an existing output, "-loglevel error" limits its
  // standard error to text fit for the failure message below, and "-vn" leaves out video such as
  // cover art.
  QStringList command = {converter, "-y", "-hide_banner", "-loglevel", "error", "-i", source, "-vn"};
  command += codec_arguments().at(format);
  command << temporary.path;

  // Declared after the guard: on every way out the converter is stopped
  // first, then the temporary file is removed.
  ChildProcess process;
  struct Stopper {
    ChildProcess& p;
    // Also runs after a normal finish and after the explicit stops below, so stop() has to accept
    // a process that has already ended.
    ~Stopper() { p.stop(STOP_GRACE_SECONDS); }
  } stopper{process};
  // Standard input stays closed (/dev/null): the converter would otherwise
  // read the terminal for its interactive commands.
  try {
    process.start(command);
  } catch (const std::system_error& e) {
    throw HistoryFileError("converter_start_failed", e.what(), Json{{"errno", e.code().value()}},
                           std::current_exception());
  }
  // The steady clock keeps the time limit unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.timeout_seconds);
  std::optional<int> status;
  // Tests whether a status is present, not its value, so exit status 0 ends the loop too. Each
  // pass waits up to 0.05 seconds, which bounds how late a cancellation or the deadline is
  // noticed.
  while (!(status = process.wait_for(POLL_SECONDS))) {
    if (cancel_event != nullptr && cancel_event->load()) {
      process.stop(STOP_GRACE_SECONDS);
      throw HistoryAudioExportCancelled();
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      process.stop(STOP_GRACE_SECONDS);
      throw HistoryAudioExportTimeout(
          "history_audio_export_timeout",
          "media converter did not finish within " + std::to_string(static_cast<int>(options.timeout_seconds)) +
              " seconds: " + command.join(' ').toStdString(),
          Json{{"timeout_seconds", options.timeout_seconds}, {"command", command.join(' ').toStdString()}});
    }
  }
  // Honours a cancellation that came while the converter was finishing, while the old target is
  // still in place.
  check_cancelled(cancel_event);
  // Exit status 0 without an output file is a failure as well; renaming would otherwise fail with
  // a less useful error.
  if (*status != 0 || !posix_file::is_regular_file(temporary.path)) {
    // The converter's own error text becomes the message; when it wrote none, the error code
    // stands in. The exit status travels in the diagnostics.
    const QString message = text_utils::trimmed(QString::fromLocal8Bit(process.stderr_data()));
    Json diagnostics = Json::object();
    diagnostics["returncode"] = *status;
    diagnostics["phase"] = "convert";
    throw HistoryAudioExportError(
        "history_audio_export_failed",
        message.isEmpty() ? std::string("history_audio_export_failed") : message.toStdString(),
        Json{{"parlovance_diagnostics", diagnostics}});
  }
  replace(temporary.path, target);
}

}  // namespace

const QStringList& HISTORY_AUDIO_EXPORT_FORMATS() {
  static const QStringList formats = {"wav", "mp3", "m4a", "flac", "ogg", "opus", "mp4"};
  return formats;
}

void export_history_audio(const QString& source_path, const QString& target_path, const QString& export_format,
                          const std::atomic<bool>* cancel_event, const ExportOptions& options) {
  // Normalised before the operation starts, so " MP3 " is reported, checked and looked up as
  // "mp3".
  const QString format = text_utils::trimmed(export_format).toLower();
  monitored_operation::run("desktop.history_audio_export", "history", Json{{"export_format", format}}, [&] {
    const QString source = QDir::cleanPath(QFileInfo(source_path).absoluteFilePath());
    const QString target = QDir::cleanPath(QFileInfo(target_path).absoluteFilePath());
    // The format and the source are checked before mkpath, so a refused request creates no
    // folders.
    if (!HISTORY_AUDIO_EXPORT_FORMATS().contains(format))
      throw HistoryValueError("history_audio_export_format_invalid");
    if (!posix_file::is_regular_file(source)) throw HistoryFileError("file_not_found", source.toStdString());
    check_cancelled(cancel_event);
    const QString folder = QFileInfo(target).absolutePath();
    // mkpath reports only success or failure and may leave errno at 0; EACCES then takes its
    // place, so the message never names success as the cause.
    if (!QDir().mkpath(folder)) file_error("mkdir", folder, errno ? errno : EACCES);
    if (format == QLatin1String("wav")) {
      copy_wav(source, folder, target, cancel_event);
    } else {
      convert(source, folder, target, format, cancel_event, options);
    }
  });
}

}  // namespace pv::history_export
