// Gallery entry of the list controls: every media button kind and state,
// the icon buttons idle and busy, selection buttons, rating dots and a
// model list of catalogue rows in every row state.
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "core/catalog/model_catalog.h"
#include "gallery.h"
#include "ui/foundations/size_text.h"
#include "ui/foundations/theme.h"
#include "ui/lists/media_action_button.h"
#include "ui/lists/model_buttons.h"
#include "ui/lists/model_rating_indicator.h"
#include "ui/lists/transcription_model_list.h"

namespace pv::screenshots {
namespace {

// The width is fixed, so how titles and captions fit into a row does not vary with the rest of the
// sheet.
constexpr int LIST_WIDTH = 600;

// A label the page style picks out by a true property.
QLabel* marked_label(const QString& text, const char* property) {
  auto* label = new QLabel(text);
  // The property name is the link to the style sheet in build_sheet, which has rules for caption
  // and heading. Any other name leaves the label with the plain label look.
  label->setProperty(property, true);
  return label;
}
QLabel* caption(const QString& text) { return marked_label(text, "caption"); }
QLabel* heading(const QString& text) { return marked_label(text, "heading"); }

// The control above its caption.
QWidget* captioned(QWidget* control, const QString& text) {
  auto* cell = new QWidget;
  auto* layout = new QVBoxLayout(cell);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  // The alignment keeps the control at its own size. Without it the layout would stretch the
  // control to the width of a longer caption. Adding it here also makes the cell its parent.
  layout->addWidget(control, 0, Qt::AlignHCenter);
  layout->addWidget(caption(text), 0, Qt::AlignHCenter);
  return cell;
}

QGridLayout* grid_on(QWidget* host, int horizontal, int vertical) {
  auto* grid = new QGridLayout(host);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(horizontal);
  grid->setVerticalSpacing(vertical);
  return grid;
}

// Kinds as columns, states as rows; hover and press are set after show.
QWidget* media_buttons() {
  auto* grid_host = new QWidget;
  // Row 0 holds the kind names and column 0 the state names, so the buttons start at row 1, column
  // 1. Eleven kinds in four states make 44 buttons.
  QGridLayout* grid = grid_on(grid_host, 10, 6);
  struct Kind {
    const char* kind;
    int progress;
  };
  // Progress is a whole percentage here, from 0 to 100. The icon buttons and the model rows below
  // use fractions from 0 to 1 instead.
  const Kind kinds[] = {{"play", 0},     {"pause", 0},     {"copy", 0},      {"edit", 0},
                        {"add", 0},      {"delete", 0},    {"download", 0},  {"download_disabled", 0},
                        {"progress", 0}, {"progress", 50}, {"progress", 100}};
  const char* states[] = {"normal", "hover", "pressed", "disabled"};
  for (int row = 0; row < 4; ++row) grid->addWidget(caption(QLatin1String(states[row])), row + 1, 0);
  int column = 1;
  for (const Kind& kind : kinds) {
    QString name = QLatin1String(kind.kind);
    if (name == QLatin1String("progress")) name += QStringLiteral(" %1").arg(kind.progress);
    // The line break keeps this column narrow, as the full kind name would widen it. Only the
    // shown name changes, and the button still gets the kind from the table.
    if (name == QLatin1String("download_disabled")) name = QStringLiteral("download\noff");
    grid->addWidget(caption(name), 0, column, Qt::AlignHCenter | Qt::AlignBottom);
    for (int row = 0; row < 4; ++row) {
      auto* button = new MediaActionButton(nullptr, QLatin1String(kind.kind), name);
      button->set_state(QLatin1String(kind.kind), kind.progress);
      // The state is only noted here and applied by set_states later. "normal" has no branch
      // there, so those buttons stay as they were built.
      button->setProperty("galleryState", QLatin1String(states[row]));
      grid->addWidget(button, row + 1, column, Qt::AlignHCenter);
    }
    ++column;
  }
  return grid_host;
}

QWidget* icon_buttons(const GalleryContext& context) {
  auto* grid_host = new QWidget;
  QGridLayout* grid = grid_on(grid_host, 12, 4);
  struct Look {
    const char* title;
    bool enabled, busy;
    double progress;
  };
  // The busy looks are also disabled, so a busy button is shown as one that can't be clicked.
  // Progress is a fraction: 0.5 belongs to the caption with 50 %.
  const Look looks[] = {{"idle", true, false, 0},
                        {"disabled", false, false, 0},
                        {"busy 0 %", false, true, 0},
                        {"busy 50 %", false, true, 0.5},
                        {"busy 100 %", false, true, 1.0}};
  struct Kind {
    const char* kind;
    const char* name_key;
  };
  // Download and install are separate kinds but share one text key, so their names read the same
  // and only the kind tells them apart.
  const Kind kinds[] = {
      {"download", "model_action_download"}, {"install", "model_action_download"}, {"delete", "model_action_delete"}};
  int column = 1;
  for (const Look& look : looks) grid->addWidget(caption(QLatin1String(look.title)), 0, column++, Qt::AlignHCenter);
  int row = 1;
  for (const Kind& kind : kinds) {
    grid->addWidget(caption(QLatin1String(kind.kind)), row, 0);
    column = 1;
    for (const Look& look : looks) {
      auto* button = new IconActionButton;
      // This has to come before the caption is made, because the caption shows the accessible
      // name, which is read from the button after its state is set.
      button->set_action_state(QLatin1String(kind.kind), look.progress, look.busy,
                               context.text(QLatin1String(kind.name_key)));
      button->setEnabled(look.enabled);
      // The accessible name, so the percentage suffix can be read.
      QWidget* cell = captioned(button, button->accessibleName());
      grid->addWidget(cell, row, column++, Qt::AlignHCenter);
    }
    ++row;
  }
  return grid_host;
}

QWidget* selection_and_dots() {
  auto* host = new QWidget;
  auto* layout = new QHBoxLayout(host);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(14);
  struct Look {
    const char* title;
    bool checked, enabled, activating;
    double angle;
  };
  // The checked look and both activating looks are disabled too. The two activating entries differ
  // only in the angle, which shows the button at two points of its turn.
  const Look looks[] = {{"unchecked", false, true, false, 0},     {"hover", false, true, false, 0},
                        {"checked", true, false, false, 0},       {"disabled", false, false, false, 0},
                        {"activating 0°", false, false, true, 0}, {"activating 135°", false, false, true, 135}};
  for (const Look& look : looks) {
    auto* button = new _ModelSelectionButton;
    button->setChecked(look.checked);
    button->setEnabled(look.enabled);
    button->set_activating(look.activating);
    button->set_activation_angle(look.angle);
    if (QLatin1String(look.title) == QLatin1String("hover")) button->setProperty("galleryState", "hover");
    // Two of the titles contain a degree sign, so they are decoded as UTF-8. Latin-1, as used for
    // the plain ASCII titles elsewhere, would garble it.
    QWidget* cell = captioned(button, QString::fromUtf8(look.title));
    layout->addWidget(cell);
  }
  layout->addSpacing(12);
  // Steps of 10 from 0 through 100 give eleven dots, both ends included. The caption is read from
  // the dot after its rating is set.
  for (int score = 0; score <= 100; score += 10) {
    auto* dot = new _ModelRatingIndicator;
    dot->set_rating(score);
    QWidget* cell = captioned(dot, dot->accessibleName());
    layout->addWidget(cell);
  }
  layout->addStretch(1);
  return host;
}

// Holds just what the catalogue knows about a model. The values that depend on the row's state are
// added by fill in sample_model_list, so the same model can be shown in any state.
ModelRoleValues catalogue_roles(const TranscriptionModelSpec& spec) {
  return {{MODEL_ID_ROLE, spec.id},
          {MODEL_SIZE_MIB_ROLE, spec.size_mib()},
          {MODEL_SPEED_RATING_ROLE, spec.speed_rating},
          {MODEL_ACCURACY_RATING_ROLE, spec.accuracy_rating}};
}

}  // namespace

// The list of the model tab with two sections of catalogue rows, one row
// per row state.
TranscriptionModelList* sample_model_list(const GalleryContext& context) {
  // This function stands outside the unnamed namespaces, so other source files can link to it. The
  // list comes back without a parent, and the caller has to place it in a layout or delete it.
  const ModelRowLabels labels = {{"use", context.text("model_action_use")},
                                 {"in_use", context.text("model_action_in_use")},
                                 {"download", context.text("model_action_download")},
                                 {"delete", context.text("model_action_delete")},
                                 {"not_downloadable", context.text("model_not_downloadable")},
                                 {"size_megabytes", context.text("size_megabytes")},
                                 {"size_gigabytes", context.text("size_gigabytes")}};
  auto* list = new TranscriptionModelList(context.text("model_list_speed"), context.text("model_list_accuracy"),
                                          context.text("model_list_empty"), labels);
  // The locale follows the language of the picture and not that of the machine, so the output is
  // the same wherever it is made.
  list->setLocale(size_text::locale_of(context.language));
  list->setFixedWidth(LIST_WIDTH);
  // The rows below fill these fields by position, and six of them are bools in a row, so a field
  // added or moved here shifts the meaning of every row without a compile error. For example,
  // true, false, false, true, false, true, 0.4 is an installed, deletable model whose deletion is
  // 40 % done.
  struct State {
    bool installed, active, activating, deletable, downloading, deleting;
    double progress;
    QString error;
  };
  const std::vector<State> installed = {
      {true, true, false, true, false, false, 0, {}},    // in use
      {true, false, false, true, false, false, 0, {}},   // installed, deletable
      {true, false, true, false, false, false, 0, {}},   // activating
      {true, false, false, true, false, true, 0.4, {}},  // deleting
      {true, false, false, false, false, false, 0, {}},  // installed, not deletable
  };
  // From top to bottom: not downloaded, download just begun, download at 55 %, and a failed
  // download with its message. The first two differ only in the downloading flag, as progress is 0
  // in both.
  const std::vector<State> available = {
      {false, false, false, false, false, false, 0, {}},
      {false, false, false, false, true, false, 0.0, {}},
      {false, false, false, false, true, false, 0.55, {}},
      {false, false, false, false, false, false, 0, context.text("model_download_connection_refused")},
  };
  const auto& models = model_catalog::TRANSCRIPTION_MODELS();
  // The counter is shared by both calls of fill, so the second section goes on with the sixth
  // model instead of repeating the first ones. The modulo starts over when the catalogue is
  // shorter than the nine rows: with seven models the last two rows use models 0 and 1. The
  // catalogue must hold at least one model.
  size_t next = 0;
  const auto fill = [&](const QString& section, const std::vector<State>& states) {
    list->addSection(section);
    for (const State& state : states) {
      const TranscriptionModelSpec& spec = models[next++ % models.size()];
      list->addItem(spec.title, spec.id);
      ModelRoleValues roles = catalogue_roles(spec);
      roles.insert(MODEL_INSTALLED_ROLE, state.installed);
      roles.insert(MODEL_ACTIVE_ROLE, state.active);
      roles.insert(MODEL_ACTIVATING_ROLE, state.activating);
      roles.insert(MODEL_DELETABLE_ROLE, state.deletable);
      roles.insert(MODEL_DOWNLOADING_ROLE, state.downloading);
      // The single progress value goes to whichever action is running, and the other role gets 0.
      // The deleting row with 0.4 thus has a download progress of 0 and a delete progress of 0.4.
      roles.insert(MODEL_PROGRESS_ROLE, state.downloading ? state.progress : 0.0);
      roles.insert(MODEL_DELETING_ROLE, state.deleting);
      roles.insert(MODEL_DELETE_PROGRESS_ROLE, state.deleting ? state.progress : 0.0);
      roles.insert(MODEL_DOWNLOAD_ERROR_ROLE, state.error);
      // The row is addressed as the last one, so this has to follow its addItem before anything
      // else is added. The roles go over in one batch and not one by one.
      list->setItemDataBatch(list->count() - 1, roles);
    }
  };
  fill(context.text("model_section_installed"), installed);
  fill(context.text("model_section_available"), available);
  return list;
}

namespace {

std::unique_ptr<QWidget> build_sheet(const GalleryContext& context) {
  auto page = std::make_unique<QWidget>();
  page->setObjectName(QStringLiteral("GalleryPage"));
  page->setAttribute(Qt::WA_StyledBackground);
  page->setStyleSheet(theme::themed_stylesheet(
      QStringLiteral("QWidget#GalleryPage {background-color:@surface_page@;}"
                     "QLabel {color:@text_primary@;background:@transparent@;}"
                     "QLabel[caption=\"true\"] {color:@text_secondary@;font-size:11px;}"
                     "QLabel[heading=\"true\"] {font-weight:bold;}"
                     "QWidget#ModelTableDivider {background-color:@border_page_alt@;}"
                     // The text sizes the setup window gives the row labels,
                     // so that the fit of titles and captions is what users see.
                     "QLabel#ModelTableTitle {font-size:13px;font-weight:800;}"
                     "QLabel#ModelTableMeta {font-size:12px;font-weight:600;}"
                     "QLabel#ModelSpecLabel {font-size:11px;font-weight:600;}"
                     "QLabel#TranscriptionModelSectionTitle {font-size:11px;font-weight:700;}")));
  auto* layout = new QVBoxLayout(page.get());
  layout->setContentsMargins(20, 16, 20, 16);
  layout->setSpacing(10);
  layout->addWidget(heading(QStringLiteral("MediaActionButton")));
  // Left alignment keeps the grid at its natural width. Otherwise it would be stretched across the
  // sheet and its columns would drift apart.
  layout->addWidget(media_buttons(), 0, Qt::AlignLeft);
  layout->addWidget(heading(QStringLiteral("IconActionButton")));
  layout->addWidget(icon_buttons(context), 0, Qt::AlignLeft);
  layout->addWidget(heading(QStringLiteral("Selection buttons and rating dots")));
  layout->addWidget(selection_and_dots());
  layout->addWidget(heading(QStringLiteral("TranscriptionModelList")));
  layout->addWidget(sample_model_list(context), 0, Qt::AlignLeft);
  layout->addStretch(1);
  return page;
}

// Hover and press on the buttons that show those states.
void set_states(QWidget* page) {
  // This covers all push buttons on the page, including any inside the model list. Those without
  // the property give an empty state, match no branch and are merely repainted.
  for (QPushButton* button : page->findChildren<QPushButton*>()) {
    const QString state = button->property("galleryState").toString();
    if (state == QLatin1String("hover")) {
      button->setAttribute(Qt::WA_UnderMouse, true);
    } else if (state == QLatin1String("pressed")) {
      button->setAttribute(Qt::WA_UnderMouse, true);
      // setDown changes the look without emitting pressed or clicked, so no action is started. The
      // pointer attribute is set as well, since a real press happens with the pointer over the
      // button.
      button->setDown(true);
    } else if (state == QLatin1String("disabled")) {
      button->setEnabled(false);
    }
    button->update();
  }
}

// The initializer runs before main, and nothing reads the result, hence the attribute. As no
// QApplication exists by then, only the two functions are passed on: build_sheet makes the page,
// and set_states works on the finished one.
[[maybe_unused]] const bool registered =
    register_entry({QStringLiteral("lists-controls"),
                    QStringLiteral("List controls: action buttons, selection buttons, rating dots and the model list"),
                    build_sheet, set_states});

}  // namespace
}  // namespace pv::screenshots
