/*
 * Creates, recognises and deletes the live-capture WAV files of the scratch folder, and measures
 * 16-bit PCM WAVs for waveform bars and speech flags. The single delete and the stale sweep both
 * put a WAV through managed_live_capture_path, so one outside the folder or without the prefix
 * stays. The two measurements read their file block by block through WavReader, collect one level
 * per bar or frame, and then judge these levels against percentiles of the whole recording. The
 * block-wise copy is separate from both and leaves an unfinished target to its caller.
 */
#include "core/history/history_media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/common/text_utils.h"
#include "core/history/history_errors.h"
#include "core/history/history_text.h"
#include "core/media/audio_file_support.h"
#include "core/media/wav_reader.h"

namespace pv::history_media {
namespace {

namespace fs = std::filesystem;

// Goes through QFile::encodeName like the open and unlink calls here, so std::filesystem and the
// system calls name a file by the same bytes.
fs::path fs_path(const QString& path) { return fs::path(QFile::encodeName(path).toStdString()); }

QString absolute_clean(const QString& path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

std::uint16_t le16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(u[0] | (u[1] << 8));
}

// 16-bit little-endian samples of a block; a trailing odd byte is dropped.
std::vector<std::int16_t> samples_of(const QByteArray& bytes) {
  std::vector<std::int16_t> samples(static_cast<size_t>(bytes.size() / 2));
  // Each sample is put together from two bytes, so the result depends neither on the byte order of
  // the machine nor on the alignment of the buffer.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(le16(bytes.constData() + 2 * i));
  return samples;
}

// The code serves as the message too. A cause keeps the underlying exception with the new one, for
// callers that want the detail.
[[noreturn]] void media_error(const char* code, std::exception_ptr cause = nullptr) {
  throw HistoryValueError(code, code, Json::object(), std::move(cause));
}

}  // namespace

// ---------------------------------------------------------------- scratch folder

QString _live_capture_temp_root() { return audio_file_support::_temp_audio_root(); }

QString create_live_capture_wav_path() {
  const QDir root(_live_capture_temp_root());
  for (;;) {
    const QString name = QString::fromLatin1(LIVE_CAPTURE_TEMP_PREFIX) +
                         QString::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, '0') + ".wav";
    const QString path = root.filePath(name);
    // O_EXCL makes the test for a free name and the creation one step, so two callers cannot
    // receive the same file. Only a taken name (EEXIST) leads to another random one; any other
    // error, such as a full disk, would repeat forever and is thrown instead.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST)
      throw HistoryFileError("live_capture_create_failed", std::strerror(errno), Json{{"errno", errno}});
  }
}

QString managed_live_capture_path(const QString& path) {
  const QString trimmed = text_utils::trimmed(path);
  if (trimmed.isEmpty()) return {};
  // Folding "." and ".." comes before the comparison, or "temp_audio/../x" would pass as inside.
  // This works on the text alone: symbolic links are not resolved.
  const QString candidate = absolute_clean(trimmed);
  const QString root = _live_capture_temp_root();
  // Whole components, compared exactly: Linux names are case-sensitive, and a
  // sibling such as "temp_audio2" must not count as inside.
  const bool inside = candidate == root || candidate.startsWith(root + '/');
  // Lower case is used for the prefix and extension tests only. The returned path keeps its own
  // spelling, since it must still name the file on disk.
  const QString name = QFileInfo(candidate).fileName().toLower();
  if (!inside || !name.startsWith(QLatin1String(LIVE_CAPTURE_TEMP_PREFIX)) || !name.endsWith(QLatin1String(".wav")))
    return {};
  return candidate;
}

bool delete_live_capture_wav(const QString& path) {
  const QString managed = managed_live_capture_path(path);
  if (managed.isEmpty()) return false;
  // A file that is already missing counts as deleted, so a second delete of the same path also
  // gives true. Other errors give false without a throw.
  if (::unlink(QFile::encodeName(managed).constData()) == 0) return true;
  return errno == ENOENT;
}

