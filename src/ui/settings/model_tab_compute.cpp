// The local compute controls: CPU with its thread count, or GPU. After each
// attempt the controls are read back from the engine's capabilities.
#include <QSignalBlocker>
#include <algorithm>
#include <thread>

#include "core/config/interface_texts.h"
#include "core/config/settings.h"
#include "core/diagnostics/diag_trace.h"
#include "core/settings/settings_access.h"
#include "ui/lists/transcription_model_list.h"
#include "ui/settings/model_tab.h"
#include "ui/setup/setup_controls.h"

namespace pv {

using settings_rows::repolish;

namespace {

// Whole numbers pass through and fractions are cut toward zero, so 3.9 gives 3. A string, a
// boolean or null gives the fallback instead of throwing, which lets the callers hand in whatever
// the capabilities hold.
int int_value(const Json& value, int fallback) {
  if (value.is_number_integer()) return static_cast<int>(value.get<std::int64_t>());
  if (value.is_number_float()) return static_cast<int>(value.get<double>());
  return fallback;
}

}  // namespace

// Three callbacks tie the selector to this tab: a picked mode is applied at once, a moving slider
// rewrites the label and nothing more, and a settled thread count is applied. They capture this,
// so the selector must not call them after the tab is gone.
void ModelTab::_create_local_compute_panel(const QString& selection_stylesheet) {
  local_compute = _args.make_compute_selector(
      _args.translate, selection_stylesheet, [this](const QString& mode) { _on_local_compute_mode_selected(mode); },
      [this](int count) { _on_local_cpu_threads_previewed(count); }, [this] { _on_local_cpu_threads_changed(); });
}

// Returns an object in every case, because the callers use value() with defaults and that throws
// on anything else. Without the engine's command the answer is put together from the settings and
// this machine's core count, and it reports no GPU.
Json ModelTab::_local_compute_capabilities() const {
  if (_args.commands.local_compute_capabilities) {
    const Json result = _args.commands.local_compute_capabilities();
    return result.is_object() ? result : Json::object();
  }
  const AppSettings settings = _args.settings ? _args.settings->settings() : AppSettings{};
  // hardware_concurrency() may return 0 when the count is not known; the floor of 1 keeps the
  // clamping below valid.
  const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  const int threads = settings.local_cpu_threads;
  // A stored 0 means no count was chosen, and half the cores are taken: 8 cores give 4, and a
  // single core gives 1, not 0. A stored 12 on 8 cores is cut to 8 when the object is built.
  const int wanted = threads != 0 ? threads : std::max(1, cores / 2);
  return Json{{"mode", settings.local_compute_mode == QLatin1String("gpu") ? "gpu" : "cpu"},
              {"gpu_available", false},
              {"gpu_name", ""},
              {"logical_cores", cores},
              {"cpu_threads", std::max(1, std::min(cores, wanted))}};
}

// Reads the capabilities once and writes each control from that one answer, so the boxes, the
// slider and the texts agree with each other. The handlers below end here whether or not their
// change was accepted, which puts a refused choice back to what the engine reports.
void ModelTab::_refresh_local_compute_controls() {
  if (!local_compute.panel) return;
  const Json caps = _local_compute_capabilities();
  // Comparing with Json(true), not converting to bool, makes a value of the wrong type count as no
  // instead of throwing.
  const bool gpu_available = caps.value("gpu_available", Json(false)) == Json(true);
  // Until the probe answers, a mode that may run on the GPU checks neither
  // box: the page says it is looking and is updated when the answer comes.
  const bool detecting = caps.value("gpu_detecting", Json(false)) == Json(true);
  // "auto" runs on the GPU when there is one; a GPU mode without a GPU runs on
  // the CPU: one box always shows where the model runs.
  const Json wanted_mode = caps.value("mode", Json("cpu"));
  const bool on_gpu = gpu_available && (wanted_mode == Json("gpu") || wanted_mode == Json("auto"));
  // With "auto" and no GPU yet, the mode is empty while the probe runs and "cpu" once it has ended
  // without one. A plain "cpu" stays "cpu" during the probe, since its answer cannot change where
  // the model runs.
  const QString mode = on_gpu                                     ? QStringLiteral("gpu")
                       : detecting && wanted_mode != Json("cpu") ? QString()
                                                                  : QStringLiteral("cpu");
  const Json gpu_name = caps.value("gpu_name", Json(""));
  const QString shown_name = gpu_available && gpu_name.is_string()
                                 ? format_gpu_display_name(QString::fromStdString(gpu_name.get<std::string>()))
                                 : QString();
  const int cores = std::max(1, int_value(caps.value("logical_cores", Json(1)), 1));
  // The cores are settled first because they are the upper bound here: 12 threads reported for 8
  // cores show as 8, and 0 or an unreadable value shows as 1.
  const int threads = std::max(1, std::min(cores, int_value(caps.value("cpu_threads", Json(1)), 1)));
  // The card's checked callback may be unset; that counts as local not being chosen, and the panel
  // and both model lists are then disabled.
  const bool local_selected = local_mode_card.checked && local_mode_card.checked();

  local_compute.panel->setEnabled(local_selected);
  for (TranscriptionModelList* list : {transcription_model_list, qwen_model_list})
    if (list) list->set_selection_enabled(local_selected);
  local_compute.cpu_check->setChecked(local_selected && mode == QLatin1String("cpu"));
  local_compute.cpu_check->setEnabled(local_selected);
  {
    // The slider's signals are held while the engine's values are written back, so the refresh is
    // not taken for the user moving it. The range goes first, because setValue() cuts a value to
    // the range in force at that moment.
    const QSignalBlocker blocker(local_compute.cpu_threads_slider);
    local_compute.cpu_threads_slider->setRange(1, cores);
    local_compute.cpu_threads_slider->setValue(threads);
  }
  // Kept for the previews, which know the slider's count but not the total. As the slider was
  // silent above, the label is written by hand on the next line.
  _local_cpu_logical_cores = cores;
  _update_local_cpu_threads_label(threads, cores);
  local_compute.cpu_threads_slider->setEnabled(local_selected);
  local_compute.gpu_check->setText(t(QStringLiteral("local_compute_gpu")));
  local_compute.gpu_check->setChecked(local_selected && gpu_available && mode == QLatin1String("gpu"));
  local_compute.gpu_check->setEnabled(local_selected && gpu_available);
  local_compute.gpu_check->setCursor(gpu_available ? Qt::PointingHandCursor : Qt::ArrowCursor);
  // A software Vulkan device (lavapipe) is named, and said not to be used.
  const Json software = caps.value("software_gpu_name", Json(""));
  const QString software_name =
      !gpu_available && software.is_string() ? software_device_short_name(QString::fromStdString(software.get<std::string>()))
                                             : QString();
  // A graphics processor that failed as the server started is left for the
  // rest of the run; the row says it is not available, the line under it why.
  const bool gpu_failed = !gpu_available && caps.value("gpu_failed", Json(false)) == Json(true);
  // The order decides which reason wins: a probe still running gives none, a failed GPU comes
  // before a software device, and "not detected" is left for when neither applies. The text is
  // also worked out when a GPU is available; the places that show it leave it out then.
  const QString why_not = detecting                 ? QString()
                          : gpu_failed              ? t(QStringLiteral("local_compute_gpu_failed"))
                          : software_name.isEmpty() ? t(QStringLiteral("local_compute_gpu_not_detected"))
                                                    : t(QStringLiteral("local_compute_software_only"))
                                                          .replace(QStringLiteral("{name}"), software_name);
  local_compute.gpu_check->setToolTip(gpu_available ? QString() : why_not);
  local_compute.gpu_status_label->setToolTip(gpu_available ? QString() : why_not);
  if (local_compute_reason) {
    // The whole row is greyed while another source is chosen.
    const QString reason =
        !local_selected ? t(QStringLiteral("local_compute_needs_local"))
                              .replace(QStringLiteral("{local}"), t(QStringLiteral("transcription_mode_local_title")))
        : gpu_available ? QString()
                        : why_not;
    local_compute_reason->setText(reason);
    // An empty reason hides the label, and the height is synced afterwards because the label may
    // have appeared, vanished or changed its length.
    local_compute_reason->setVisible(!reason.isEmpty());
    _sync_model_details_height();
  }
  local_compute.gpu_status_label->setText(detecting                  ? t(QStringLiteral("local_compute_gpu_detecting"))
                                          : gpu_failed               ? t(QStringLiteral("local_compute_unavailable"))
                                          : !shown_name.isEmpty()    ? shown_name
                                          : !software_name.isEmpty() ? software_name
                                                                     : t(QStringLiteral("local_compute_unavailable")));
  // The device the running server computes on, as its log says.
  if (local_compute_in_use) {
    // A value other than "gpu" or "cpu", such as the empty default, leaves the device empty and
    // hides the line.
    const Json running_on = caps.value("running_on", Json(""));
    const QString device = running_on == Json("gpu") && gpu_name.is_string()
                               ? format_gpu_display_name(QString::fromStdString(gpu_name.get<std::string>()))
                           : running_on == Json("cpu") ? t(QStringLiteral("local_compute_cpu"))
                                                       : QString();
    local_compute_in_use->setText(
        device.isEmpty() ? QString() : t(QStringLiteral("local_compute_in_use")).replace(QStringLiteral("{device}"), device));
    local_compute_in_use->setVisible(local_selected && !device.isEmpty());
  }
  // Runs after both boxes have their final state. Qt does not apply a style sheet again when a
  // dynamic property changes, so each frame is repolished to show its new "selected" value.
  for (auto [frame, box] : {std::pair{local_compute.cpu_panel, local_compute.cpu_check},
                            std::pair{local_compute.gpu_panel, local_compute.gpu_check}}) {
    frame->setProperty("selected", box->isChecked());
    repolish(frame);
  }
}

// The name is trimmed and lowercased, so " GPU " asks for the GPU; any other text asks for the
// CPU.
void ModelTab::_on_local_compute_mode_selected(const QString& mode) {
  const QString requested =
      mode.trimmed().toLower() == QLatin1String("gpu") ? QStringLiteral("gpu") : QStringLiteral("cpu");
  const Json caps = _local_compute_capabilities();
  // A GPU request without a GPU never reaches the engine. The refresh sets the boxes back, as the
  // click may already have changed them.
  if (requested == QLatin1String("gpu") && caps.value("gpu_available", Json(false)) != Json(true)) {
    _refresh_local_compute_controls();
    return;
  }
  int threads = local_compute.cpu_threads_slider->value();
  // The engine takes mode and threads together, so a count is needed even when just the mode
  // changes. A slider at 0 falls back to the reported count, and then to 1.
  if (threads == 0) threads = int_value(caps.value("cpu_threads", Json(0)), 0);
  if (threads == 0) threads = 1;
  // An unset command counts as not accepted, and the trace records it like a refusal.
  const bool accepted =
      _args.commands.apply_local_compute_settings && _args.commands.apply_local_compute_settings(requested, threads);
  diag_trace::trace_event(
      "setup_window", "local_compute.selected",
      Json{{"requested", requested.toStdString()}, {"cpu_threads", threads}, {"accepted", accepted}});
  _refresh_local_compute_controls();
}

// The total comes from the argument, else from the core count the last refresh stored, else from
// the count itself; 0 is treated as unknown in both places.
void ModelTab::_update_local_cpu_threads_label(int count, std::optional<int> total) {
  count = std::max(1, count);
  int shown_total = count;
  if (total && *total != 0) {
    shown_total = *total;
  } else if (_local_cpu_logical_cores && *_local_cpu_logical_cores != 0) {
    shown_total = *_local_cpu_logical_cores;
  }
  // The total is never shown below the count: 6 threads against a total of 4 read as 6 of 6.
  shown_total = std::max(count, shown_total);
  if (local_compute.cpu_threads_label)
    local_compute.cpu_threads_label->setText(
        t(interface_texts::count_key(QStringLiteral("local_compute_cores_ratio"), shown_total))
            .replace(QStringLiteral("{count}"), QString::number(count))
            .replace(QStringLiteral("{total}"), QString::number(shown_total)));
}

void ModelTab::_on_local_cpu_threads_previewed(int count) { _update_local_cpu_threads_label(count); }

void ModelTab::_on_local_cpu_threads_changed() {
  if (!local_compute.cpu_threads_slider) return;
  // sliderPosition() is where the handle stands, which can differ from value() while a drag is
  // under way on a slider without tracking.
  int threads = local_compute.cpu_threads_slider->sliderPosition();
  if (threads == 0) threads = 1;
  const QString mode = local_compute.gpu_check->isChecked() ? QStringLiteral("gpu") : QStringLiteral("cpu");
  const bool accepted =
      _args.commands.apply_local_compute_settings && _args.commands.apply_local_compute_settings(mode, threads);
  diag_trace::trace_event("setup_window", "local_compute.cpu_threads_selected",
                          Json{{"cpu_threads", threads}, {"compute_mode", mode.toStdString()}, {"accepted", accepted}});
  _refresh_local_compute_controls();
}

}  // namespace pv
