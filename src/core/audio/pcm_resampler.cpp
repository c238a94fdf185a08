/*
 * Resamples a stream by centring a windowed sinc on a fractional read position in the buffered
 * input. push() extends the buffer; pull() computes outputs, advances the position and drops input
 * no longer needed, so both carry over between calls.
 */
#include "core/audio/pcm_resampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace pv {

// The leading zeros put the first output on the first real sample, at index 16. For 48000 to 16000
// the step is 3 and the cutoff about 0.317.
PcmResampler::PcmResampler(double input_rate, double output_rate)
    : _step(input_rate / output_rate),
      _cutoff(std::min(1.0, output_rate / input_rate) * 0.95),
      _position(HALF_TAPS),
      _history(HALF_TAPS, 0.0f) {}

void PcmResampler::push(const float* samples, std::size_t count) {
  _history.insert(_history.end(), samples, samples + count);
}

// With step 3 and 48 samples pushed at the start, the history holds 64, last_usable is 47, and
// floor((47 - 16) / 3) + 1 gives 11 outputs.
std::size_t PcmResampler::available() const {
  // Output n needs input up to floor(position + n * step) + HALF_TAPS.
  const double last_usable = static_cast<double>(_history.size()) - 1 - HALF_TAPS;
  if (last_usable < _position) return 0;
  return static_cast<std::size_t>(std::floor((last_usable - _position) / _step)) + 1;
}

std::size_t PcmResampler::input_needed_for(std::size_t count) const {
  if (count == 0) return 0;
  const double last = _position + static_cast<double>(count - 1) * _step;
  const auto required = static_cast<std::size_t>(std::floor(last)) + HALF_TAPS + 1;
  return required > _history.size() ? required - _history.size() : 0;
}

std::vector<float> PcmResampler::pull(std::size_t count) {
  count = std::min(count, available());
  std::vector<float> out;
  out.reserve(count);
  for (std::size_t n = 0; n < count; ++n) {
    const auto center = static_cast<long>(std::floor(_position));
    double sum = 0.0;
    double weight = 0.0;
    for (long k = center - HALF_TAPS + 1; k <= center + HALF_TAPS; ++k) {
      const double distance = _position - static_cast<double>(k);
      const double x = distance * _cutoff;
      const double sinc = std::abs(x) < 1e-9 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
      // Blackman window over the tap span.
      const double w = 0.42 + 0.5 * std::cos(std::numbers::pi * distance / HALF_TAPS) +
                       0.08 * std::cos(2 * std::numbers::pi * distance / HALF_TAPS);
      // Rounding can take the window slightly below zero at its ends, hence the clamp.
      const double tap = sinc * std::max(0.0, w);
      sum += tap * _history[static_cast<std::size_t>(k)];
      weight += tap;
    }
    // Dividing by the tap sum keeps a constant input at its level wherever the position falls
    // between samples.
    out.push_back(static_cast<float>(weight != 0.0 ? sum / weight : 0.0));
    _position += _step;
  }
  // Keep only what later outputs can still reach.
  const long keep_from = static_cast<long>(std::floor(_position)) - HALF_TAPS;
  if (keep_from > 0) {
    _history.erase(_history.begin(), _history.begin() + keep_from);
    // Shifts the position by the erased count, so it still points at the same sample.
    _position -= static_cast<double>(keep_from);
  }
  return out;
}

}  // namespace pv
