#include <QEvent>
#include <QHBoxLayout>
#include <QTextDocument>

#include "ui/foundations/setup_card_metrics.h"
#include "ui/foundations/theme.h"
#include "ui/kit/setup_components.h"

namespace pv {

namespace setup_components {

QLabel* create_page_icon_label(const QString& icon_name, int size, const QString& object_name,
                               const std::optional<QString>& color_token) {
  auto* label = new QLabel();
  label->setObjectName(object_name);
  label->setFixedSize(size, size);
  label->setAlignment(Qt::AlignCenter);
  const QString path = theme::assets_dir() + QStringLiteral("/navigation/") + icon_name;
  const QIcon icon = color_token ? theme::themed_icon(path, *color_token) : theme::ink_icon(path);
  label->setPixmap(icon.pixmap(size, size));
  return label;
}

}  // namespace setup_components

using namespace setup_components;

QSize NavigationButton::sizeHint() const {
  QSize hint = QPushButton::sizeHint();
  hint.setHeight(52);
  return hint;
}

ElidedTextLabel::ElidedTextLabel(const QString& text, QWidget* parent) : QLabel(parent) {
  setMinimumWidth(0);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  setTextInteractionFlags(Qt::NoTextInteraction);
  set_full_text(text);
}

void ElidedTextLabel::set_full_text(const QString& text) {
  _full_text = text;
  _sync_text();
}

void ElidedTextLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  _sync_text();
}

void ElidedTextLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  // A stylesheet's font arrives after the text was first cut.
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) _sync_text();
}

void ElidedTextLabel::_sync_text() {
  // A wrapping label has the lines to show its text whole.
  if (wordWrap()) {
    if (text() != _full_text) setText(_full_text);
    return;
  }
  const int width = std::max(1, contentsRect().width());
  const QString elided = fontMetrics().elidedText(_full_text, Qt::ElideRight, width);
  // Setting an equal text would still relayout on every resize.
  if (text() != elided) setText(elided);
  // Tool tips guess rich text on their own: a plain label's text that looks
  // like markup is escaped there, any other stays the full text itself.
  const bool escape = textFormat() == Qt::PlainText && Qt::mightBeRichText(_full_text);
  const QString tip = escape ? Qt::convertFromPlainText(_full_text) : _full_text;
  setToolTip(elided != _full_text ? tip : QString());
}

PageHeader::PageHeader(const QString& title_text, const QString& icon_name, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("PageHeader"));
  setFixedHeight(setup_card_metrics::PAGE_TITLE_HEIGHT);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(PAGE_HEADER_GAP);
  icon_label = create_page_icon_label(icon_name, PAGE_HEADER_ICON_SIZE, QStringLiteral("PageHeaderIcon"));
  layout->addWidget(icon_label, 0, Qt::AlignVCenter);
  title_label = new QLabel(title_text);
  title_label->setObjectName(QStringLiteral("PageTitle"));
  title_label->setFixedHeight(setup_card_metrics::PAGE_TITLE_HEIGHT);
  layout->addWidget(title_label, 0, Qt::AlignVCenter);
  layout->addStretch(1);
}

void PageHeader::add_title_action(QWidget* widget) {
  auto* row = static_cast<QHBoxLayout*>(layout());
  row->insertWidget(row->count() - 1, widget, 0, Qt::AlignVCenter);
}

}  // namespace pv
