/*
 * Turns the samples of a WavPcmReader into a complete single-stream Ogg Opus file in memory. Input
 * is read in chunks, passed through Resampler when its rate is not OUTPUT_SAMPLE_RATE, cut into 20
 * ms frames, encoded, and packed into pages by OggWriter. The two header pages must precede the
 * audio, and the resampler must be flushed before the final padding. Positions in the stream are
 * counted at 48 kHz although the encoder works at 16 kHz, so counts are converted by a factor of
 * three. Failures leave as pv::Error, and the partial output is then discarded.
 */
#include "core/cloud/ogg_opus_encoder.h"

#include <array>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "core/cloud/opus_library.h"
#include "core/cloud/wav_pcm_reader.h"
#include "core/common/error.h"

namespace pv::ogg_opus_encoder {
namespace {

// Input frames per read, and so the amount of work between two checks of the deadline and the
// cancel callback: one second at 16 kHz, a third of a second at 48 kHz.
constexpr size_t CHUNK_FRAMES = 16000;
constexpr size_t FRAME_SAMPLES = OUTPUT_SAMPLE_RATE / 50;  // 20 ms
constexpr qint64 GRANULE_RATE = 48000;                     // Ogg Opus granules count 48 kHz samples

// The returncode attribute carries the library's error number to the caller, which copies it into
// its diagnostics.
[[noreturn]] void fail(int code, const std::string& what) {
  throw Error("opus_encoding_failed", what, Json{{"returncode", code}});
}

// Windowed-sinc resampler to OUTPUT_SAMPLE_RATE, fed in chunks.
class Resampler {
 public:
  // The step is the number of input samples per output sample. When reducing the rate, the cutoff
  // drops and the kernel widens with it, to keep out frequencies the output cannot hold. 48 kHz
  // gives step 3, half width 48 and cutoff 0.1533 of the input rate, or 7360 Hz.
  explicit Resampler(int in_rate)
      : _step(static_cast<double>(in_rate) / OUTPUT_SAMPLE_RATE),
        _cutoff(0.5 * std::min(1.0, 1.0 / _step) * 0.92),
        _half_width(static_cast<int>(std::ceil(16.0 * std::max(1.0, _step)))) {
    // The two extra entries let tap() read the neighbour above the last kernel position when it
    // interpolates.
    _table.resize(static_cast<size_t>(_half_width) * TABLE_STEPS + 2);
    for (size_t i = 0; i < _table.size(); ++i)
      _table[i] = static_cast<float>(kernel(static_cast<double>(i) / TABLE_STEPS));
  }

  void push(const float* data, size_t n, std::vector<float>& out) {
    _buf.insert(_buf.end(), data, data + n);
    produce(out, false);
  }
  void flush(std::vector<float>& out) {
    // The true end is recorded before the zeros go in, so the padding feeds the last kernels
    // without producing output of its own. Call this once, after the last push().
    _total_end = _base + static_cast<double>(_buf.size());
    _buf.insert(_buf.end(), static_cast<size_t>(_half_width) + 1, 0.0f);
    produce(out, true);
  }

 private:
  static constexpr int TABLE_STEPS = 512;  // kernel samples per input sample

  // 2*fc*sinc(2*fc*x) under a Blackman window, for 0 <= x <= half width.
  double kernel(double x) const {
    const double w = x / _half_width;
    if (w >= 1.0) return 0.0;
    const double window = 0.42 + 0.5 * std::cos(std::numbers::pi * w) + 0.08 * std::cos(2 * std::numbers::pi * w);
    const double arg = 2.0 * _cutoff * x;
    // The sinc has the limit 1 at its centre, where the formula would divide zero by zero.
    const double sinc = arg == 0.0 ? 1.0 : std::sin(std::numbers::pi * arg) / (std::numbers::pi * arg);
    return 2.0 * _cutoff * sinc * window;
  }

