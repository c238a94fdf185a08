/*
 * Shows the usage figures and the year of activity on the home tab, and passes calls from the rest
 * of the application to the settings and model tabs. A refresh reads the history service, fills
 * four figures, then redraws the activity window, which also sets a timer for just after the next
 * midnight so that the day rolls over by itself. The two other tabs are made on demand by builders
 * taken from the arguments; flags and pointers record how far each has come. Calls that merely
 * update a tab do nothing until it exists, while those that browse it or store choices through it
 * build it first. Model operation state is shared with the window, so it can be read and written
 * without the tab.
 */
#include "ui/setup/setup_settings_page_widget.h"

#include <QHBoxLayout>
#include <QLocale>
#include <QTimeZone>
#include <QVBoxLayout>
#include <cmath>
#include <utility>

#include "core/diagnostics/diag_trace.h"
#include "core/history/history_service.h"
#include "core/settings/settings_access.h"
#include "ui/foundations/setup_card_metrics.h"
#include "ui/kit/setup_components.h"
#include "ui/kit/setup_widgets.h"
#include "ui/lists/list_painting.h"
#include "ui/settings/app_settings_tab.h"
#include "ui/settings/model_operation_state.h"
#include "ui/settings/model_tab.h"
#include "ui/setup/usage_activity_heatmap.h"

namespace pv {

namespace home_tab {

// Languages not listed here, an empty one included, fall back to en_US.
QLocale number_locale(const QString& ui_lang) {
  if (ui_lang == QLatin1String("fr")) return QLocale(QStringLiteral("fr_FR"));
  if (ui_lang == QLatin1String("de")) return QLocale(QStringLiteral("de_DE"));
  if (ui_lang == QLatin1String("it")) return QLocale(QStringLiteral("it_IT"));
  if (ui_lang == QLatin1String("es")) return QLocale(QStringLiteral("es_ES"));
  return QLocale(QStringLiteral("en_US"));
}

// Accepts a JSON number or a number written as text; other kinds stay at 0. With "de", 12345.4 is
// rounded to 12345 and shown as "12.345".
QString format_usage_integer(const Json& value, const QString& ui_lang) {
  double number = 0.0;
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    bool ok = false;
    number = QString::fromStdString(value.get<std::string>()).trimmed().toDouble(&ok);
    if (!ok) number = 0.0;
  }
  // Text such as "nan" or "inf" parses as a number, so the check comes after both branches.
  // Casting such a value to an integer would be undefined.
  if (!std::isfinite(number)) number = 0.0;
  const double rounded = std::max(list_painting::round_half_even(number), 0.0);
  QLocale locale = number_locale(ui_lang);
  return locale.toString(static_cast<qlonglong>(rounded));
}

// Picks the text from the rounded seconds: 0 has its own, 1 to 59 count as under a minute, and
// from 60 on the value is rounded to minutes and split. 3700 seconds are 61.67 minutes, so 62,
// shown as 1 hour 2 minutes.
QString format_time_saved(double seconds, const std::function<QString(const QString&)>& t) {
  if (!std::isfinite(seconds)) seconds = 0.0;
  const long long total = static_cast<long long>(std::max(list_painting::round_half_even(seconds), 0.0));
  if (total == 0) return t(QStringLiteral("time_saved_zero"));
  if (total < 60) return t(QStringLiteral("time_saved_under_minute"));
  const long long minutes =
      std::max<long long>(static_cast<long long>(list_painting::round_half_even(total / 60.0)), 1);
  // The split works on rounded minutes, so a remainder of 60 cannot occur: 3599 seconds round to
  // 60 minutes and read as 1 hour, not as 0 hours 60 minutes.
  const long long hours = minutes / 60;
  const long long rest = minutes % 60;
  if (hours > 0 && rest > 0)
    return t(QStringLiteral("time_saved_hours_minutes"))
        .replace(QStringLiteral("{hours}"), QString::number(hours))
        .replace(QStringLiteral("{minutes}"), QString::number(rest));
  if (hours > 0)
    return t(QStringLiteral("time_saved_hours")).replace(QStringLiteral("{hours}"), QString::number(hours));
  return t(QStringLiteral("time_saved_minutes")).replace(QStringLiteral("{minutes}"), QString::number(minutes));
}

// Adding 0.5 and taking the floor turns 2.5 into 3; negative credits become 0. An empty language
// is replaced by "en", because a QLocale made from an empty name is the C locale.
QString format_cloud_credit(double credits, const QString& ui_lang) {
  const double whole = std::floor(std::max(0.0, credits) + 0.5);
  return QLocale(ui_lang.isEmpty() ? QStringLiteral("en") : ui_lang).toString(static_cast<qlonglong>(whole));
}

qint64 midnight_refresh_delay_ms(const QDateTime& now) {
  // The start of the next day, not 00:00: where the clocks jump at midnight
  // 00:00 does not exist and the delay would fall to its floor all day.
  const QDateTime next_midnight = now.date().addDays(1).startOfDay(now.timeZone());
  const qint64 to_midnight = now.msecsTo(next_midnight);
  // The extra second lets the timer fire when the date has already changed. At 23:59:59.500 there
  // are 500 ms left, so the delay is 1500 ms.
  return std::max<qint64>(1000, to_midnight + 1000);
}

}  // namespace home_tab

