// How long quit_app takes: with idle services, and with a dictation-mode
// rewrite hanging on a peer that accepts and never answers (the close of
// the own-key service has to cut it). And what the clipboard kept after
// quit costs: the keeper serving a copied text and picture on a private X
// server, its memory once it serves, against its 3 MiB aim.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <xcb/xcb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/cloud/openai_byok_service.h"
#include "core/input/clipboard_keeper.h"
#include "core/config/runtime_settings.h"
#include "core/net/http_sessions.h"
#include "core/runtime/runtime_access.h"
#include "core/settings/auth_manager.h"
#include "main/app_controller.h"
#include "main/app_controller_commands.h"
#include "ui/onboarding/onboarding_window.h"
#include "ui/overlay/overlay.h"
#include "ui/setup/setup_window.h"
#include "ui/tray/sound_cue_player.h"
#include "ui/tray/tray_icon.h"
#include "ui/ui_factory.h"
#include "loopback_socket.h"
#include "private_x_server.h"

namespace {

using namespace pv;

// The controller makes its application object on a screen-less platform.
[[maybe_unused]] const bool OFFSCREEN = qputenv("QT_QPA_PLATFORM", "offscreen");

// Each setter does nothing and each query answers false, so to the controller this overlay is
// inactive, not hidden by the user and without a result to lock or retract.
struct QuietOverlay final : Overlay {
  void set_active(bool) override {}
  bool is_active() const override { return false; }
  void set_loading(bool) override {}
  void update_volume(double) override {}
  bool is_result_locked() const override { return false; }
  void show_result(const QString&, bool, bool, bool) override {}
  void show_result(const QString&, bool, bool, bool, const QStringList&) override {}
  // The callback is dropped without a call: a question put through this overlay gets neither yes
  // nor no.
  void show_choice(const QString&, std::function<void(bool)>, const QString&, const QString&) override {}
  void show_choice(const QString&, std::function<void(bool)>, const QString&, const QString&,
                   const QStringList&) override {}
  bool retract_result() override { return false; }
  void show_untyped_text(const QString&, const QString&) override {}
  void dismiss_immediately() override {}
  void configure(RecordingStateProvider, SettingsProvider) override {}
  void show_idle() override {}
  void show_notice(const QString&, bool, const QStringList&, bool) override {}
  bool set_download_progress(std::int64_t, std::int64_t) override { return false; }
  void close_result() override {}
  bool result_mode() const override { return false; }
  bool user_hidden() const override { return false; }
  void set_user_hidden_silently(bool) override {}
  void set_user_hidden(bool) override {}
  void set_meeting_available(std::function<bool()>) override {}
};

struct QuietTray final : TrayIcon {
  void show_app_message(const QString&, int, const QString&) override {}
  void show() override {}
  bool is_visible() const override { return false; }
  void set_icon(const QIcon&) override {}
  void set_meeting_available(std::function<bool()>) override {}
};

struct QuietWindow final : SetupWindow {
  bool is_visible() const override { return false; }
  bool is_minimized() const override { return false; }
  void show_page(const QString&) override {}
  void raise_and_activate() override {}
  void set_update_state(const Json&) override {}
  void set_update_ready(bool) override {}
  void set_update_prefetching(bool) override {}
  void set_update_installing(bool) override {}
  void set_update_progress(int) override {}
  void set_update_install_error(const QString&) override {}
  void set_update_site_fallback(bool) override {}
  void set_window_icon(const QIcon&) override {}
  // There are no pages behind this window; a caller of the three accessors gets a null pointer and
  // must check it.
  SetupSettingsPage* settings_page() override { return nullptr; }
  SetupAudioFilePage* audio_file_page() override { return nullptr; }
  SetupHistoryPage* history_page() override { return nullptr; }
};

struct QuietCues final : SoundCuePlayer {
  // Reports the cue as played although there is no sound.
  bool play(const QString&) override { return true; }
};

struct QuietWizard final : OnboardingWindow {
  void show() override {}
};

// Hands the controller the doubles above in place of real windows. Each call makes a new object
// that the caller owns; the arguments, tray callbacks and controller included, are ignored, so no
// double can call back into the controller.
struct QuietUi final : UiFactory {
  void disable_transient_popup_animations() override {}
  bool apply_ui_theme(const QString&) override { return false; }
  QIcon taskbar_logo_icon(const QString&) override { return {}; }
  std::unique_ptr<SoundCuePlayer> make_sound_cue_player(const QMap<QString, QString>&) override {
    return std::make_unique<QuietCues>();
  }
  std::unique_ptr<Overlay> make_overlay(const QString&) override { return std::make_unique<QuietOverlay>(); }
  std::unique_ptr<TrayIcon> make_tray_icon(const TrayIconCallbacks&) override { return std::make_unique<QuietTray>(); }
  std::unique_ptr<SetupWindow> make_setup_window(AppController&) override { return std::make_unique<QuietWindow>(); }
  std::unique_ptr<OnboardingWindow> make_onboarding_window(AppController&) override {
    return std::make_unique<QuietWizard>();
  }
};

// Accepts connections and never answers.
class SilentPeer {
 public:
  // There is no accept or read in this class. The kernel completes the handshake for a listening
  // socket, so a client connects, sends its request and then waits for an answer that does not
  // come.
  SilentPeer() {
    sockaddr_in address{};
    _fd = bench::loopback_socket(8, address);
    // The address holds the port in network byte order; the URL built in quit_seconds needs it in
    // the host's.
    _port = ntohs(address.sin_port);
  }
  ~SilentPeer() { ::close(_fd); }
  int port() const { return _port; }

