#pragma once
// The wizard's page stack with its sliding snapshot, the page base with its
// staggered entrance, and the welcome, choice, language and trigger-mode
// pages. Pages write their answers into the window's `answers`. GUI thread.
#include <QColor>
#include <QElapsedTimer>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QVariantAnimation;

namespace pv {

class QtOnboardingWindow;

inline constexpr int CONTENT_WIDTH = 500;
inline constexpr int SECTION_GAP = 20;

// A picture of the page being left, fading and drifting sideways over the new
// one. Mouse events pass through it.
class Snapshot : public QWidget {
  Q_OBJECT

 public:
  explicit Snapshot(QWidget* parent);
  void play(const QPixmap& pixmap, int direction);
  void _set_t(double value);

  std::optional<QPixmap> pixmap;
  int direction = 1;
  double t = 0.0;
  QVariantAnimation* animation;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class Page;

class PageStack : public QWidget {
  Q_OBJECT

 public:
  PageStack();
  void add(Page* page);
  void show_page(Page* page, int direction);

  std::vector<Page*> pages;
  Page* current = nullptr;
  Snapshot* snapshot;

 protected:
  void resizeEvent(QResizeEvent* event) override;
};

class Page : public QWidget {
  Q_OBJECT

 public:
  explicit Page(QtOnboardingWindow* window);

  void add_content(QWidget* widget, bool expand);
  QLabel* add_title(const QString& title);
  QPushButton* add_continue(const QString& text, std::function<void()> action = nullptr);
  virtual void enter(int direction);
  virtual void refresh() {}
  virtual void leave() {}

  QtOnboardingWindow* assistant;
  std::function<QString(const QString&)> t;
  QWidget* column;
  QVBoxLayout* root;
  QHBoxLayout* outer;
  std::vector<QWidget*> staged;
};

// The logo assembling itself: glow, dot pop, then three rings.
class AnimatedLogo : public QWidget {
  Q_OBJECT

 public:
  static constexpr double DOT[2] = {0.22, 0.496};
  static constexpr double BANDS[4][2] = {{0.0, 0.14}, {0.14, 0.355}, {0.355, 0.525}, {0.525, 1.0}};
  static constexpr double GHOST = 0.13;

  explicit AnimatedLogo(int size);
  void play();
  void _set_progress(double value);
  QPixmap _logo_pixmap();
  QPixmap _glow_pixmap();

  int logo_size;
  QPixmap source;  // drawn instead of the logo file when set
  // Kept only while the intro plays.
  std::optional<QPixmap> cache;
  std::optional<QPixmap> glow_cache;
  QColor glow_color;
  double progress = 1.0;
  QVariantAnimation* intro;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class WelcomePage : public Page {
  Q_OBJECT

 public:
  static constexpr int LOGO_SIZE = 92;
  explicit WelcomePage(QtOnboardingWindow* window);
  void enter(int direction) override;

  AnimatedLogo* logo;
  QLabel* name;
  QLabel* description;
  QPushButton* start;
};

// Something a full choice card shows above its title and wakes on hover.
class CardIllustration : public QWidget {
  Q_OBJECT

 public:
  using QWidget::QWidget;
  virtual void set_active(bool active) = 0;
};

// A painted, selectable option card: full (illustration, title and
// description) or compact (flag and title in a 38 px row).
class ChoiceCard : public QWidget {
  Q_OBJECT

 public:
  explicit ChoiceCard(const QString& title, const QString& description = {}, CardIllustration* illustration = nullptr,
                      const QIcon& icon = {}, bool compact = false);
  void set_selected(bool selected, bool animate = true);
  void _set_hover(double value);
  void _set_selected(double value);

  bool compact;
  CardIllustration* illustration;
  double hover = 0.0;
  double selected = 0.0;
  bool is_selected = false;
  bool pressed = false;
  QVariantAnimation* hover_animation;
  QVariantAnimation* selected_animation;

 signals:
  void clicked();

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
};

using ChoiceOptions = std::vector<std::pair<QString, ChoiceCard*>>;

class ChoicePage : public Page {
  Q_OBJECT

 public:
  ChoicePage(QtOnboardingWindow* window, const QString& answer_key, const QString& title, ChoiceOptions options,
             int columns, bool last = false);
  void refresh() override;
  void enter(int direction) override;
  void _choose(const QString& value);

  QString answer_key;
  ChoiceOptions options;
  QPushButton* continue_button;
};

class LanguagePage : public ChoicePage {
  Q_OBJECT

 public:
  explicit LanguagePage(QtOnboardingWindow* window);
};

// Plays hold or toggle with the user's dictation hotkey as key chips and a
// row of waveform bars, while the pointer rests on its card.
class TriggerDemo : public CardIllustration {
  Q_OBJECT

 public:
  static constexpr int PERIOD_MS = 3200;
  static constexpr int BARS = 7;

  explicit TriggerDemo(const QString& mode);
  void set_active(bool active) override;
  // (pressed, recording) at `now` ms into the demo.
  std::pair<bool, bool> _state(qint64 now) const;
  void _tick();

  QString mode;
  QStringList tokens;
  bool active = false;
  double level = 0.0;
  double press = 0.0;
  QElapsedTimer clock;
  QTimer* timer;

 protected:
  void hideEvent(QHideEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
};

class ActivationPage : public ChoicePage {
  Q_OBJECT

 public:
  explicit ActivationPage(QtOnboardingWindow* window);
  void refresh() override;

  // "hold" then "toggle".
  std::vector<std::pair<QString, TriggerDemo*>> demos;

 private:
  ActivationPage(QtOnboardingWindow* window, std::vector<std::pair<QString, TriggerDemo*>> made);
};

}  // namespace pv
