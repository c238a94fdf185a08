#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWindow>
#include <memory>

#include "main/start_input_hold.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using testing::wait_until;

// A window that notes the input it is given, in order.
class NotingWindow : public QWindow {
 public:
  std::vector<QEvent::Type> seen;

 protected:
  bool event(QEvent* e) override {
    if (StartInputHold::holds(e->type()) || e->type() == QEvent::MouseMove) seen.push_back(e->type());
    return QWindow::event(e);
  }
};

void send_mouse(QWindow& window, QEvent::Type type) {
  const QPointF at(4, 4);
  QMouseEvent event(type, at, at, window.mapToGlobal(at), Qt::LeftButton,
                    type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&window, &event);
}

void send_key(QWindow& window, QEvent::Type type) {
  QKeyEvent event(type, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
  QCoreApplication::sendEvent(&window, &event);
}

// Clicks and keys wait for the end of the start and then arrive in their
// order; moves pass at once; a window gone meanwhile gets nothing.
TEST(StartInputHoldTest, HoldsClicksAndKeysUntilReleasedAndHandsThemOnInOrder) {
  NotingWindow window;
  auto gone = std::make_unique<NotingWindow>();
  auto hold = std::make_unique<StartInputHold>();
  send_mouse(window, QEvent::MouseButtonPress);
  send_mouse(window, QEvent::MouseMove);
  send_mouse(*gone, QEvent::MouseButtonPress);
  send_mouse(window, QEvent::MouseButtonRelease);
  send_key(window, QEvent::KeyPress);
  send_key(window, QEvent::KeyRelease);
  EXPECT_EQ(window.seen, std::vector<QEvent::Type>{QEvent::MouseMove});
  EXPECT_TRUE(gone->seen.empty());
  EXPECT_EQ(hold->held(), 5u);
  gone.reset();

  hold->release();
  const std::vector<QEvent::Type> expected{QEvent::MouseMove, QEvent::MouseButtonPress, QEvent::MouseButtonRelease,
                                           QEvent::KeyPress, QEvent::KeyRelease};
  EXPECT_TRUE(wait_until([&] { return window.seen.size() >= expected.size(); }, 10000));
  EXPECT_EQ(window.seen, expected);
  // Released, it holds nothing more.
  send_mouse(window, QEvent::MouseButtonPress);
  EXPECT_EQ(window.seen.back(), QEvent::MouseButtonPress);
  EXPECT_EQ(hold->held(), 0u);
}

}  // namespace
}  // namespace pv
