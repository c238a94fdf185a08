/*
 * A two-line button that shows a title over a model name and reports a pick by emitting selected
 * with its key. A left press or Space, Return or Enter sends the signal, but neither changes the
 * highlight: that is set through set_selected, so whoever handles the signal decides which button
 * looks chosen. Other mouse buttons and keys go to QFrame.
 */
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyle>
#include <QVBoxLayout>

#include "ui/kit/setup_components.h"

namespace pv {
namespace {

// A model keeps the one name it has everywhere else: no capitals of its own.
QString model_line(const QString& value) { return value.isEmpty() ? QStringLiteral("\u2014") : value; }

}  // namespace

ModelCatalogButton::ModelCatalogButton(const QString& key, const QString& title, const QString& model_name,
                                       QWidget* parent)
    : QFrame(parent), key(key) {
  setObjectName(QStringLiteral("ModelCatalogButton"));
  setProperty("selected", false);
  setAttribute(Qt::WA_StyledBackground);
  setFixedHeight(58);
  // Ignored lets the layout set the width without regard to the labels' size hints, so a long
  // model name cannot widen the button.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  setMinimumWidth(0);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 8, 12, 8);
  layout->setSpacing(2);
  title_label = new QLabel(title.toUpper(), this);
  title_label->setObjectName(QStringLiteral("ModelCatalogButtonTitle"));
  title_label->setAlignment(Qt::AlignCenter);
  model_label = new QLabel(model_line(model_name), this);
  model_label->setObjectName(QStringLiteral("ModelCatalogButtonModel"));
  model_label->setAlignment(Qt::AlignCenter);
  layout->addWidget(title_label);
  layout->addWidget(model_label);
}

// Stylesheet selectors on a dynamic property are not evaluated again when it changes, so the style
// is taken off and reapplied.
void ModelCatalogButton::set_selected(bool selected) {
  setProperty("selected", selected);
  style()->unpolish(this);
  style()->polish(this);
  update();
}

void ModelCatalogButton::set_model_name(const QString& value) { model_label->setText(model_line(value)); }

void ModelCatalogButton::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    emit selected(key);
    event->accept();
    return;
  }
  QFrame::mousePressEvent(event);
}

void ModelCatalogButton::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
      emit selected(key);
      event->accept();
      return;
    default:
      QFrame::keyPressEvent(event);
  }
}

}  // namespace pv