namespace {

// An integer or real field of the summary; 0 when missing or empty.
double number_field(const Json& summary, const char* key) {
  // The value may also be a number stored as text. Anything else that is present and not null
  // throws, and _refresh_time_saved_panel answers by marking all four figures unavailable.
  const auto it = summary.find(key);
  if (it == summary.end() || it->is_null()) return 0.0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    const QString text = QString::fromStdString(it->get<std::string>()).trimmed();
    if (text.isEmpty()) return 0.0;
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (ok) return value;
  }
  throw std::invalid_argument(std::string("usage summary field is not a number: ") + key);
}

}  // namespace

// The home and model pages are separate widgets that get the same parent as this object, and the
// object itself serves as the application settings page. Here just the home page receives its
// contents; the other two wait for their builders.
SetupSettingsPageWidget::SetupSettingsPageWidget(SetupSettingsPageArgs args, QWidget* parent)
    : QWidget(parent), _args(std::move(args)) {
  tab_settings = new QWidget(parent);
  tab_app_settings = this;
  tab_model = new QWidget(parent);
  if (_args.auth_manager) {
    // The drafts start from the stored hotkeys; without a settings source they stay null JSON
    // values.
    const AppSettings settings = _args.auth_manager->settings();
    _press_to_talk_hotkey_draft = settings.press_to_talk_hotkey;
    _system_audio_hotkey_draft = settings.system_audio_hotkey;
  }
  // Must exist before _build_menu_page(), whose first refresh ends by starting this timer.
  _activity_refresh_timer = new QTimer(this);
  // Single shot, because each refresh works out a new delay: days are not all equally long where
  // the clocks change.
  _activity_refresh_timer->setSingleShot(true);
  connect(_activity_refresh_timer, &QTimer::timeout, this, [this] { _refresh_time_saved_panel(); });
  setObjectName(QStringLiteral("SettingsPage"));
  tab_model->setObjectName(QStringLiteral("ModelPage"));
  _build_menu_page();
}

QString SetupSettingsPageWidget::_ui_lang() const {
  return _args.auth_manager ? _args.auth_manager->settings().ui_lang : QStringLiteral("en");
}

// A clock given through set_clock replaces the system time for the selected day, the list of years
// and the midnight delay alike.
QDateTime SetupSettingsPageWidget::_local_now() const { return _now ? _now() : QDateTime::currentDateTime(); }

QString SetupSettingsPageWidget::_format_usage_integer(const Json& value) const {
  return home_tab::format_usage_integer(value, _ui_lang());
}

QString SetupSettingsPageWidget::_format_time_saved(double seconds) const {
  return home_tab::format_time_saved(seconds, [this](const QString& key) { return t(key); });
}