  float tap(double x) const {
    const double at = std::abs(x) * TABLE_STEPS;
    const auto i = static_cast<size_t>(at);
    // Beyond the table the kernel is zero. The test also protects the read of entry i + 1 below.
    if (i + 1 >= _table.size()) return 0.0f;
    const float frac = static_cast<float>(at - static_cast<double>(i));
    return _table[i] + (_table[i + 1] - _table[i]) * frac;
  }

  void produce(std::vector<float>& out, bool final) {
    const double end = _base + static_cast<double>(_buf.size());
    while (true) {
      // Before the end, an output waits until every input sample under its kernel has arrived. In
      // the final pass the limit is the real input length, so 48,000 samples at step 3 give 16,000
      // outputs.
      if (final ? _pos >= _total_end : _pos + _half_width + 1 >= end) break;
      const long centre = static_cast<long>(std::floor(_pos));
      double acc = 0.0;
      for (long k = centre - _half_width + 1; k <= centre + _half_width; ++k) {
        const long i = k - static_cast<long>(_base);
        // Positions before the first input sample count as silence.
        if (i < 0 || i >= static_cast<long>(_buf.size())) continue;
        acc += _buf[static_cast<size_t>(i)] * tap(_pos - static_cast<double>(k));
      }
      out.push_back(static_cast<float>(acc));
      // Computed afresh from the count, because adding the step repeatedly would let rounding
      // errors build up over a long recording.
      _pos = static_cast<double>(++_produced) * _step;
    }
    // Keep what the next outputs still reach back to.
    const long keep_from = static_cast<long>(std::floor(_pos)) - _half_width - static_cast<long>(_base);
    // The buffer start and _base move together, so absolute positions stay valid. The half width
    // is at least 16 steps, so this never reaches past the end of the buffer.
    if (keep_from > 0 && !final) {
      _buf.erase(_buf.begin(), _buf.begin() + keep_from);
      _base += static_cast<double>(keep_from);
    }
  }

  const double _step;
  const double _cutoff;
  const int _half_width;
  std::vector<float> _table;
  std::vector<float> _buf;
  double _base = 0.0;  // input index of _buf[0]
  double _pos = 0.0;   // input position of the next output sample
  long long _produced = 0;
  double _total_end = 0.0;
};

// Ogg pages (RFC 3533) for one logical Opus stream (RFC 7845).
class OggWriter {
 public:
  explicit OggWriter(QByteArray& out) : _out(out) {
    // Any serial number will do for a single-stream file; vary it anyway.
    _serial = static_cast<quint32>(std::chrono::steady_clock::now().time_since_epoch().count());
  }

  // A header packet on a page of its own.
  void header_page(const QByteArray& packet, bool first) {
    add_packet(packet);
    // Flag 0x02 marks the beginning of the stream and belongs on the first page only. Header pages
    // carry granule 0.
    flush(0, first ? 0x02 : 0x00);
  }

  // An audio packet whose end lies at granule (48 kHz samples).
  void audio_packet(const QByteArray& packet, qint64 granule) {
    // The page is closed before the packet is added, with the granule of the last packet already
    // on it. A page holds at most 255 segment lengths: with 250 in use, a 1,500-byte packet needs
    // 6 more and starts a new page.
    if (_segments.size() + static_cast<size_t>(packet.size()) / 255 + 1 > 255 || _body.size() > 4000)
      flush(_granule, 0x00);
    add_packet(packet);
    _granule = granule;
  }

  // Flag 0x04 marks the end of the stream. The most recent packet is still buffered at this point,
  // so it shares the page with the final granule.
  void finish(qint64 final_granule) { flush(final_granule, 0x04); }

 private:
  void add_packet(const QByteArray& packet) {
    // A length below 255 ends a packet, so an exact multiple needs a closing zero: 510 bytes
    // become 255, 255, 0, and 120 bytes become just 120.
    qsizetype left = packet.size();
    while (left >= 255) {
      _segments.push_back(255);
      left -= 255;
    }
    _segments.push_back(static_cast<unsigned char>(left));
    _body.append(packet);
  }