int cleanup_stale_live_capture_wavs(std::int64_t max_age_seconds) {
  const QString root = _live_capture_temp_root();
  // A negative age is taken as 0, which puts the cutoff at the present moment instead of in the
  // future.
  const auto cutoff =
      fs::file_time_type::clock::now() - std::chrono::seconds(std::max<std::int64_t>(0, max_age_seconds));
  std::error_code ec;
  fs::directory_iterator entries(fs_path(root), ec);
  if (ec)
    throw HistoryFileError("temp_audio_unlistable", "cannot list the scratch folder: " + ec.message(),
                           Json{{"errno", ec.value()}});
  int count = 0;
  for (const fs::directory_entry& entry : entries) {
    std::error_code entry_ec;
    const QString name = QFile::decodeName(entry.path().filename().c_str());
    const QString lower = name.toLower();
    // is_directory follows links, so a link to a folder is ruled out separately and its target is
    // not treated as a scratch folder.
    if (entry.is_directory(entry_ec) && !entry.is_symlink(entry_ec)) {
      // Conversion and segment folders go as soon as no running process
      // holds them: no job resumes from them.
      if (!lower.startsWith(QLatin1String(LIVE_SEGMENT_TEMP_PREFIX)) &&
          !lower.startsWith(QLatin1String(audio_file_support::CONVERSION_DIR_PREFIX)))
        continue;
      // The waiting time for an unclaimed folder is the requested age, limited to 0 at the bottom
      // and UNCLAIMED_SCRATCH_SECONDS at the top. The default age of a day therefore gives the
      // upper limit, while an age of 60 gives 60 if the limit is larger.
      const std::int64_t unclaimed_seconds =
          std::min<std::int64_t>(std::max<std::int64_t>(0, max_age_seconds), audio_file_support::UNCLAIMED_SCRATCH_SECONDS);
      if (!audio_file_support::scratch_folder_abandoned(QFile::decodeName(entry.path().c_str()), unclaimed_seconds))
        continue;
      // A removal that fails is not counted and does not end the sweep; the next sweep finds the
      // folder again.
      fs::remove_all(entry.path(), entry_ec);
      if (!entry_ec) ++count;
      continue;
    }
    if (!entry.is_regular_file(entry_ec)) continue;
    const QString full = QFile::decodeName(entry.path().c_str());
    if (managed_live_capture_path(full).isEmpty()) continue;
    const auto modified = fs::last_write_time(entry.path(), entry_ec);
    // A file whose time cannot be read is kept, because its age is unknown.
    if (entry_ec || modified > cutoff) continue;
    if (delete_live_capture_wav(full)) ++count;
  }
  return count;
}

// ---------------------------------------------------------------- measurements

double _percentile(std::vector<double> values, double fraction) {
  // Takes its values by copy because it sorts them: the callers still need their levels in time
  // order. For {1, 2, 3, 4} and 0.1 the position is 0.1 * 3 = 0.3, so the result is 1 * 0.7 + 2 *
  // 0.3 = 1.3. An empty list gives 0.
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const double p = std::clamp(fraction, 0.0, 1.0);
  const double position = p * static_cast<double>(values.size() - 1);
  const auto lower = static_cast<size_t>(std::floor(position));
  const auto upper = static_cast<size_t>(std::ceil(position));
  if (lower == upper) return values[lower];
  const double w = position - static_cast<double>(lower);
  return values[lower] * (1.0 - w) + values[upper] * w;
}

void _fill_short_runs(std::vector<bool>& mask, bool value, int max_frames) {
  const size_t count = mask.size();
  size_t index = 0;
  while (index < count) {
    if (mask[index] != value) {
      ++index;
      continue;
    }
    size_t end = index;
    while (end < count && mask[end] == value) ++end;
    // Runs that touch the start or the end are kept whatever their length, since they have a
    // neighbour on one side at most. With value false and max_frames 3, the mask 1 0 0 1 0 becomes
    // 1 1 1 1 0.
    if (static_cast<std::int64_t>(end - index) < max_frames && index > 0 && end < count)
      for (size_t i = index; i < end; ++i) mask[i] = !value;
    index = end;
  }
}

WaveformBars inspect_history_wav_path(const QString& wav_path, int bar_count) {
  const QString source = QFileInfo(wav_path).absoluteFilePath();
  std::error_code ec;
  const auto size = fs::file_size(fs_path(source), ec);
  if (ec) {
    media_error("invalid_history_audio_size", std::make_exception_ptr(std::system_error(ec, source.toStdString())));
  }
  // 44 bytes is the size of the plain WAV header. Testing the size first refuses an oversized file
  // before any of it is read.
  if (size < 44 || size > static_cast<std::uintmax_t>(MAX_HISTORY_AUDIO_BYTES))
    media_error("invalid_history_audio_size");
  return _inspect_history_wav_source(source, bar_count);
}

