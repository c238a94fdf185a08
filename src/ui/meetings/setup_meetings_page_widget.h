#pragma once
// The meetings page of the setup window: the list of recorded and imported
// meetings, a detail view with Summary and Transcript tabs, the add menu
// (start a meeting, import a file), retry, delete and the report export.
// Everything runs on the UI thread; the controller's change notice arrives
// queued, from whichever thread made the change.
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/common/json.h"
#include "core/meeting/meeting_page_ports.h"
#include "ui/setup/setup_meetings_page.h"

class QButtonGroup;
class QFrame;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QTextEdit;
class QVBoxLayout;

namespace pv {

class MediaActionButton;
class RoundedMenu;
class ScrollEdgeFadeController;
class _ScanReveal;

namespace meetings_page {

inline constexpr int MEETING_ROW_HEIGHT = 62;
inline constexpr int CHART_MAX_WIDTH = 640;
inline constexpr int SCROLLBAR_SHIFT = 8;

// error_code of a failed meeting -> text key, in table order.
struct FailureKey {
  const char* error_code;
  const char* text_key;
};
inline constexpr FailureKey FAILURE_KEYS[] = {
    {"quota_exceeded", "meetings_failed_quota"},  {"no_result", "meetings_failed_no_result"},
    {"source_missing", "meetings_failed_source"}, {"network", "meetings_failed_network"},
    {"service", "meetings_failed_service"},       {"unsupported_media", "meetings_failed_format"},
    {"disk_full", "meetings_failed_disk_full"},
};

// "&", "<", ">", '"' and "'" as entities, the ampersand first.
QString escape_html(const QString& text);
// The Transcript tab's document: one paragraph per segment, its start as a
// muted clock and its text escaped; "" without segments.
QString _transcript_html(const Json& segments);

}  // namespace meetings_page

struct SetupMeetingsPageArgs {
  // Null when the application has no meeting controller.
  MeetingListPort* meeting_controller = nullptr;
  // Starts (or stops) a meeting capture; its result is not read.
  std::function<void()> start_meeting;
  std::function<QString(const QString& key)> translate;
  // "pdf" or "docx"; null means always "pdf".
  std::function<QString()> export_format;
  MeetingReportFunctions report = meeting_report_functions();
  QWidget* parent = nullptr;
};

class SetupMeetingsPageWidget : public QWidget, public SetupMeetingsPage {
  Q_OBJECT

 public:
  explicit SetupMeetingsPageWidget(SetupMeetingsPageArgs args);

  // Reads the list and brings rows, selection and view up to date; false,
  // with the error on the status line and the view unchanged, when the
  // list cannot be read.
  bool refresh();
  void open_meeting(const QString& meeting_id) override;
  // The meeting shown in the detail view; "" when none.
  QString _selected_id() const override { return _current_id; }
  // The display title: title, else the file name without its extension,
  // else the default title.
  QString _title(const Json& meeting) const override;
  static QString _started(const Json& meeting);
  QString _list_meta(const Json& meeting) const;
  QString _status_text(const Json& meeting) const;
  // The record of the selected meeting from the last list; {} when none.
  Json _selected() const;

  void _render_selected();
  void _fill_summary(const Json& meeting);
  void _show_tab(const QString& key);
  meeting_export::Labels _summary_labels() const;

  struct ChartContext {
    QString title;
    chart_render::Badges badges;
    bool english = false;
  };
  ChartContext _chart_context(const Json& meeting) const;
  QStringList _themed_chart_images(const Json& meeting) const;

  void _close_meeting();
  void _show_add_menu();
  void _popup_below(QMenu* menu, QWidget* button);
  void _import_file();
  void _delete_selected();
  void _download_summary();
  void _export(const Json& meeting, const QString& kind);
  QByteArray _export_content(const Json& meeting, const QString& kind) const;

  // Widgets, built once.
  MediaActionButton* add_button = nullptr;
  QListWidget* meeting_list = nullptr;
  QLabel* empty_label = nullptr;
  QStackedWidget* view_stack = nullptr;
  QPushButton* back_button = nullptr;
  QLabel* title_label = nullptr;
  QLabel* meta_label = nullptr;
  QPushButton* retry_button = nullptr;
  MediaActionButton* download_button = nullptr;
  MediaActionButton* delete_button = nullptr;
  QLabel* status_label = nullptr;
  QFrame* tab_switch = nullptr;
  std::map<QString, QPushButton*> tab_buttons;
  QStackedWidget* tab_stack = nullptr;
  QScrollArea* summary_scroll = nullptr;
  QWidget* summary_body = nullptr;
  QVBoxLayout* summary_layout = nullptr;
  QTextEdit* transcript_view = nullptr;
  std::vector<ScrollEdgeFadeController*> _scroll_fades;
  _ScanReveal* _scan = nullptr;
  QPointer<RoundedMenu> _open_menu;

  QString t(const QString& key) const;

 private:
  struct RowSignature {
    QString id, title, meta, status;
    bool operator==(const RowSignature&) const = default;
  };
  struct RenderKey {
    QString id, status;
    std::string summary;
    QStringList chart_images;
    std::size_t segments = 0;
    bool operator==(const RenderKey&) const = default;
  };

  void _build_page();
  QWidget* _build_detail();
  QWidget* _list_row(const Json& meeting, const QString& details);
  void _open_item(QListWidgetItem* item);
  void _retry_selected();
  void _delete_meeting(const QString& meeting_id);
  // Runs a controller call; a failure is traced under action and shown on
  // the status line. True when it succeeded.
  bool _guarded(const char* action, const std::function<void()>& call);
  void _show_action_error();

  MeetingListPort* controller;
  std::function<void()> _start_meeting;
  std::function<QString()> _export_format;
  std::function<QString(const QString&)> _translate;
  MeetingReportFunctions _report;

  Json _meetings = Json::array();
  QString _current_id;
  std::map<QString, QString> _shown_status;
  std::vector<RowSignature> _list_signature;
  std::optional<RenderKey> _rendered_key;
};

}  // namespace pv