 private:
  int _fd = -1;
  int _port = 0;
};

// One controller in a fresh folder; rewrite true starts a hanging rewrite.
double quit_seconds(bool rewrite, int* workers_at_quit = nullptr) {
  // Declared first and so destroyed last: the folder is removed only after the controller, the
  // services and the peer are gone.
  QTemporaryDir root;
  // Each variable gets a path named after itself in lower case: XDG_RUNTIME_DIR becomes
  // <root>/xdg_runtime_dir, the same name the next lines create and use for the socket. This must
  // be set before the controller is built.
  for (const char* name : {"APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                           "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "HOME"})
    qputenv(name, QDir(root.path()).filePath(QString::fromLatin1(name).toLower()).toUtf8());
  // These two have to exist beforehand: one takes the instance socket and lock, the other the
  // copied release file.
  for (const char* name : {"xdg_runtime_dir", "program"}) QDir().mkpath(QDir(root.path()).filePath(name));
  // The XDG base directory rules ask for a runtime folder that its owner alone can enter.
  QFile::setPermissions(QDir(root.path()).filePath("xdg_runtime_dir"),
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  // The .invalid domain is reserved and does not resolve, so no policy request reaches a real
  // server.
  qputenv("PARLOVANCE_POLICY_BACKEND_URL", "https://policy.invalid");
  const QString program = QDir(root.path()).filePath("program");
  runtime_settings::RuntimeOverrides overrides;
  overrides.project_root = program;
  runtime_settings::set_overrides_for_testing(overrides);
  QFile::copy(QStringLiteral(PARLOVANCE_SOURCE_ROOT "/product-release.json"), program + "/product-release.json");

  // Outlives the controller declared below, so the socket stays open through the whole quit; the
  // service factory also holds it by reference.
  SilentPeer peer;
  QuietUi ui;
  // Starts from the production services; whatever is not replaced below stays real. Replacements
  // must come before the move into the controller.
  ControllerServices s = ControllerServices::production(ui);
  s.program_dir = program;
  s.boot_trace = [](const QString&) {};
  s.write_console_line = [](const QString&) {};
  const QString run = QDir(root.path()).filePath("xdg_runtime_dir");
  // A socket and lock in this run's own folder keep the controller from meeting an instance the
  // user has running.
  s.instance_bridge = [run](SingleInstanceBridge::Callback a, SingleInstanceBridge::Callback b,
                            SingleInstanceBridge::RequestHandler c) {
    SingleInstanceBridge::Options options{run + "/instance.sock", run + "/instance.lock"};
    return std::make_unique<SingleInstanceBridge>(std::move(a), std::move(b), std::move(c), options);
  };
  s.runtime_access = [program] { return std::make_unique<RuntimeAccessManager>(program); };
  s.openai_byok_service = [&peer](AuthManager& auth) {
    return std::make_shared<OpenAIByokService>([&auth] { return auth.settings(); },
                                               http_sessions::default_requests_provider(),
                                               QStringLiteral("http://127.0.0.1:%1/v1").arg(peer.port()));
  };
  s.update_options = [] {
    UpdateController::Options o;
    o.is_development_instance = [] { return true; };
    return o;
  };
  // The last local declared and the first destroyed. Its destructor runs after the elapsed time
  // was taken, so it is not part of the result.
  AppController controller(std::move(s));
  // An unchecked downcast: it holds only while commands() returns an AppControllerCommands. It
  // gives access to the rewrite request and quit_app.
  auto& commands = static_cast<AppControllerCommands&>(controller.commands());
  if (rewrite) {
    // Selects the own-key service before the request is made, so that the rewrite goes to the
    // silent peer.
    controller.auth_manager->update_settings([](AppSettings& st) {
      st.model_source = "byok_openai";
      st.openai_api_key = "sk-bench";
      st.openai_api_key_verified = true;
    });
    commands._request_dictation_mode_processing(1, "some text", Json{{"id", "m"}, {"prompt", "Rewrite."}});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the request is on the wire
  }
  // Read before quitting, while a hanging rewrite still occupies its worker; afterwards the count
  // would no longer show that there was something to cut.
  if (workers_at_quit) *workers_at_quit = controller._threads.running();
  QElapsedTimer timer;
  timer.start();
  commands.quit_app(0);
  // Seconds, as SetIterationTime expects: 250,000,000 ns gives 0.25.
  const double seconds = timer.nsecsElapsed() / 1e9;
  // Drops the override, whose project root lies in the folder about to be removed.
  runtime_settings::set_overrides_for_testing({});
  return seconds;
}

void BM_QuitIdle(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(quit_seconds(false));
}
// Manual time leaves the controller's construction and the 100 ms wait out of the figure; the
// fixed count keeps the library from repeating the costly setup until it is satisfied.
BENCHMARK(BM_QuitIdle)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_QuitWithHangingRewrite(benchmark::State& state) {
  // Holds the last run's count, not a sum or a mean.
  int workers = 0;
  for (auto _ : state) state.SetIterationTime(quit_seconds(true, &workers));
  state.counters["workers_at_quit"] = workers;
}
BENCHMARK(BM_QuitWithHangingRewrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The resident memory the keeper may take while it serves.
constexpr double KEEPER_RESIDENT_AIM_MIB = 3.0;

// A number of kB from /proc/<pid>/<file>, in MiB; 0 without that line.
double proc_mib(pid_t pid, const char* file, const QByteArray& key) {
  QFile f(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(file)));
  // A process that has already gone ends here, and gives 0 just as a missing line does.
  if (!f.open(QIODevice::ReadOnly)) return 0;
  // The key includes the colon, so "Pss:" does not match "Pss_Anon:". For "VmRSS:" the line
  // "VmRSS:    2560 kB" is cut to "2560 kB", then 2560, and returns 2.5.
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith(key)) return line.mid(key.size()).trimmed().split(' ').value(0).toDouble() / 1024.0;
  return 0;
}

// Tells that some client owns the selection, not which one; on the private server that is enough.
// A failed request gives a null reply and counts as not owned.
bool clipboard_owned(xcb_connection_t* c, xcb_atom_t clipboard) {
  auto* reply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr);
  const bool owned = reply && reply->owner != XCB_NONE;
  std::free(reply);
  return owned;
}