QString SetupSettingsPageWidget::_format_cloud_credit(double credits) const {
  return home_tab::format_cloud_credit(credits, _ui_lang());
}

// Builds the card from the outside in and reads the usage last, since the refresh writes into
// labels, a heatmap and a combo box that _create_time_saved_panel() makes.
void SetupSettingsPageWidget::_build_menu_page() {
  tab_settings->setObjectName(QStringLiteral("MenuPage"));
  auto* tab_layout = new QVBoxLayout(tab_settings);
  tab_layout->setContentsMargins(0, 8, 0, 0);
  tab_layout->setSpacing(0);
  auto* card = new QWidget(tab_settings);
  card->setObjectName(QStringLiteral("PageCard"));
  card->setAttribute(Qt::WA_StyledBackground, true);
  card->setMaximumHeight(setup_card_metrics::PAGE_CARD_HEIGHT);
  auto* card_layout = new QVBoxLayout(card);
  const auto& m = setup_card_metrics::PAGE_CARD_MARGINS;
  card_layout->setContentsMargins(m[0], m[1], m[2], m[3]);
  card_layout->setSpacing(setup_card_metrics::PAGE_HEADER_CONTENT_GAP);
  auto* header = new PageHeader(t(QStringLiteral("menu_page_title")), QStringLiteral("menu.png"), card);
  auto* body = new QVBoxLayout;
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(18);
  body->addWidget(_create_time_saved_panel());
  card_layout->addWidget(header);
  // The panel was made without a parent; adding this layout to the card's own layout makes the
  // card its owner.
  card_layout->addLayout(body);
  card_layout->addStretch(1);
  tab_layout->addWidget(card, 1);
  tab_layout->addStretch(0);
  refresh_usage_for_view();
}

// Returns the whole metric for the row and its value label for later updates. The metric has no
// parent yet: the caller must put it into a layout, which takes it over.
std::pair<QWidget*, QLabel*> SetupSettingsPageWidget::_create_usage_metric(const QString& label_text,
                                                                           const QString& value_text,
                                                                           const QString& tooltip) {
  auto* metric = new QWidget;
  metric->setObjectName(QStringLiteral("MenuUsageMetric"));
  metric->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  if (!tooltip.isEmpty()) metric->setToolTip(tooltip);
  auto* layout = new QVBoxLayout(metric);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  auto* value = new QLabel(value_text, metric);
  value->setObjectName(QStringLiteral("MenuUsageMetricValue"));
  auto* caption = new QLabel(label_text, metric);
  caption->setObjectName(QStringLiteral("MenuUsageMetricLabel"));
  layout->addWidget(value, 0, Qt::AlignLeft | Qt::AlignVCenter);
  layout->addWidget(caption, 0, Qt::AlignLeft | Qt::AlignVCenter);
  return {metric, value};
}

QWidget* SetupSettingsPageWidget::_create_time_saved_panel() {
  auto* panel = new QWidget;
  auto* panel_layout = new QVBoxLayout(panel);
  panel_layout->setContentsMargins(0, 0, 0, 0);
  panel_layout->setSpacing(setup_card_metrics::PAGE_HEADER_CONTENT_GAP);

  auto* metrics_card = new QWidget(panel);
  metrics_card->setObjectName(QStringLiteral("MenuTimeSavedPanel"));
  metrics_card->setAttribute(Qt::WA_StyledBackground, true);
  auto* row = new QHBoxLayout(metrics_card);
  row->setContentsMargins(18, 16, 18, 16);
  row->setSpacing(16);
  const QString wpm_zero = t(QStringLiteral("usage_wpm_value")).replace(QStringLiteral("{value}"), QStringLiteral("0"));
  // The zeros stand until the first refresh. The order here must match the label assignments
  // below, which pick the metrics by index.
  const std::pair<QWidget*, QLabel*> metrics[] = {
      _create_usage_metric(t(QStringLiteral("usage_average_speed")), wpm_zero),
      _create_usage_metric(t(QStringLiteral("usage_words_all_time")), QStringLiteral("0")),
      _create_usage_metric(t(QStringLiteral("usage_saved_all_time")), t(QStringLiteral("time_saved_zero")),
                           t(QStringLiteral("time_saved_method_tooltip"))),
      _create_usage_metric(t(QStringLiteral("usage_files_all_time")), QStringLiteral("0")),
  };
  usage_speed_value_label = metrics[0].second;
  usage_words_value_label = metrics[1].second;
  time_saved_value_label = metrics[2].second;
  usage_files_value_label = metrics[3].second;
  for (int i = 0; i < 4; ++i) {
    // Dividers go before every metric but the first, so four metrics get three.
    if (i > 0) {
      auto* divider = new QWidget(metrics_card);
      divider->setObjectName(QStringLiteral("MenuUsageMetricDivider"));
      divider->setAttribute(Qt::WA_StyledBackground, true);
      divider->setFixedSize(1, 42);
      row->addWidget(divider, 0, Qt::AlignVCenter);
    }
    row->addWidget(metrics[i].first, 1);
  }
  panel_layout->addWidget(metrics_card);

  auto* activity_card = new QWidget(panel);
  activity_card->setObjectName(QStringLiteral("MenuTimeSavedPanel"));
  activity_card->setAttribute(Qt::WA_StyledBackground, true);
  auto* activity = new QVBoxLayout(activity_card);
  activity->setContentsMargins(14, 12, 14, 10);
  activity->setSpacing(10);
  // A click on a day changes nothing but the text line under the map. A refresh of the window uses
  // the same function to show its own choice of day.
  usage_activity_heatmap = new UsageActivityHeatmap(
      [this](const QDate& day, double saved) { _on_activity_day_clicked(day, saved); }, activity_card);
  activity->addWidget(usage_activity_heatmap, 0, Qt::AlignLeft);
  auto* divider = new QWidget(activity_card);
  divider->setObjectName(QStringLiteral("MenuUsageMetricDivider"));
  divider->setAttribute(Qt::WA_StyledBackground, true);
  divider->setFixedHeight(1);
  activity->addWidget(divider);
  auto* footer = new QHBoxLayout;
  usage_activity_day_info = new QLabel(QString(), activity_card);
  usage_activity_day_info->setObjectName(QStringLiteral("ActivityDayInfo"));
  // The day text carries bold tags around the date, so the label must read it as rich text;
  // _activity_day_text escapes the values it inserts.
  usage_activity_day_info->setTextFormat(Qt::RichText);
  usage_activity_day_info->setFixedHeight(20);
  footer->addWidget(usage_activity_day_info, 0, Qt::AlignVCenter);
  footer->addStretch(1);
  usage_activity_year_combo = new CenteredComboBox(activity_card);
  usage_activity_year_combo->setObjectName(QStringLiteral("MenuDeviceCombo"));
  usage_activity_year_combo->setProperty("settingsHover", true);
  usage_activity_year_combo->setAccessibleName(t(QStringLiteral("usage_activity_year")));
  usage_activity_year_combo->setToolTip(t(QStringLiteral("usage_activity_year")));
  QFont combo_font = font();
  // Dividing by the screen's dpi keeps the font at the same pixel height: at 96 dpi this is 8.25
  // points, at 144 dpi 5.5 points, and both come to 11 pixels. The lower bound of 1 prevents a
  // division by zero.
  combo_font.setPointSizeF(792.0 / std::max(1, logicalDpiY()));
  usage_activity_year_combo->setFont(combo_font);
  usage_activity_year_combo->setFixedSize(68, 26);
  // Runs when the user picks another year. Exceptions are caught here because they must not pass
  // through Qt's signal delivery.
  connect(usage_activity_year_combo, &QComboBox::currentIndexChanged, this, [this](int) {
    try {
      _refresh_activity_window();
    } catch (const std::exception& error) {
      diag_trace::trace_exception("usage_ui", "activity.refresh_failed", "usage_ui_failed", &error);
    }
  });
  footer->addWidget(usage_activity_year_combo, 0, Qt::AlignVCenter);
  activity->addLayout(footer);
  panel_layout->addWidget(activity_card);
  return panel;
}

void SetupSettingsPageWidget::_set_unavailable() {
  const QString text = t(QStringLiteral("time_saved_unavailable"));
  for (QLabel* label :
       {usage_speed_value_label, usage_words_value_label, time_saved_value_label, usage_files_value_label})
    label->setText(text);
}

// Each path through this method also refreshes the activity window, even when the summary fails:
// that call sets the midnight timer, and without it the page would stop following the date.
void SetupSettingsPageWidget::_refresh_time_saved_panel() {
  if (!_args.history_service) {
    _refresh_activity_window();
    _set_unavailable();
    return;
  }
  try {
    const Json summary = _args.history_service->usage_savings_summary();
    const double timed_seconds = number_field(summary, "timed_duration_seconds");
    const double timed_words = std::trunc(number_field(summary, "timed_word_count"));
    // The speed rests on timed dictation alone, not on all words: 300 timed words in 120 seconds
    // give 150 words a minute. With no timed seconds it is 0 instead of a division by zero.
    const double wpm = timed_seconds > 0 ? list_painting::round_half_even(timed_words / timed_seconds * 60.0) : 0.0;
    usage_speed_value_label->setText(
        t(QStringLiteral("usage_wpm_value")).replace(QStringLiteral("{value}"), _format_usage_integer(Json(wpm))));
    usage_words_value_label->setText(_format_usage_integer(Json(number_field(summary, "word_count"))));
    time_saved_value_label->setText(_format_time_saved(number_field(summary, "saved_seconds")));
    usage_files_value_label->setText(_format_usage_integer(Json(number_field(summary, "transcribed_file_count"))));
  } catch (const std::exception& error) {
    diag_trace::trace_exception(
        "usage_ui", "time_saved.summary_failed", "usage_summary_failed", &error,
        Json{{"error_type", typeid(error).name()}, {"error", QString::fromUtf8(error.what()).left(160).toStdString()}});
    // The failure may come after some labels were already set, so all four are overwritten and no
    // mix of new and old figures remains.
    _set_unavailable();
    _refresh_activity_window();
    return;
  }
  _refresh_activity_window();
}

void SetupSettingsPageWidget::refresh_usage_for_view() {
  if (_usage_read_this_turn) return;
  _usage_read_this_turn = true;
  // The zero timer clears the flag once control is back in the event loop, so further calls in the
  // same turn return early. Tying it to this object cancels it if the page is destroyed first.
  QTimer::singleShot(0, this, [this] { _usage_read_this_turn = false; });
  _refresh_time_saved_panel();
}