  void flush(qint64 granule, unsigned char flags) {
    // An empty page is written only to end the stream.
    if (_segments.empty() && flags != 0x04) return;
    QByteArray page;
    page.reserve(27 + static_cast<qsizetype>(_segments.size()) + _body.size());
    page.append("OggS", 4);
    page.append('\0');
    page.append(static_cast<char>(flags));
    for (int i = 0; i < 8; ++i) page.append(static_cast<char>((static_cast<quint64>(granule) >> (8 * i)) & 0xFF));
    // Serial number, page sequence and a zero placeholder for the checksum, each little-endian.
    for (quint32 v : {_serial, _sequence++, 0u})
      for (int i = 0; i < 4; ++i) page.append(static_cast<char>((v >> (8 * i)) & 0xFF));
    page.append(static_cast<char>(_segments.size()));
    for (unsigned char s : _segments) page.append(static_cast<char>(s));
    page.append(_body);
    // The checksum covers the whole page with its own field, bytes 22 to 25, still zero, so it is
    // filled in last.
    const quint32 crc = crc32(page);
    for (int i = 0; i < 4; ++i) page[22 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
    _out.append(page);
    _segments.clear();
    _body.clear();
  }

  // CRC-32 with polynomial 0x04C11DB7, no reflection, zero start.
  static quint32 crc32(const QByteArray& data) {
    static const auto table = [] {
      std::array<quint32, 256> t{};
      for (quint32 i = 0; i < 256; ++i) {
        quint32 r = i << 24;
        for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
        t[i] = r;
      }
      return t;
    }();
    quint32 crc = 0;
    for (char c : data) crc = (crc << 8) ^ table[((crc >> 24) ^ static_cast<unsigned char>(c)) & 0xFF];
    return crc;
  }

  QByteArray& _out;
  quint32 _serial;
  quint32 _sequence = 0;
  qint64 _granule = 0;
  std::vector<unsigned char> _segments;
  QByteArray _body;
};

struct EncoderDeleter {
  void operator()(OpusEncoder* e) const { opus_library::api().opus_encoder_destroy(e); }
};

// The library's table; a library that cannot be opened fails the encoding.
const opus_library::Api& opus() {
  // Translating the load error here gives encode() a single kind of library failure, with a
  // returncode like the others.
  try {
    return opus_library::api();
  } catch (const LibraryLoadError& e) {
    fail(OPUS_INTERNAL_ERROR, std::string("Cannot load the Opus library: ") + e.what());
  }
}

void put_le(QByteArray& out, quint64 v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.append(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

QByteArray encode(WavPcmReader& reader, std::chrono::steady_clock::time_point deadline,
                  const std::function<bool()>& cancelled) {
  const opus_library::Api& lib = opus();
  int error = OPUS_OK;
  std::unique_ptr<OpusEncoder, EncoderDeleter> enc(
      lib.opus_encoder_create(OUTPUT_SAMPLE_RATE, 1, OPUS_APPLICATION_VOIP, &error));
  if (!enc || error != OPUS_OK) fail(error, std::string("Cannot create the Opus encoder: ") + lib.opus_strerror(error));
  // All three calls run before the first result is checked, and the first failure in this order is
  // the one reported.
  for (int rc :
       {lib.opus_encoder_ctl(enc.get(), OPUS_SET_BITRATE(BITRATE)), lib.opus_encoder_ctl(enc.get(), OPUS_SET_VBR(1)),
        lib.opus_encoder_ctl(enc.get(), OPUS_SET_COMPLEXITY(COMPLEXITY))}) {
    if (rc != OPUS_OK) fail(rc, std::string("Cannot configure the Opus encoder: ") + lib.opus_strerror(rc));
  }
  opus_int32 lookahead = 0;
  lib.opus_encoder_ctl(enc.get(), OPUS_GET_LOOKAHEAD(&lookahead));
  // The encoder's delay, converted to 48 kHz samples: a lookahead of 104 would give 312. Decoders
  // drop this many samples at the start.
  const qint64 pre_skip = static_cast<qint64>(lookahead) * GRANULE_RATE / OUTPUT_SAMPLE_RATE;

  QByteArray ogg;
  OggWriter writer(ogg);
  QByteArray head("OpusHead", 8);
  head.append(char(1));  // version
  head.append(char(1));  // channels
  put_le(head, static_cast<quint64>(pre_skip), 2);
  put_le(head, OUTPUT_SAMPLE_RATE, 4);
  put_le(head, 0, 2);    // output gain
  head.append(char(0));  // mapping family
  writer.header_page(head, true);
  QByteArray tags("OpusTags", 8);
  const QByteArray vendor = lib.opus_get_version_string();
  put_le(tags, static_cast<quint64>(vendor.size()), 4);
  tags.append(vendor);
  put_le(tags, 0, 4);  // no comments: input metadata is dropped
  writer.header_page(tags, false);

  std::unique_ptr<Resampler> resampler;
  if (reader.sample_rate() != OUTPUT_SAMPLE_RATE) resampler = std::make_unique<Resampler>(reader.sample_rate());

  std::vector<float> pending;  // 16 kHz samples not yet encoded
  std::vector<unsigned char> packet(4000);
  qint64 encoded_granule = 0;  // 48 kHz samples in the packets so far
  auto encode_frames = [&] {
    size_t at = 0;
    // Encodes whole frames only. Up to 319 samples stay in pending and are joined by the next
    // chunk.
    while (pending.size() - at >= FRAME_SAMPLES) {
      const opus_int32 n = lib.opus_encode_float(enc.get(), pending.data() + at, FRAME_SAMPLES, packet.data(),
                                                 static_cast<opus_int32>(packet.size()));
      if (n < 0) fail(n, std::string("Opus encoding failed: ") + lib.opus_strerror(n));
      at += FRAME_SAMPLES;
      // Each 320-sample frame advances the position by 960.
      encoded_granule += FRAME_SAMPLES * GRANULE_RATE / OUTPUT_SAMPLE_RATE;
      writer.audio_packet(QByteArray(reinterpret_cast<const char*>(packet.data()), n), encoded_granule);
    }
    // Erased once after the loop, so the remaining samples are not moved for every frame.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
  };

  std::vector<float> input;
  while (true) {
    // Checked once per chunk, so a chunk already started is finished first.
    if (std::chrono::steady_clock::now() > deadline) throw Error("opus_encoding_timeout", "Opus encoding timed out");
    if (cancelled && cancelled()) throw Error("opus_encoding_cancelled", "Opus encoding cancelled");
    input.clear();
    if (reader.read(input, CHUNK_FRAMES) == 0) break;
    if (resampler) {
      resampler->push(input.data(), input.size(), pending);
    } else {
      pending.insert(pending.end(), input.begin(), input.end());
    }
    encode_frames();
  }
  // The last outputs were held back for input that will not come, and are produced now.
  if (resampler) resampler->flush(pending);
  // Every 16 kHz sample produced so far, encoded or pending.
  const qint64 input_samples =
      encoded_granule * OUTPUT_SAMPLE_RATE / GRANULE_RATE + static_cast<qint64>(pending.size());
  // Pad with silence until the decoder, after dropping the pre-skip, has
  // every input sample.
  const qint64 end_granule = pre_skip + input_samples * GRANULE_RATE / OUTPUT_SAMPLE_RATE;
  // Each pass encodes exactly one frame. With a pre-skip of 312, one second of input ends at
  // 48,312; its 50 frames reach 48,000, so one more frame takes the position to 48,960.
  while (encoded_granule < end_granule) {
    pending.resize(FRAME_SAMPLES, 0.0f);
    encode_frames();
  }
  // The final granule may lie before the end of the last frame, which tells the decoder to cut the
  // padding: 648 samples in the example above.
  writer.finish(end_granule);
  return ogg;
}

}  // namespace pv::ogg_opus_encoder