WaveformBars _inspect_history_wav_source(const QString& source, int bar_count) {
  double duration = 0.0;
  std::vector<double> rms;
  try {
    WavReader wave(source);
    const int channels = wave.channels();
    // Frames really present: a header that claims more data than the file
    // holds must not stretch the stored duration.
    const std::int64_t frames = wave.frame_count();
    if (channels <= 0 || wave.sample_width() != 2 || wave.frame_rate() <= 0 || frames <= 0)
      media_error("unsupported_history_audio_format");
    duration = static_cast<double>(frames) / static_cast<double>(wave.frame_rate());
    const std::int64_t wanted_bars = bar_count == 0 ? HISTORY_WAVEFORM_BAR_COUNT : bar_count;
    // There are never more buckets than frames, and rounding per_bucket up can use the frames
    // early. 100 frames for 72 bars give 2 frames per bucket and thus 50 bars, so callers must not
    // rely on receiving bar_count bars.
    const std::int64_t buckets = std::max<std::int64_t>(1, std::min<std::int64_t>(wanted_bars, frames));
    const auto per_bucket = std::max<std::int64_t>(
        1, static_cast<std::int64_t>(std::ceil(static_cast<double>(frames) / static_cast<double>(buckets))));
    for (std::int64_t bar = 0; bar < buckets; ++bar) {
      std::int64_t remaining = std::min(per_bucket, std::max<std::int64_t>(0, frames - wave.position()));
      if (remaining == 0) break;
      // Limits the samples squared per bar, so that long recordings stay cheap. A mono bucket of
      // 44100 frames gives ceil(44100 / 4096) = 11, and every 11th sample is used, 4010 in all.
      // Samples of all channels count, as they lie interleaved.
      const auto stride =
          std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(static_cast<double>(remaining * channels) /
                                                                        HISTORY_WAVEFORM_MAX_SAMPLES_PER_BAR)));
      std::int64_t offset = 0;
      std::int64_t square_sum = 0;
      std::int64_t picked = 0;
      while (remaining > 0) {
        const auto samples =
            samples_of(wave.read_frames(std::min<std::int64_t>(HISTORY_WAVEFORM_READ_FRAMES, remaining)));
        if (samples.empty()) break;
        const auto n = static_cast<std::int64_t>(samples.size());
        // Continues the stride across block borders. With stride 11 and 8192 samples already
        // passed, the remainder is 8, so the first pick is index 3, which is sample 8195 = 745 *
        // 11 of the bucket. Adding stride is needed because % keeps the minus sign in C++.
        for (std::int64_t i = ((-offset) % stride + stride) % stride; i < n; i += stride) {
          square_sum += static_cast<std::int64_t>(samples[static_cast<size_t>(i)]) * samples[static_cast<size_t>(i)];
          ++picked;
        }
        offset += n;
        // Counts at least one frame per round, so the loop also ends when a block holds fewer
        // samples than there are channels.
        remaining = std::max<std::int64_t>(0, remaining - std::max<std::int64_t>(1, n / channels));
      }
      const double mean_square = picked > 0 ? static_cast<double>(square_sum) / static_cast<double>(picked) : 0.0;
      rms.push_back(std::sqrt(mean_square) / 32768.0);
    }
  } catch (const HistoryValueError&) {
    // Must come before the general handler, which would otherwise turn
    // "unsupported_history_audio_format" into "invalid_history_audio_format".
    throw;
  } catch (...) {
    media_error("invalid_history_audio_format", std::current_exception());
  }

  double noise_floor = _percentile(rms, 0.1);
  const double reference_level = _percentile(rms, 0.95);
  // A nearly even recording is measured from zero. If all levels are 0.2, keeping the floor at 0.2
  // would make every bar 0; with floor 0 each becomes 0.2 / 0.2 = 1. The minimum range below keeps
  // pure silence from dividing by zero.
  if (reference_level - noise_floor < 0.005) noise_floor = 0.0;
  const double dynamic_range = std::max(0.0001, reference_level - noise_floor);
  WaveformBars result;
  result.duration_seconds = history::round_half_even(std::max(0.0, duration), 3);
  for (double r : rms) {
    const double normalised = std::max(0.0, std::min(1.0, (r - noise_floor) / dynamic_range));
    // The exponent below 1 lifts quiet bars: 0.25 becomes about 0.3686, while 0 and 1 stay as they
    // are.
    result.bars.push_back(history::round_half_even(std::pow(normalised, 0.72), 4));
  }
  return result;
}