// Takes a copy, since it sorts. An even count gives the upper of the two middle values: 1, 2, 3, 4
// returns 3.
double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_KeeperAfterQuit(benchmark::State& state) {
  ChildProcess xvfb;
  if (!bench::start_private_x_server(xvfb)) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  clipboard_keeper::set_program(QStringLiteral(PV_CLIPBOARD_KEEPER_EXE));
  clipboard_keeper::Kept kept;
  // 47 bytes repeated 20 times make 940. With the HTML, the 256 KiB picture of filler bytes and
  // the primary selection, the keeper holds about 0.25 MiB of data.
  const QByteArray text = QByteArray("The quarterly budget review moves to Thursday. ").repeated(20);
  kept.clipboard.formats = {{QStringLiteral("text/plain"), text},
                            {QStringLiteral("text/html"), "<p>" + text + "</p>"},
                            {QStringLiteral("image/png"), QByteArray(256 * 1024, 'p')}};
  kept.primary.formats = {{QStringLiteral("text/plain"), text}};
  // Without a name xcb reads DISPLAY, so this must follow the private server's start. The
  // connection stays open across all runs: an X server by default resets when its last client
  // leaves, which could happen between two keepers.
  xcb_connection_t* x = xcb_connect(nullptr, nullptr);
  const char* name = "CLIPBOARD";
  // The 0 has the server create the atom if needed: unlike PRIMARY, CLIPBOARD is not predefined,
  // and a fresh server may not know it yet.
  auto* atom = xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                     nullptr);
  const xcb_atom_t clipboard = atom ? atom->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(atom);
  std::vector<double> resident, proportional, own;
  for (auto _ : state) {
    // A pid alone does not mean that the keeper serves yet; owning the clipboard shows it.
    const std::optional<pid_t> pid = clipboard_keeper::start(clipboard_keeper::Road::X11, kept);
    if (!pid || !bench::wait_for([&] { return clipboard_owned(x, clipboard); }, 5000)) {
      state.SkipWithError("the keeper did not take the clipboard");
      break;
    }
    // At rest, serving: nothing to wait on but time.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Three views of one process: resident counts shared library pages in full, proportional
    // divides them among the processes mapping them, and private counts just the pages no other
    // process shares.
    resident.push_back(proc_mib(*pid, "status", "VmRSS:"));
    proportional.push_back(proc_mib(*pid, "smaps_rollup", "Pss:"));
    own.push_back(proc_mib(*pid, "smaps_rollup", "Private_Clean:") + proc_mib(*pid, "smaps_rollup", "Private_Dirty:"));
    ::kill(*pid, SIGTERM);
    // Without this wait the next run's ownership check could be met by the old keeper, before the
    // new one has taken over.
    bench::wait_for([&] { return !clipboard_owned(x, clipboard); }, 5000);
    // A placeholder that manual timing requires; the results of this benchmark are the memory
    // counters.
    state.SetIterationTime(1.0);
  }
  xcb_disconnect(x);
  clipboard_keeper::set_program({});
  xvfb.stop(2.0);
  // After an early break these are medians of the runs that finished, or 0 when none did.
  state.counters["keeper_resident_MiB"] = median_of(resident);
  state.counters["keeper_pss_MiB"] = median_of(proportional);
  state.counters["keeper_private_MiB"] = median_of(own);
  state.counters["aim_MiB"] = KEEPER_RESIDENT_AIM_MIB;
  // The verdict uses the unrounded resident median: 3.04 prints as 3.0 and is still "not met". It
  // is only printed and does not fail the benchmark.
  std::fprintf(stderr, "keeper after quit: resident %.1f MiB (proportional %.1f, private %.1f), aim %.0f MiB: %s\n",
               median_of(resident), median_of(proportional), median_of(own), KEEPER_RESIDENT_AIM_MIB,
               median_of(resident) <= KEEPER_RESIDENT_AIM_MIB ? "met" : "not met");
}
BENCHMARK(BM_KeeperAfterQuit)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace
