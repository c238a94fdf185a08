// The dictation overlay: one listening frame (tick and paint), one frame of
// the bubble-to-panel morph at scales 1 and 2, building the overlay with
// both of its menus, and a card from its call to its first frame: with the
// last card's panel kept, with the panel let go and made again while the
// user spoke, and let go with no time to make it ahead (a press shorter than
// the wait before it is made).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QVariantAnimation>
#include <chrono>
#include <cstdlib>

#include "ui/overlay/overlay_window.h"

namespace pv {

// The few inner steps a frame consists of.
class OverlayTestAccess {
 public:
  static void animate(OverlayWindow& o) { o._animate(); }
  static void morph_step(OverlayWindow& o, const QRectF& rect) { o._set_transition_rect(rect); }
  static void start_morph(OverlayWindow& o) { o._animate_geometry(true); }
  static void stop_morph(OverlayWindow& o) { o.expand_anim->stop(); }
  static void release_panel(OverlayWindow& o) { o._release_panel(); }
};

}  // namespace pv

namespace {

void ensure_app() {
  static int argc = 1;
  static char name[] = "overlay_bench";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return new QApplication(argc, argv);
  }();
  (void)app;
}

QImage canvas(const QWidget& widget, double scale) {
  QImage image(widget.size() * scale, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(scale);
  return image;
}

void BM_ListeningFrame(benchmark::State& state) {
  ensure_app();
  const double scale = state.range(0) / 10.0;
  pv::OverlayWindow overlay;
  overlay.show_idle();
  overlay.set_active(true);
  QImage image = canvas(overlay, scale);
  for (auto _ : state) {
    overlay.update_volume(0.002);
    pv::OverlayTestAccess::animate(overlay);
    image.fill(Qt::transparent);
    overlay.render(&image);
    benchmark::DoNotOptimize(image.constBits());
  }
}
BENCHMARK(BM_ListeningFrame)->Arg(10)->Arg(20)->Unit(benchmark::kMicrosecond);

void BM_MorphFrame(benchmark::State& state) {
  ensure_app();
  const double scale = state.range(0) / 10.0;
  pv::OverlayWindow overlay;
  overlay.show_idle();
  overlay.show_result(QStringLiteral("A dictated sentence that fills the panel with a few words of text."));
  pv::OverlayTestAccess::stop_morph(overlay);
  QImage image = canvas(overlay, scale);
  const QSizeF canvas_size = overlay.size();
  int frame = 0;
  for (auto _ : state) {
    const double t = (frame++ % 16) / 15.0;
    const QSizeF size(42 + (canvas_size.width() - 42) * t, 42 + (canvas_size.height() - 42) * t);
    pv::OverlayTestAccess::morph_step(overlay, QRectF(QPointF(canvas_size.width() - size.width(), 0), size));
    image.fill(Qt::transparent);
    overlay.render(&image);
    benchmark::DoNotOptimize(image.constBits());
  }
}
BENCHMARK(BM_MorphFrame)->Arg(10)->Arg(20)->Unit(benchmark::kMicrosecond);

void BM_Construct(benchmark::State& state) {
  ensure_app();
  { pv::OverlayWindow warm; }  // the text tables are read once per process
  for (auto _ : state) {
    pv::OverlayWindow overlay;
    benchmark::DoNotOptimize(&overlay);
  }
}
BENCHMARK(BM_Construct)->Unit(benchmark::kMillisecond);

enum class Panel { KEPT, MADE_AGAIN_AT_PRESS, LET_GO };

void BM_CardAfterRelease(benchmark::State& state) {
  ensure_app();
  const auto panel = static_cast<Panel>(state.range(0));
  pv::OverlayWindow overlay;
  overlay.show_idle();
  QImage image = canvas(overlay, 1.0);
  const QString text = QStringLiteral("A dictated sentence that fills the panel with a few words of text.");
  const QString note = QStringLiteral("No text field had the focus: copy it from here.");
  for (auto _ : state) {
    // The last dictation's card, closed, and this dictation's press.
    overlay.show_untyped_text(text, note);
    overlay.render(&image);
    overlay.dismiss_immediately();
    if (panel != Panel::KEPT) pv::OverlayTestAccess::release_panel(overlay);
    overlay.set_active(true);
    if (panel == Panel::MADE_AGAIN_AT_PRESS) overlay.prepare_panel();
    overlay.set_active(false);
    const auto start = std::chrono::steady_clock::now();
    overlay.show_untyped_text(text, note);
    overlay.render(&image);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    overlay.dismiss_immediately();
  }
}
BENCHMARK(BM_CardAfterRelease)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