// Brings the list of years, the heatmap, the day line and the midnight timer up to date, in that
// order. History errors are traced and replaced by defaults, so the later steps still run.
void SetupSettingsPageWidget::_refresh_activity_window() {
  const QDateTime now = _local_now();
  const QDate today = now.date();
  const QVariant current = usage_activity_year_combo->currentData();
  // Keeps the year the user has chosen. On the first call the combo box is empty and has no data,
  // so the current year is taken.
  const int wanted_year = current.isValid() ? current.toInt() : today.year();
  int first_year = today.year();
  if (_args.history_service) {
    try {
      first_year = _args.history_service->first_usage_year();
    } catch (const std::exception& error) {
      diag_trace::trace_exception("usage_ui", "activity.years_failed", "usage_activity_failed", &error,
                                  Json{{"error_type", typeid(error).name()}});
      first_year = today.year();
    }
  }
  QList<int> years;
  // Newest year first: with today in 2024 and first use in 2022 the list is 2024, 2023, 2022. The
  // minimum keeps the current year in the list even if the recorded first year lies after it, as
  // when the clock was set back.
  for (int year = today.year(); year >= std::min(first_year, today.year()); --year) years << year;
  QList<int> present;
  for (int i = 0; i < usage_activity_year_combo->count(); ++i)
    present << usage_activity_year_combo->itemData(i).toInt();
  // The list is rebuilt just when it differs, for example after New Year or once older history
  // appears.
  if (present != years) {
    // Clearing and filling the combo box changes its index; unblocked, that signal would call this
    // method again in the middle of the rebuild.
    const QSignalBlocker blocker(usage_activity_year_combo);
    usage_activity_year_combo->clear();
    for (int year : years) usage_activity_year_combo->addItem(QString::number(year), year);
    const int index = usage_activity_year_combo->findData(wanted_year);
    // If the wanted year is no longer listed, the newest one at index 0 is selected.
    usage_activity_year_combo->setCurrentIndex(index >= 0 ? index : 0);
  }
  const int selected_year = usage_activity_year_combo->currentData().toInt();
  const QDate first(selected_year, 1, 1);
  const QDate last(selected_year, 12, 31);
  Json daily = Json::object();
  if (_args.history_service) {
    try {
      daily = _args.history_service->daily_usage_savings_between(first, last);
    } catch (const std::exception& error) {
      diag_trace::trace_exception("usage_ui", "activity.failed", "usage_activity_failed", &error,
                                  Json{{"error_type", typeid(error).name()}});
      // An empty object still goes to the heatmap, so days of the year shown before do not stay on
      // screen.
      daily = Json::object();
    }
  }
  usage_activity_heatmap->set_activity(selected_year, daily, today);
  // For the current year this is today, for a past year its 31 December, as the earlier of the two
  // dates wins.
  const QDate selected = std::min(today, last);
  double saved = 0.0;
  // Days are keyed by ISO date, such as "2024-03-05". A day without an entry, or with a value that
  // is not a number, shows as nothing saved.
  if (auto it = daily.find(selected.toString(Qt::ISODate).toStdString()); it != daily.end() && it->is_object()) {
    const Json value = it->value("saved_seconds", Json(0.0));
    if (value.is_number()) saved = value.get<double>();
  }
  // Replaces the text of a day the user clicked earlier, since that day may belong to another
  // year.
  _on_activity_day_clicked(selected, saved);
  // Starting a running timer restarts it, so at most one midnight refresh is pending however often
  // this method runs. A delay of about one day, some 86 million ms, fits an int.
  _activity_refresh_timer->start(static_cast<int>(home_tab::midnight_refresh_delay_ms(now)));
}

void SetupSettingsPageWidget::_on_activity_day_clicked(const QDate& day, double saved_seconds) {
  usage_activity_day_info->setText(_activity_day_text(day, saved_seconds));
}

QString SetupSettingsPageWidget::_activity_day_text(const QDate& day, double saved_seconds) const {
  const QString lang = _ui_lang();
  const QLocale locale(lang.isEmpty() ? QStringLiteral("en") : lang);
  // toHtmlEscaped leaves the apostrophe alone, so it is replaced separately, and afterwards: done
  // before, the ampersand of its entity would be escaped again.
  auto escape = [](QString text) { return text.toHtmlEscaped().replace(QLatin1Char('\''), QStringLiteral("&#x27;")); };
  const QString date_text = locale.toString(day, QStringLiteral("d MMMM yyyy"));
  return t(QStringLiteral("usage_activity_day_info"))
      .replace(QStringLiteral("{date}"), QStringLiteral("<b>") + escape(date_text) + QStringLiteral("</b>"))
      .replace(QStringLiteral("{time_saved}"), escape(_format_time_saved(saved_seconds)));
}

void SetupSettingsPageWidget::ensure_settings_tab() {
  // The flag is set before the builder runs, so a builder that asks for the tab again does not
  // start a second build. It also stays set when there is no builder.
  if (std::exchange(_settings_tab_built, true)) return;
  if (_args.settings_tab.build) _args.settings_tab.build(*this);
}