// Works in three passes: a level in decibels per frame, a threshold drawn from all levels, then
// smoothing of the flags. frame_seconds must be positive, as the smoothing lengths are divided by
// it. At 16000 Hz the default of 0.01 gives a hop of 160 frames.
std::vector<bool> history_speech_frames(const QString& wav_path, double frame_seconds) {
  WavReader wave(QFileInfo(wav_path).absoluteFilePath());  // reader errors pass as they are
  const int channels = wave.channels();
  if (channels <= 0 || wave.sample_width() != 2 || wave.frame_rate() <= 0)
    media_error("unsupported_history_audio_format");
  const auto hop =
      std::max<std::int64_t>(1, static_cast<std::int64_t>(std::nearbyint(wave.frame_rate() * frame_seconds)));
  std::vector<double> levels;
  for (;;) {
    // The block is a whole multiple of hop, so an analysis frame does not straddle two full
    // blocks. Only a shorter block leaves a partial frame, which is dropped.
    const QByteArray block = wave.read_frames(hop * 6000);
    if (block.isEmpty()) break;
    const auto samples = samples_of(block);
    const size_t frames = samples.size() / static_cast<size_t>(channels);
    std::vector<float> mono(frames);
    for (size_t f = 0; f < frames; ++f) {
      float sum = 0.0f;
      for (int c = 0; c < channels; ++c)
        sum += static_cast<float>(samples[f * static_cast<size_t>(channels) + static_cast<size_t>(c)]) / 32768.0f;
      mono[f] = sum / static_cast<float>(channels);
    }
    const size_t usable = frames / static_cast<size_t>(hop) * static_cast<size_t>(hop);
    for (size_t start = 0; start < usable; start += static_cast<size_t>(hop)) {
      double square_sum = 0.0;
      for (size_t k = start; k < start + static_cast<size_t>(hop); ++k)
        square_sum += static_cast<double>(mono[k]) * static_cast<double>(mono[k]);
      // The small addend keeps digital silence at -120 dB instead of the logarithm of zero.
      levels.push_back(10.0 * std::log10(square_sum / static_cast<double>(hop) + 1e-12));
    }
  }
  if (levels.empty()) return {};
  const double floor = _percentile(levels, 0.10);
  const double loud = _percentile(levels, 0.95);
  // The threshold lies 35% of the way from the quiet to the loud level, but not below -55 dB.
  // Levels of -60 and -20 give -46; levels of -90 and -70 would give -83 and are raised to -55, so
  // faint noise is not taken for speech.
  const double threshold = std::max(floor + 0.35 * (loud - floor), -55.0);
  std::vector<bool> flags;
  flags.reserve(levels.size());
  for (double level : levels) flags.push_back(level > threshold);
  // Gaps are closed before short bursts are removed. At 10 ms per frame, gaps under 15 frames and
  // bursts under 6 change: two bursts of 4 with a gap of 3 between them first join to 11 frames
  // and survive, whereas the reverse order could drop both.
  _fill_short_runs(flags, false, static_cast<int>(std::nearbyint(0.15 / frame_seconds)));
  _fill_short_runs(flags, true, static_cast<int>(std::nearbyint(0.06 / frame_seconds)));
  return flags;
}

void copy_file_in_blocks(const QString& source, const QString& target, qint64 chunk_bytes, bool sync,
                         const std::function<void()>& before_block, const char* code, unsigned mode) {
  const auto fail = [code](const QString& path, int err) {
    throw HistoryFileError(
        code, std::string(code) + ": " + QFileInfo(path).fileName().toStdString() + ": " + std::strerror(err),
        Json{{"errno", err}});
  };
  // The source is opened first, so a missing source does not empty an existing target. On a later
  // failure the partly written target remains, and the caller has to remove it.
  QFile in(source);
  if (!in.open(QIODevice::ReadOnly)) fail(source, ENOENT);
  const int fd = ::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail(target, errno);
  try {
    for (;;) {
      // Also runs before the read that finds the end of the file, so a stop request can still take
      // effect after the last block.
      if (before_block) before_block();
      const QByteArray chunk = in.read(chunk_bytes);
      if (chunk.isEmpty()) {
        if (in.error() != QFileDevice::NoError) fail(source, EIO);
        break;
      }
      // write may accept only part of the chunk, so the loop goes on from the bytes done; an
      // interrupted call is repeated.
      for (qsizetype done = 0; done < chunk.size();) {
        const ssize_t n = ::write(fd, chunk.constData() + done, static_cast<size_t>(chunk.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(target, errno);
        done += n;
      }
    }
    if (sync && ::fsync(fd) != 0) fail(target, errno);
  } catch (...) {
    ::close(fd);
    throw;
  }
  // Some file systems report a failed write only on close, so its result counts. It stands outside
  // the try block, or the handler would close the descriptor twice.
  if (::close(fd) != 0) fail(target, errno);
}

Json bars_json(const std::vector<double>& bars) {
  // Starts as an array, so that no bars give an empty list and not null.
  Json list = Json::array();
  for (double b : bars) list.push_back(b);
  return list;
}

}  // namespace pv::history_media
