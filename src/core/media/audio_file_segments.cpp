// Inspection, cut points, plans and size-bounded plans of audio_file_segments.h.
#include "core/media/audio_file_segments.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>
#include <vector>

#include "core/audio/wav_writer.h"
#include "core/common/digest.h"
#include "core/common/loose_value.h"
#include "core/common/text_utils.h"
#include "core/media/audio_file_support.h"
#include "core/media/wav_reader.h"

namespace pv::audio_file_segments {
namespace {

constexpr double RETRY_POLL_SECONDS = 0.1;
// The one format _inspect_prepared_wav lets through. _quietest_cut_frame relies on it without a
// check of its own: it takes each frame as a single two-byte sample.
constexpr int PREPARED_CHANNELS = 1;
constexpr int PREPARED_SAMPLE_WIDTH = 2;
constexpr int PREPARED_FRAME_RATE = 16000;

[[noreturn]] void fail(const std::string& message) { throw AudioFileSupportError(message); }

// Seconds to a frame index: the nearest integer, a half going to the even one.
std::int64_t to_frame(double seconds, int frame_rate) {
  return static_cast<std::int64_t>(std::nearbyint(seconds * static_cast<double>(frame_rate)));
}

// A missing or blank path turns into the current directory, which both plan builders then reject
// because it is not a regular file.
QString absolute_source_path(const std::optional<QString>& path) {
  const QString text = text_utils::trimmed(path.value_or(QString()));
  return QDir::cleanPath(QDir::current().absoluteFilePath(text));
}

QString segment_file_name(std::int64_t number, std::int64_t count) {
  return QStringLiteral("segment-%1-of-%2.wav").arg(number, 4, 10, QChar('0')).arg(count, 4, 10, QChar('0'));
}

std::int64_t file_size_or_throw(const QString& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(QFile::encodeName(path).toStdString(), ec);
  if (ec) throw Error("file_unreadable", (path + ": ").toStdString() + ec.message(), Json{{"errno", ec.value()}});
  return static_cast<std::int64_t>(size);
}

Json segment_entry(std::int64_t index, const QString& path, double start, double end, double owned_start,
                   double owned_end) {
  return Json{{"index", index},
              {"path", path},
              {"start_seconds", start},
              {"end_seconds", end},
              {"owned_start_seconds", owned_start},
              {"owned_end_seconds", owned_end}};
}

}  // namespace

bool _wait_before_retry(const std::function<bool()>& cancelled, const Clock& clock,
                        const std::function<void(double)>& sleep) {
  const double deadline = clock.monotonic_seconds() + REMOTE_SEGMENT_RETRY_DELAY_SECONDS;
  while (clock.monotonic_seconds() < deadline) {
    if (cancelled()) return false;
    sleep(RETRY_POLL_SECONDS);
  }
  // Catches a cancel that arrived during the last sleep, after the loop's own test.
  return !cancelled();
}

bool wait_before_remote_segment_retry(const std::function<bool()>& cancelled) {
  return _wait_before_retry(cancelled, Clock::system(), [](double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  });
}

QString format_clock(const Json& seconds) {
  // The fraction is cut off, not rounded: 3725.9 becomes 3725 and shows as 1:02:05, and 59.9 shows
  // as 0:59.
  const double value = std::trunc(loose_value::seconds_reading(seconds));
  const std::int64_t total =
      value >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(value);
  const std::int64_t hours = total / 3600;
  const std::int64_t minutes = (total % 3600) / 60;
  const std::int64_t secs = total % 60;
  if (hours != 0)
    return QStringLiteral("%1:%2:%3").arg(hours).arg(minutes, 2, 10, QChar('0')).arg(secs, 2, 10, QChar('0'));
  return QStringLiteral("%1:%2").arg(minutes).arg(secs, 2, 10, QChar('0'));
}

QString _segment_temp_root() { return audio_file_support::_temp_audio_root(); }

WavInspection _inspect_prepared_wav(const QString& file_path) {
  WavInspection info;
  try {
    const WavReader reader(file_path);
    info.channels = reader.channels();
    info.sample_width = reader.sample_width();
    info.frame_rate = reader.frame_rate();
    info.frame_count = reader.frame_count();
  } catch (const WavFormatError& e) {
    throw AudioFileSupportError("Invalid prepared WAV file: " + e.message(), std::current_exception());
  } catch (const WavFileError& e) {
    throw AudioFileSupportError("Invalid prepared WAV file: " + e.message(), std::current_exception());
  }
  if (info.channels != PREPARED_CHANNELS || info.sample_width != PREPARED_SAMPLE_WIDTH ||
      info.frame_rate != PREPARED_FRAME_RATE)
    fail("Prepared audio does not match the required 16 kHz mono PCM format.");
  // Refusing an empty track here lets both plan builders count on a duration above zero; 1,440,000
  // frames give 90 s.
  if (info.frame_count <= 0) fail("The prepared audio track is empty.");
  info.duration_seconds = static_cast<double>(info.frame_count) / static_cast<double>(info.frame_rate);
  return info;
}

QString _prepared_audio_signature(const QString& file_path) { return digest::sha256_file_hex(file_path); }

// Slides a 0.2 s window one frame at a time over the search range and compares sums of squared
// samples. At 16 kHz a nominal frame of 1,920,000 reads frames 1,840,000 to 2,000,000 and tries
// centres from 1,841,600 to 1,998,400. The range is shorter near either end of the recording.
std::int64_t _quietest_cut_frame(WavReader& source, int frame_rate, std::int64_t nominal_frame) {
  const auto search = static_cast<std::int64_t>(AUDIO_SEGMENT_CUT_SEARCH_SECONDS * frame_rate);
  const auto width = static_cast<std::int64_t>(AUDIO_SEGMENT_CUT_WINDOW_SECONDS * frame_rate);
  const std::int64_t start = std::max<std::int64_t>(0, nominal_frame - search);
  source.set_position(start);
  const QByteArray bytes = source.read_frames(std::min(source.frame_count(), nominal_frame + search) - start);
  const auto n = static_cast<std::int64_t>(bytes.size() / 2);
  if (n <= width) return nominal_frame;

  // Running sums of squares: window energies without re-summing any window.
  const auto* raw = reinterpret_cast<const unsigned char*>(bytes.constData());
  // prefix[k] is the sum over the first k samples, hence the extra element and the leading 0. The
  // entries must be 64-bit: one square can reach 2^30, so a few loud samples already pass 32 bits.
  std::vector<std::int64_t> prefix(static_cast<size_t>(n) + 1, 0);
  for (std::int64_t k = 0; k < n; ++k) {
    // The bytes are stored low byte first, and the cast to 16 bits brings back the sign: FF FF
    // reads as -1.
    const auto sample = static_cast<std::int16_t>(raw[2 * k] | (raw[2 * k + 1] << 8));
    prefix[static_cast<size_t>(k) + 1] = prefix[static_cast<size_t>(k)] + std::int64_t{sample} * sample;
  }
  const std::int64_t half = width / 2;
  std::int64_t best_energy = std::numeric_limits<std::int64_t>::max();
  std::int64_t best_centre = nominal_frame;
  std::int64_t best_distance = std::numeric_limits<std::int64_t>::max();
  for (std::int64_t i = 0; i + width <= n; ++i) {
    const std::int64_t energy = prefix[static_cast<size_t>(i + width)] - prefix[static_cast<size_t>(i)];
    // Only louder windows drop out here; equal ones go on to the distance test. In pure digital
    // silence every energy is 0, so the cut stays on the nominal frame when a window can be
    // centred there.
    if (energy > best_energy) continue;
    const std::int64_t centre = start + half + i;
    const std::int64_t distance = centre > nominal_frame ? centre - nominal_frame : nominal_frame - centre;
    // Strictly nearer wins; on an equal distance the earlier centre stays.
    if (energy < best_energy || distance < best_distance) {
      best_energy = energy;
      best_centre = centre;
      best_distance = distance;
    }
  }
  return best_centre;
}

// Places all cuts before writing any file, because a segment's span needs the cut on both sides. A
// 300 s recording at 120 s gives ceil(2.5) = 3 segments with nominal cuts at 120 and 240 s. The
// caller owns the folder named in the returned plan.
Json build_audio_segment_plan(const std::optional<QString>& prepared_path, double segment_seconds,
                              double overlap_seconds) {
  const QString source = absolute_source_path(prepared_path);
  if (!QFileInfo(source).isFile()) fail("The prepared audio file is unavailable.");
  const WavInspection info = _inspect_prepared_wav(source);
  const QString signature = _prepared_audio_signature(source);

  // Every comparison with NaN is false, so without the NaN tests std::max would turn a NaN length
  // into 60 s and std::min a NaN overlap into 5 s.
  double length = (segment_seconds == 0 || std::isnan(segment_seconds)) ? AUDIO_FILE_SEGMENT_SECONDS : segment_seconds;
  length = std::max(MIN_SEGMENT_SECONDS, length);
  double overlap = std::isnan(overlap_seconds) ? 0.0 : overlap_seconds;
  overlap = std::max(0.0, std::min(MAX_OVERLAP_SECONDS, overlap));
  const double duration = info.duration_seconds;
  const auto count = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(duration / length)));

  Json plan{{"schema_version", AUDIO_FILE_SEGMENT_SCHEMA_VERSION},
            {"duration_seconds", duration},
            {"source_signature", signature},
            {"segment_seconds", length},
            {"overlap_seconds", overlap},
            {"cleanup_dir", ""},
            {"segments", Json::array()}};
  if (count == 1) {
    plan["segments"].push_back(segment_entry(0, source, 0.0, duration, 0.0, duration));
    return plan;
  }

  QTemporaryDir folder(QDir(_segment_temp_root()).filePath(QString::fromLatin1(SEGMENT_DIR_PREFIX) + "XXXXXX"));
  if (!folder.isValid())
    throw Error("segment_folder_unavailable", "cannot create a segment folder: " + folder.errorString().toStdString());
  // The segment files must outlast this function, so automatic removal is turned off; from here on
  // the catch block below removes the folder on failure.
  folder.setAutoRemove(false);
  const QString dir = QDir::cleanPath(folder.path());
  audio_file_support::_claim_scratch_folder(dir);
  try {
    // One reader serves both the cut search and the copying. Each sets the position before it
    // reads, so neither depends on where the other stopped.
    WavReader reader(source);
    // Segment i owns cuts[i] to cuts[i + 1], so the owned spans meet without gap or overlap.
    // Nominal cuts lie at least 60 s apart and move by at most 5 s, which keeps them in order.
    std::vector<double> cuts(static_cast<size_t>(count) + 1, 0.0);
    cuts.back() = duration;
    for (std::int64_t k = 1; k < count; ++k) {
      const std::int64_t nominal = to_frame(static_cast<double>(k) * length, info.frame_rate);
      const std::int64_t cut = _quietest_cut_frame(reader, info.frame_rate, nominal);
      cuts[static_cast<size_t>(k)] = static_cast<double>(cut) / static_cast<double>(info.frame_rate);
    }
    for (std::int64_t i = 0; i < count; ++i) {
      const double owned_start = cuts[static_cast<size_t>(i)];
      const double owned_end = cuts[static_cast<size_t>(i) + 1];
      // Half the overlap is added on each inner side: with 1.5 s, an owned span of 120 to 240 s is
      // written as 119.25 to 240.75 s. The outer edges stay at 0 and the duration.
      const double start = i > 0 ? std::max(0.0, owned_start - overlap / 2) : owned_start;
      const double end = i < count - 1 ? std::min(duration, owned_end + overlap / 2) : owned_end;
      const std::int64_t start_frame = std::clamp<std::int64_t>(to_frame(start, info.frame_rate), 0, info.frame_count);
      const std::int64_t end_frame = std::max(start_frame, std::min(to_frame(end, info.frame_rate), info.frame_count));
      reader.set_position(start_frame);
      const QByteArray frames = reader.read_frames(end_frame - start_frame);
      const QString path = QDir(dir).filePath(segment_file_name(i + 1, count));
      WavWriter writer(path, info.channels, info.sample_width, info.frame_rate);
      writer.write_frames(frames);
      writer.close();
      plan["segments"].push_back(segment_entry(i, path, start, end, owned_start, owned_end));
    }
  } catch (...) {
    audio_file_support::_remove_folder_quietly(dir);
    throw;
  }
  // Filled in only once every file is written. A one-segment plan has already returned with ""
  // here, which is what keeps cleanup away from the prepared WAV.
  plan["cleanup_dir"] = dir;
  return plan;
}