// Handles three states: controls made but not filled are filled now, a finished tab is left alone,
// and a missing one is built in a single go.
void SetupSettingsPageWidget::ensure_model_tab() {
  // The pointer is taken and cleared, and the built flag set, before fill() runs; a nested call
  // then finds nothing left to do.
  if (ModelTab* tab = std::exchange(_model_tab_unfilled, nullptr)) {
    _model_tab_built = true;
    tab->fill();
    // Published after fill(), so the refresh methods that test _model_tab_view skip the tab while
    // its contents are incomplete.
    _model_tab_view = tab;
    return;
  }
  if (std::exchange(_model_tab_built, true)) return;
  if (_args.model_tab.build) _args.model_tab.build(*this);
}

// With a builder that leaves the filling for later, the first call makes the controls and returns
// false; the second finds the unfilled tab, completes it and returns true. Further calls return
// true at once.
bool SetupSettingsPageWidget::build_model_tab_part() {
  if (_model_tab_unfilled) {
    ensure_model_tab();
    return true;
  }
  // Set for the time of the build, so that a nested request does not build the tab twice; it is
  // taken back below if the tab still has to be filled.
  if (std::exchange(_model_tab_built, true)) return true;
  // The builder can read this through model_tab_fill_later() while it runs, so it must be set
  // around that one call and cleared again.
  _model_tab_fill_later = true;
  if (_args.model_tab.build) _args.model_tab.build(*this);
  _model_tab_fill_later = false;
  // Whole only once filled; a builder that made none, or a whole one, is done.
  if (_model_tab_unfilled) _model_tab_built = false;
  return _model_tab_built;
}

// An unfilled tab is held apart from _model_tab_view until ensure_model_tab() fills it. A null tab
// takes the other branch and leaves the page without a view.
void SetupSettingsPageWidget::adopt_model_tab(ModelTab* tab) {
  if (tab && !tab->filled())
    _model_tab_unfilled = tab;
  else
    _model_tab_view = tab;
}

// Can still be null after the call, when there is no builder or it handed over no tab, so callers
// test the result.
AppSettingsTab* SetupSettingsPageWidget::app_settings_tab() {
  ensure_settings_tab();
  return _app_settings_tab;
}

ModelTab* SetupSettingsPageWidget::model_tab_view() {
  ensure_model_tab();
  return _model_tab_view;
}

void SetupSettingsPageWidget::_refresh_model_source_controls() {
  // The flag is false while a tab is made but not yet filled, which keeps this refresh away from
  // empty controls.
  if (_model_tab_built && _args.model_tab.refresh) _args.model_tab.refresh(*this);
}

void SetupSettingsPageWidget::refresh_settings_tab() {
  if (_settings_tab_built && _args.settings_tab.refresh) _args.settings_tab.refresh(*this);
}

void SetupSettingsPageWidget::set_update_status(bool has_update) {
  // Stored even without a tab, so that it can be read later through update_status().
  _update_status = has_update;
  if (_app_settings_tab) _app_settings_tab->set_update_status(has_update);
}

void SetupSettingsPageWidget::_refresh_cloud_details() {
  if (_model_tab_view) _model_tab_view->_refresh_cloud_details();
}

// Writes to the shared operation state first, so the outcome is kept even if the model tab does
// not exist yet; the rows are synced when it does.
void SetupSettingsPageWidget::note_model_download_elsewhere(const QString& model_id, bool failed,
                                                            const QString& failure, std::int64_t kept,
                                                            std::int64_t total) {
  if (!_args.model_operations) return;
  ModelOperationState& ops = *_args.model_operations;
  if (failed) {
    ops.download_failed_id = model_id;
    ops.download_failure = failure;
    ops.download_failure_kept = kept;
    ops.download_failure_total = total;
  } else if (ops.download_failed_id == model_id) {
    ops.download_failed_id.clear();
  }
  if (_model_tab_view) _model_tab_view->_sync_transcription_model_list_rows();
}

void SetupSettingsPageWidget::_populate_transcription_model_list(const QString& selected_model_id) {
  if (_model_tab_view) _model_tab_view->_populate_transcription_model_list(selected_model_id);
}

