#pragma once
// Streaming conversion of mono float audio from one sample rate to another
// (windowed-sinc interpolation with a low-pass at the lower Nyquist rate),
// for input devices that cannot record at the capture rate themselves.
#include <vector>

namespace pv {

class PcmResampler {
 public:
  PcmResampler(double input_rate, double output_rate);

  // Appends input samples.
  void push(const float* samples, std::size_t count);
  // Output samples that can be produced from the input pushed so far.
  std::size_t available() const;
  // Input samples still needed before `count` more outputs can be produced.
  std::size_t input_needed_for(std::size_t count) const;
  // Produces up to count samples.
  std::vector<float> pull(std::size_t count);

  static constexpr int HALF_TAPS = 16;

 private:
  double _step;      // input samples per output sample
  double _cutoff;    // relative to the input Nyquist rate
  double _position;  // of the next output, in input samples from _history[0]
  std::vector<float> _history;
};

}  // namespace pv