// Tries rising segment counts, building a complete plan for each and measuring its files, and
// returns the first that fits. Each try hashes and cuts the source again, so starting close to the
// right count matters.
Json build_size_bounded_audio_segment_plan(const std::optional<QString>& prepared_path, std::int64_t max_encoded_bytes,
                                           const MeasureEncodedBytes& measure, double overlap_seconds) {
  const std::int64_t byte_limit = std::max<std::int64_t>(1, max_encoded_bytes);
  const QString source = absolute_source_path(prepared_path);
  const double duration = _inspect_prepared_wav(source).duration_seconds;

  // Only a file larger than the limit is worth encoding to find out.
  auto encoded_size = [&](const QString& path) {
    const std::int64_t on_disk = file_size_or_throw(path);
    if (on_disk <= byte_limit) return on_disk;
    return std::max<std::int64_t>(0, measure(path));
  };

  const std::int64_t source_bytes = encoded_size(source);
  if (source_bytes <= 0) fail("The prepared audio could not be measured for cloud upload.");
  if (source_bytes <= byte_limit)
    return build_audio_segment_plan(source, std::max(MIN_SEGMENT_SECONDS, duration), overlap_seconds);

  // A starting estimate that assumes the bytes spread evenly: 60 MB against a limit of 25 MB
  // starts at 3. It is at least 2 because the undivided file has just proved too large.
  const auto minimum_count = std::max<std::int64_t>(
      2, static_cast<std::int64_t>(std::ceil(static_cast<double>(source_bytes) / static_cast<double>(byte_limit))));
  const auto maximum_count =
      std::max(minimum_count, static_cast<std::int64_t>(std::ceil(duration / MIN_SEGMENT_SECONDS)));
  for (std::int64_t count = minimum_count; count <= maximum_count; ++count) {
    // One step above the exact quotient, so that rounding cannot make the builder's ceil(duration
    // / length) come out one higher than count.
    const double owned_seconds =
        std::nextafter(duration / static_cast<double>(count), std::numeric_limits<double>::infinity());
    // For example, 150 s in 3 parts is 50 s each, which the builder raises to 60 s, giving nominal
    // spans of 60, 60 and 30 s.
    const bool floored = duration / static_cast<double>(count) < MIN_SEGMENT_SECONDS;
    Json plan = build_audio_segment_plan(source, owned_seconds, overlap_seconds);
    bool fits = true;
    try {
      const Json& segments = plan["segments"];
      for (const Json& entry : segments) {
        const std::int64_t size = encoded_size(loose_value::text_form(entry.value("path", Json())));
        // A size of 0 means the measurement failed, so it must not pass as fitting.
        if (size <= 0 || size > byte_limit) {
          fits = false;
          break;
        }
      }
    } catch (...) {
      cleanup_audio_segment_plan(plan);
      throw;
    }
    if (fits) return plan;
    cleanup_audio_segment_plan(plan);
    // Below 60 s per segment the builder makes the same 60 s plan for every
    // further count: trying it again cannot fit either.
    if (floored) break;
  }
  fail("The prepared audio cannot be split within the cloud upload limit.");
}

void cleanup_audio_segment_plan(const Json& plan) {
  if (!plan.is_object()) return;
  const QString dir = text_utils::trimmed(loose_value::text_form(plan.value("cleanup_dir", Json())));
  if (!dir.isEmpty()) audio_file_support::_remove_folder_quietly(dir);
}

}  // namespace pv::audio_file_segments