void SetupSettingsPageWidget::_refresh_qwen_model_list() {
  if (_model_tab_view) _model_tab_view->_refresh_qwen_model_list();
}

// Unlike the refresh methods above, this one builds the tab if needed, as there must be controls
// to show the source in.
void SetupSettingsPageWidget::_browse_model_source(const QString& source) {
  if (ModelTab* tab = model_tab_view()) tab->_browse_model_source(source);
}

void SetupSettingsPageWidget::_select_model_catalog(const QString& catalog) {
  if (ModelTab* tab = model_tab_view()) tab->_select_model_catalog(catalog);
}

// Read from the shared state and not from the tab, so a running download is reported even before
// the tab is built.
QString SetupSettingsPageWidget::_model_download_inflight() const {
  return _args.model_operations ? _args.model_operations->download_inflight : QString();
}

QString SetupSettingsPageWidget::_model_delete_inflight() const {
  return _args.model_operations ? _args.model_operations->delete_inflight : QString();
}

void SetupSettingsPageWidget::on_transcription_model_activation_finished(const Json& payload) {
  if (_model_tab_view) _model_tab_view->on_transcription_model_activation_finished(payload);
}

void SetupSettingsPageWidget::on_gpu_detection_finished() {
  if (_model_tab_view) _model_tab_view->_refresh_local_compute_controls();
}

// A new measurement affects two places, the compute controls and the rows of the model list, so
// both are brought up to date.
void SetupSettingsPageWidget::on_recognition_measured() {
  if (!_model_tab_view) return;
  _model_tab_view->_refresh_local_compute_controls();
  _model_tab_view->_sync_transcription_model_list_rows();
}

// Asks the tabs that exist and builds neither: a tab that was not made counts as having nothing
// running.
bool SetupSettingsPageWidget::has_running_operation() const {
  return (_model_tab_view && _model_tab_view->has_running_operation()) ||
         (_app_settings_tab && _app_settings_tab->has_running_operation());
}

// Choices and modes are saved through the tab's own controls, so it is built.
void SetupSettingsPageWidget::apply_onboarding_choices(const Json& answers) {
  if (AppSettingsTab* tab = app_settings_tab()) tab->apply_onboarding_choices(answers);
}

void SetupSettingsPageWidget::_sync_translation_controls_from_config() {
  if (_app_settings_tab) _app_settings_tab->_sync_translation_controls_from_config();
}

// Builds the settings tab if needed, in contrast to _sync_translation_controls_from_config, which
// skips a tab that is not there.
void SetupSettingsPageWidget::check_dictation_trigger_mode(const QString& mode) {
  if (AppSettingsTab* tab = app_settings_tab()) tab->check_dictation_trigger_mode(mode);
}

// Null when no provider is set, so callers must be ready for a missing field.
HotkeyCaptureField* SetupSettingsPageWidget::_hotkey_field(const QString& target) const {
  return hotkey_field_provider ? hotkey_field_provider(target) : nullptr;
}

// Does nothing without a capture in progress. The handler runs while the target is still set; the
// target is then cleared before the window is asked to sync, so that it finds no capture.
void SetupSettingsPageWidget::_cancel_hotkey_capture() {
  if (_hotkey_capture_target.isEmpty()) return;
  if (cancel_hotkey_capture_handler) cancel_hotkey_capture_handler();
  _hotkey_capture_target.clear();
  _sync_window_global_event_filter();
}

void SetupSettingsPageWidget::_sync_window_global_event_filter() {
  // Only a window that has the filter answers; a page shown elsewhere has none.
  QWidget* top = window();
  // The lookup goes by name and signature through Qt's meta-object, so the page needs no knowledge
  // of the window's class. The window must declare the method as a slot or invokable with exactly
  // this signature to be found.
  if (!top || top->metaObject()->indexOfMethod("sync_global_event_filter()") < 0) return;
  // A direct call, so the window has finished adjusting its filter before this method returns.
  QMetaObject::invokeMethod(top, "sync_global_event_filter", Qt::DirectConnection);
}

}  // namespace pv
