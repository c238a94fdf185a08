/*
 * Writes a playable PCM recording to disk, header and samples, so that a test needs no audio
 * fixture.
 */
#pragma once
// Small WAV recordings for the meeting pipeline and controller tests.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

namespace pv {

// A 16 kHz mono 16-bit WAV of the given length (a quiet tone).
inline QString write_wav(const QString& path, double seconds) {
  // The cast drops a part frame: 0.5 s gives 8000 frames, so 16000 bytes of samples.
  const auto frames = static_cast<quint32>(seconds * 16000);
  QByteArray data(static_cast<qsizetype>(frames) * 2, '\0');
  for (quint32 i = 0; i < frames; ++i) {
    // Twenty samples up and twenty down make a 40-sample square wave, 400 Hz at this rate.
    const qint16 v = static_cast<qint16>((i % 40) < 20 ? 800 : -800);
    data[2 * i] = static_cast<char>(v & 0xff);
    data[2 * i + 1] = static_cast<char>((v >> 8) & 0xff);
  }
  const auto le32 = [](quint32 v) {
    QByteArray b(4, '\0');
    for (int k = 0; k < 4; ++k) b[k] = static_cast<char>((v >> (8 * k)) & 0xff);
    return b;
  };
  const auto le16 = [](quint16 v) {
    QByteArray b(2, '\0');
    b[0] = static_cast<char>(v & 0xff);
    b[1] = static_cast<char>(v >> 8);
    return b;
  };
  // The RIFF size leaves out its own first 8 bytes, hence 36 plus the samples; 32000 is 16000
  // frames of 2 bytes.
  QByteArray wav = "RIFF" + le32(36 + data.size()) + "WAVEfmt " + le32(16) + le16(1) + le16(1) + le32(16000) +
                   le32(32000) + le16(2) + le16(16) + "data" + le32(data.size()) + data;
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(wav);
  return path;
}

}  // namespace pv
