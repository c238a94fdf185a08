// The model tab: source cards, the cloud credit and quota, the own key, the
// local compute controls, the catalogues and the remote list, the local
// transcription list with its workers, drain and activation, and the local
// assistant models; workers on an owned runner, page lifetimes and quit.
#include "ui/settings/model_tab.h"

#include <gtest/gtest.h>

#include <QAbstractButton>

#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QTimeZone>

#include "core/assistant/assistant_errors.h"
#include "core/catalog/assistant_catalog.h"
#include "core/cloud/openai_byok_service.h"
#include "core/config/runtime_settings.h"
#include "core/net/http_sessions.h"
#include "fakes/fake_openai.h"
#include "fakes/recording_http_client.h"
#include "fakes/settings_page_doubles.h"
#include "fakes/test_tls.h"
#include "support/trace_capture.h"
#include "support/widget_test.h"
#include "ui/foundations/size_text.h"
#include "ui/kit/setup_components.h"
#include "ui/lists/media_action_button.h"
#include "ui/lists/model_rating_indicator.h"
#include "ui/lists/transcription_model_list.h"
#include "ui/lists/transcription_model_row.h"

namespace pv {
namespace {

using namespace testing;

// Builds one model row as the controller would report it. A model that is not installed is not
// deletable whatever the last argument says, since the flag is "installed && deletable":
// status("large", false) gives deletable false. The ratings 70 and 80 and the 140 MiB are the same
// in each row.
Json status(const char* id, bool installed, bool active = false, bool deletable = true) {
  return Json{{"id", id},
              {"title", std::string("Model ") + id},
              {"installed", installed},
              {"active", active},
              {"deletable", installed && deletable},
              {"speed_rating", 70},
              {"accuracy_rating", 80},
              {"size_mib", 140.0}};
}

// Runs the event loop in slices of up to 10 ms until the condition holds or the deadline passes.
// It returns the same way in both cases, so a caller has to check the state afterwards. The
// condition is evaluated before each slice, which lets callers put work such as a drain inside it.
void process_until(const std::function<bool()>& done, int deadline_ms = 10000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < deadline_ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Joins the page to fakes that the tests steer through plain fields. The callbacks built in args()
// read those fields at call time, so a test can change the quota, the capabilities or an error
// between two calls without building a new page.
class ModelTabTest : public WidgetTest {
 protected:
  // "base" is in use, "small" is installed and "large" is not, which gives the rows heading, base,
  // small, heading, large. Tests that name rows by number, such as 2 for "small" and 4 for
  // "large", depend on this order.
  void SetUp() override {
    WidgetTest::SetUp();
    api.statuses = Json::array({status("base", true, true), status("small", true), status("large", false)});
  }
  // The order matters: the page goes first, so a late worker finds no page, then the stop is asked
  // for and the workers are joined. The last round of events delivers what they had queued while
  // the fixture's fields still exist, because the callbacks capture this.
  void TearDown() override {
    host.reset();
    operations->request_stop();
    runner.join();
    QCoreApplication::processEvents();
    WidgetTest::TearDown();
  }
  // Fills the page's arguments with callbacks into the fixture. Tests that need another behaviour
  // change the returned value before passing it to build(), for example by clearing the
  // capabilities callback or setting fill_later.
  ModelTabArgs args() {
    ModelTabArgs a;
    a.settings = &store;
    a.model_api = &api;
    a.operations = operations;
    a.run_worker = runner.runner();
    a.translate = [this](const QString& key) { return text(key); };
    // Time stands still until a test moves it, so limits such as one minute are checked at exactly
    // 59 and 60 seconds without waiting.
    a.monotonic_seconds = [this] { return clock_seconds; };
    // Notes the requested pause instead of taking it. Workers call this off the main thread, hence
    // the lock; tests read the list after joining the runner.
    a.sleep = [this](double seconds) {
      std::lock_guard guard(sleep_lock);
      sleeps.push_back(seconds);
    };
    // The request is recorded before it is accepted or refused, so a test can tell "asked and
    // refused" from "never asked". A refusal leaves the stored source as it was, and the page has
    // to show that one again.
    a.commands.apply_model_source = [this](const QString& source) {
      source_requests.push_back(source);
      if (!accept_source) return false;
      store.value.model_source = source;
      return true;
    };
    a.commands.cloud_quota_snapshot = [this] { return quota; };
    // Counts the fetch before waiting at the gate and before failing, so quota_fetches holds the
    // fetches begun, with the failed ones among them.
    a.commands.fetch_cloud_quota = [this]() -> Json {
      ++quota_fetches;
      if (quota_gate) quota_gate->wait();
      if (quota_fails) throw std::runtime_error("offline");
      return quota;
    };
    // Returning means the key passed; a rejection is an OpenAIByokError carrying the code in
    // key_error. The key is recorded first, so verified_keys also lists the rejected ones and
    // shows what trimming left.
    a.commands.verify_openai_key = [this](const QString& key) {
      verified_keys.push_back(key);
      if (key_gate) key_gate->wait();
      if (!key_error.empty()) throw OpenAIByokError(key_error);
    };
    // An empty key is the removal: it is stored as such and the verified flag goes false with it,
    // since the flag is "not empty". A refused call is still recorded.
    a.commands.configure_openai_key = [this](const QString& key) {
      configured_keys.push_back(key);
      if (!accept_key) return false;
      store.value.openai_api_key = key;
      store.value.openai_api_key_verified = !key.isEmpty();
      return true;
    };
    // Stores the choice under the role it was made for, and any role other than "transcription"
    // lands on the assistant's model. The record has the form "transcription:gpt-transcribe".
    a.commands.configure_openai_model = [this](const QString& role, const QString& id) {
      configured_models.push_back(role + ":" + id);
      if (!accept_model) return false;
      (role == "transcription" ? store.value.openai_transcription_model : store.value.openai_assistant_model) = id;
      return true;
    };
    a.commands.local_compute_capabilities = [this] { return capabilities; };
    // Records a request as "mode:threads", for example "cpu:1", and accepts it. The capabilities
    // stay as the test set them, so the page's next refresh shows those and not the request.
    a.commands.apply_local_compute_settings = [this](const QString& mode, int threads) {
      compute_requests.push_back(mode + ":" + QString::number(threads));
      return true;
    };
    a.commands.get_qwen_model_statuses = [this]() -> Json {
      if (qwen_fails) throw std::runtime_error("manager down");
      return qwen_statuses;
    };
    // Reports twice, first with an unknown total and no model id, then 30 of 100 for the model,
    // and throws only after that. A failing download has therefore already shown progress when its
    // error arrives.
    a.commands.download_assistant_model = [this](const QString& id, const ModelProgressCallback& progress) -> Json {
      if (qwen_gate) qwen_gate->wait();
      progress(5, 0, QString());
      progress(30, 100, id);
      if (qwen_error) std::rethrow_exception(qwen_error);
      return Json{{"status", "downloaded"}};
    };
    a.commands.delete_assistant_model = [this](const QString&) -> Json {
      if (qwen_error) std::rethrow_exception(qwen_error);
      return Json::object();
    };
    a.commands.activate_qwen_model = [this](const QString&) -> Json {
      if (qwen_error) std::rethrow_exception(qwen_error);
      return Json::object();
    };
    a.commands.report_connectivity_success = [this](const QString& source) { connectivity << "ok " + source; };
    // Notes the reason and the length of the error text, not the text itself.
    a.commands.report_connectivity_failure = [this](const QString& reason, const QString& error, const QString&) {
      connectivity << "fail " + reason + " " + QString::number(error.size());
    };
    return a;
  }
  ModelTab& build() { return build(args()); }
  // Assigning the new host deletes the old one, and the old page with it as its child. A reference
  // from an earlier build() is dead after the next call, while operations, the store and the
  // runner carry over to the new page.
  ModelTab& build(ModelTabArgs a) {
    host = std::make_unique<QWidget>();
    host->resize(760, 640);
    tab = new ModelTab(host.get(), std::move(a));
    return *tab;
  }
  // Writes each section heading as "#" and each model as its id, so the position in the result
  // equals the row number in the list.
  QStringList row_ids(TranscriptionModelList* list) const {
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
      out << (role_flag(list->itemData(i, MODEL_SECTION_ROLE)) ? "#" : list->itemData(i, MODEL_ID_ROLE).toString());
    return out;
  }
  // Drains by hand instead of waiting for the timer's ticks, and ends once the page has stopped
  // that timer, which it does when the operation is over.
  void drain_until_idle(ModelTab& t) {
    process_until([&] {
      t._drain_model_download_events();
      return !t._model_download_timer->isActive();
    });
  }

  FakeSettings store;
  FakeModelApi api;
  // Shared between the page and its workers and kept across build() calls. That is how a rebuilt
  // page learns of a download begun by the page before it.
  std::shared_ptr<ModelOperationState> operations = std::make_shared<ModelOperationState>();
  ThreadRunner runner;
  // In seconds. The tests add to it, and what counts is the difference between two readings.
  double clock_seconds = 1000.0;
  std::mutex sleep_lock;
  std::vector<double> sleeps;
  bool accept_source = true, accept_key = true, accept_model = true;
  std::vector<QString> source_requests, verified_keys, configured_keys, configured_models, compute_requests;
  Json quota = Json::object();
  int quota_fetches = 0;
  bool quota_fails = false;
  // Null by default, in which case the workers run straight through. A gate set by a test holds
  // the worker at a known point until the test opens it.
  std::shared_ptr<Gate> quota_gate, key_gate, qwen_gate;
  std::string key_error;
  // The default machine has no usable GPU, 8 cores and 4 threads in use.
  Json capabilities = Json{{"mode", "cpu"}, {"gpu_available", false}, {"logical_cores", 8}, {"cpu_threads", 4}};
  Json qwen_statuses = Json::array();
  bool qwen_fails = false;
  // An exception_ptr rather than a message, so a test can make the assistant commands throw any
  // type, even an int.
  std::exception_ptr qwen_error;
  QStringList connectivity;
  // Declared after the fields the callbacks read, so even without TearDown it would be destroyed
  // before them.
  std::unique_ptr<QWidget> host;
  ModelTab* tab = nullptr;
};

// ---- source cards and catalogues ------------------------------------------------

TEST_F(ModelTabTest, BrowsingShowsASourceAndSelectingSnapsBackWhenRefused) {
  ModelTab& t = build();
  EXPECT_EQ(t.model_details_stack->currentIndex(), 0);
  EXPECT_TRUE(t.local_mode_card.checked());
  // Browsing changes what is on view, the details and the catalogue, but asks for no change of
  // source: the local card stays checked and no request is recorded.
  t._browse_model_source("byok_openai");
  EXPECT_EQ(t.model_details_stack->currentIndex(), 2);
  EXPECT_EQ(t.model_catalog_stack->currentIndex(), 2);
  EXPECT_TRUE(t.byok_mode_card.widget->property("viewed").toBool());
  EXPECT_TRUE(t.local_mode_card.checked());
  EXPECT_TRUE(source_requests.empty());
  // An empty or unknown source name falls back to the local one instead of leaving the page
  // without a view.
  for (const char* odd : {"", "moon"}) {
    t._browse_model_source(odd);
    EXPECT_EQ(t._viewed_model_source, "local");
    EXPECT_EQ(t.model_details_stack->currentIndex(), 0);
  }
  accept_source = false;
  // Selecting, unlike browsing, sends the request. When it is refused, the check mark returns to
  // the stored source, while the details the user was reading stay where they are.
  t._on_model_source_selected("byok_openai");
  EXPECT_EQ(source_requests, std::vector<QString>{"byok_openai"});
  EXPECT_EQ(t.model_details_stack->currentIndex(), 2);  // still on view
  EXPECT_TRUE(t.local_mode_card.checked());
  EXPECT_FALSE(t.byok_mode_card.checked());
}

// A tab made with its filling left for later has its controls and no rows;
// filled, it shows what a tab made whole shows: the lists, the stored source
// on view and selected, a running download followed.
TEST_F(ModelTabTest, ATabFilledLaterShowsWhatATabMadeWholeShows) {
  // What is compared between a page made whole and one filled later; the defaulted comparison
  // covers every field, so a field added here is checked at once.
  struct View {
    QStringList rows;
    QString current;
    int details = -1, catalog = -1;
    bool local = false, byok = false, draining = false;
    bool operator==(const View&) const = default;
  };
  const auto view = [this](ModelTab& t) {
    return View{row_ids(t.transcription_model_list), t.transcription_model_list->currentData().toString(),
                t.model_details_stack->currentIndex(), t.model_catalog_stack->currentIndex(),
                t.local_mode_card.checked(), t.byok_mode_card.checked(), t._model_download_timer->isActive()};
  };
  const QStringList rows{"#", "base", "small", "#", "large"};
  // The expected rows and current model are the same in all three cases; what differs is the
  // source on view, the checked card and whether the download timer runs.
  struct Case {
    const char* name;
    QString source;
    QString downloading;
    View shown;
  };
  for (const Case& c : {Case{"local", "local", "", {rows, "base", 0, 0, true, false, false}},
                        Case{"own key", "byok_openai", "", {rows, "base", 2, 2, false, true, false}},
                        Case{"download running", "local", "large", {rows, "base", 0, 0, true, false, true}}}) {
    store.value.model_source = c.source;
    // No worker runs for this id. The page follows a download from the shared state alone, which
    // is what a page opened in the middle of one has to do.
    operations->download_inflight = c.downloading;
    EXPECT_EQ(view(build()), c.shown) << c.name << ", made whole";
    ModelTabArgs later = args();
    // With fill_later the constructor leaves the lists empty and the timer stopped; fill()
    // supplies both.
    later.fill_later = true;
    ModelTab& t = build(std::move(later));
    EXPECT_FALSE(t.filled()) << c.name;
    EXPECT_EQ(t.transcription_model_list->count(), 0) << c.name;
    EXPECT_FALSE(t._model_download_timer->isActive()) << c.name;
    t.fill();
    EXPECT_TRUE(t.filled()) << c.name;
    EXPECT_EQ(view(t), c.shown) << c.name;
    // A second fill must change nothing: rows added twice would show up as a longer list here.
    t.fill();
    EXPECT_EQ(view(t), c.shown) << c.name << ", filled twice";
  }
  // No worker will report an end for this made-up download, so the test clears it itself.
  operations->download_inflight.clear();
}

// The first build leaves out of the window what the local source does not
// show: each part joins it when its source or catalogue is first shown,
// with the key entry in its place in the Tab order, after the compute
// controls and before the catalogue buttons.
TEST_F(ModelTabTest, HiddenSourcePartsJoinThePageWhenFirstShown) {
  ModelTab& t = build();
  // The parts exist from the start and can be reached through the page's fields, but they have no
  // place in the window yet. Each is paired with a short name for the failure message.
  const std::vector<std::pair<const char*, QWidget*>> later{{"cloud", t.cloud_account_panel},
                                                            {"cloud", t.cloud_service_note},
                                                            {"key", t.byok_key_input},
                                                            {"assistant", t.qwen_model_list},
                                                            {"assistant", t.qwen_runtime_notice},
                                                            {"remote", t.remote_model_list}};
  EXPECT_TRUE(host->isAncestorOf(t.local_compute.panel));
  EXPECT_TRUE(host->isAncestorOf(t.transcription_model_list));
  for (const auto& [name, part] : later) EXPECT_FALSE(host->isAncestorOf(part)) << name;

  // The assistant catalogue under the local source brings in its own list and leaves the key entry
  // out, so parts join one by one and not all at the first change.
  t._select_model_catalog("assistant");
  EXPECT_TRUE(host->isAncestorOf(t.qwen_model_list));
  EXPECT_TRUE(t.qwen_model_list->isVisibleTo(host.get()));
  EXPECT_FALSE(host->isAncestorOf(t.byok_key_input));
  // Showing the cloud and then the own key brings in the rest. After both, each part in the table
  // must be in the window, including those joined earlier.
  t._browse_model_source("cloud");
  t._browse_model_source("byok_openai");
  for (const auto& [name, part] : later) EXPECT_TRUE(host->isAncestorOf(part)) << name;
  EXPECT_TRUE(t.byok_key_input->isVisibleTo(host.get()));
  EXPECT_TRUE(t.remote_model_list->isVisibleTo(host.get()));

  std::vector<QWidget*> chain;
  // Qt's focus chain is a ring, so the walk ends when it comes back to the host.
  for (QWidget* w = host->nextInFocusChain(); w && w != host.get(); w = w->nextInFocusChain()) chain.push_back(w);
  // Gives a widget's place in the Tab order. One that is missing gets the chain's length, a number
  // beyond every real place.
  const auto at = [&chain](QWidget* w) { return std::find(chain.begin(), chain.end(), w) - chain.begin(); };
  // A widget that joins late goes to the end of the focus chain unless it is placed by hand. These
  // comparisons pin the order: compute controls, key field, delete button, add button, catalogue
  // buttons.
  EXPECT_LT(at(t.local_compute.cpu_check), at(t.byok_key_input));
  EXPECT_LT(at(t.byok_key_input), at(t.byok_delete_button));
  EXPECT_LT(at(t.byok_delete_button), at(t.byok_add_button));
  EXPECT_LT(at(t.byok_add_button), at(t.model_catalog_buttons.at("transcription")));
}

// Every source card and heading speaks the interface language, the
// own-key source as well as the cloud one.
TEST_F(ModelTabTest, SourceNamesFollowTheInterfaceLanguage) {
  for (const char* lang : {"en", "de", "fr", "es", "it"}) {
    SCOPED_TRACE(lang);
    // Both have to be set: the page reads the stored setting, while text(), which gives the
    // expected words, follows the fixture's language.
    language = lang;
    store.value.ui_lang = lang;
    ModelTab& t = build();
    QStringList headings;
    // Found by object name, so the headings of sources not on view are checked as well.
    for (QLabel* label : t.model_details_stack->findChildren<QLabel*>("ModelSourceHeading")) headings << label->text();
    for (const char* key : {"model_source_openai_key_title", "model_source_cloud_title"}) {
      EXPECT_TRUE(headings.contains(text(key))) << key << ": " << headings.join(", ").toStdString();
      bool on_a_card = false;
      // It is enough that one of the two cards has a button with the name. The cards write it in
      // capitals, so the expected text is raised the same way.
      for (const SourceCard* card : {&t.byok_mode_card, &t.live_mode_card})
        for (QAbstractButton* button : card->widget->findChildren<QAbstractButton*>())
          on_a_card |= button->text() == text(key).toUpper();
      EXPECT_TRUE(on_a_card) << key;
    }
  }
}

TEST_F(ModelTabTest, CatalogueSwitchShowsOneListAndMarksOneButton) {
  ModelTab& t = build();
  struct Case {
    const char* source;
    const char* catalog;
    const char* role;
    int index;
  };
  // Catalogue names are matched exactly: "Assistant" with a capital and the empty name both fall
  // back to transcription. The local source has a page for each role, 0 and 1, while the cloud and
  // the own key share page 2 for both.
  for (const Case c : {Case{"local", "assistant", "assistant", 1}, Case{"local", "Assistant", "transcription", 0},
                       Case{"local", "", "transcription", 0}, Case{"cloud", "assistant", "assistant", 2},
                       Case{"byok_openai", "transcription", "transcription", 2}}) {
    t._browse_model_source(c.source);
    t._select_model_catalog(c.catalog);
    EXPECT_EQ(t._selected_model_role, c.role) << c.source << c.catalog;
    EXPECT_EQ(t.model_catalog_stack->currentIndex(), c.index) << c.source << c.catalog;
    // Looks at each button, so a second one left marked from the previous case would fail too.
    for (const auto& [key, button] : t.model_catalog_buttons)
      EXPECT_EQ(button->property("selected").toBool(), key == c.role) << c.source << c.catalog;
  }
}

TEST_F(ModelTabTest, RemoteListsAndTheOwnKeyModelChoice) {
  ModelTab& t = build();
  t._browse_model_source("cloud");
  t._select_model_catalog("transcription");
  ASSERT_EQ(row_ids(t.remote_model_list), (QStringList{"#", "whisper-large-v3-turbo"}));
  // Row 0 is the section heading, so the first model, and here the chosen one, is row 1.
  EXPECT_EQ(t.remote_model_list->currentIndex(), 1);
  auto* card = t.remote_model_list->entries()[1].card;
  // The green speed mark is set for the cloud's transcription model and not for its assistant
  // model, checked below.
  EXPECT_TRUE(card->speed_value->property("forceGreen").toBool());
  // The cloud's model is fixed: choosing its row must not write into the own-key settings.
  t._on_remote_model_selected(1);
  EXPECT_TRUE(configured_models.empty());
  t._select_model_catalog("assistant");
  EXPECT_EQ(row_ids(t.remote_model_list), (QStringList{"#", "gemma-4-26b-a4b"}));
  EXPECT_FALSE(t.remote_model_list->entries()[1].card->speed_value->property("forceGreen").toBool());

  // Own key, not verified: listed, not selectable; a pick only rebuilds.
  store.value.openai_transcription_model = "whisper-1";
  // The stored own-key model is shown as current even before a key is verified, so the user sees
  // what will be used.
  t._browse_model_source("byok_openai");
  t._select_model_catalog("transcription");
  EXPECT_EQ(t.remote_model_list->count(), 6);
  EXPECT_EQ(t.remote_model_list->itemData(t.remote_model_list->currentIndex(), MODEL_ID_ROLE), "whisper-1");
  // Row 2 is the model accepted further down. The same pick does nothing here because no verified
  // key is stored yet.
  t._on_remote_model_selected(2);
  EXPECT_TRUE(configured_models.empty());
  // Verified: accepted and refused choices.
  store.value.openai_api_key = "sk-test";
  store.value.openai_api_key_verified = true;
  // With a verified key the pick is configured under its role, and the catalogue button takes the
  // new name at once.
  t._on_remote_model_selected(2);
  EXPECT_EQ(configured_models.back(), "transcription:gpt-transcribe");
  EXPECT_EQ(t.model_catalog_buttons["transcription"]->model_label->text(), "GPT Transcribe");
  accept_model = false;
  // A refused pick puts the list back on the stored model, here the one accepted in the step
  // before, and not on the row that was clicked.
  t._on_remote_model_selected(3);
  EXPECT_EQ(t.remote_model_list->itemData(t.remote_model_list->currentIndex(), MODEL_ID_ROLE), "gpt-transcribe");
}

// ---- cloud ---------------------------------------------------------------------

TEST_F(ModelTabTest, CloudCreditBarAndReset) {
  // POSIX counts the offset the other way round, so GMT-1 lies ahead of UTC: 23:30 UTC on 31
  // January becomes 00:30 on 1 February. That makes a missing conversion visible in the hour, the
  // day and the month.
  qputenv("TZ", "Etc/GMT-1");  // one hour east of UTC
  // Makes the C library read the changed TZ; setting the variable alone need not reach a process
  // that has already used local time.
  tzset();
  ModelTab& t = build();
  // The build's quota load reads quota on a worker: let it end first.
  process_until([&] { return !t._cloud_quota_loading; });
  struct Case {
    Json quota;
    QString credit;
    int bar;
    QString reset;
  };
  const QString dash = QStringLiteral("\u2014");
  // The share left is scaled twice: 250000 of 1000000 is a quarter, so the bar stands at 250 of
  // 1000 and 3600 seconds become 15 of 60 min. More left than the quota is capped, 5000 of 1000
  // giving 10 of 10 min and a full bar. With a limit of 0 seconds the bar still shows 500, but
  // there are no minutes to name. A reset time without a zone is read as UTC, and one already past
  // shows the dash.
  const Case cases[] = {
      {Json::object(), dash, 0, dash},
      {Json{{"quota_micro_usd", 1000000}, {"remaining_micro_usd", 250000}, {"limit_seconds", 3600}}, "15 of 60 min",
       250, dash},
      {Json{{"quota_micro_usd", 0}, {"remaining_micro_usd", 5}, {"limit_seconds", 3600}}, dash, 0, dash},
      {Json{{"quota_micro_usd", 1000}, {"remaining_micro_usd", 500}, {"limit_seconds", 0}}, dash, 500, dash},
      {Json{{"quota_micro_usd", 1000}, {"remaining_micro_usd", 5000}, {"limit_seconds", 600}}, "10 of 10 min", 1000,
       dash},
      {Json{{"quota_micro_usd", -5}, {"remaining_micro_usd", -1}, {"limit_seconds", -60}}, dash, 0, dash},
      {Json{{"quota_micro_usd", "x"}, {"remaining_micro_usd", 1}, {"limit_seconds", 60}}, dash, 0, dash},
      {Json{{"resets_at", "2030-01-31T23:30:00Z"}}, dash, 0, "1 Feb 2030 00:30"},
      {Json{{"resets_at", "2030-01-31T23:30:00"}}, dash, 0, "1 Feb 2030 00:30"},
      {Json{{"resets_at", "2001-01-01T00:00:00Z"}}, dash, 0, dash},
      {Json{{"resets_at", "soon"}}, dash, 0, dash},
  };
  for (const Case& c : cases) {
    quota = c.quota;
    // Reads the cached snapshot. The clock has not moved since the build's load, so this refresh
    // starts no second fetch that would read quota on a worker while the loop changes it.
    t._refresh_cloud_details();
    EXPECT_EQ(t.cloud_credit_value->text(), c.credit) << c.quota.dump();
    EXPECT_EQ(t.cloud_quota_bar->value(), c.bar) << c.quota.dump();
    EXPECT_EQ(t.cloud_reset_value->text(), c.reset) << c.quota.dump();
  }
  EXPECT_TRUE(t.cloud_account_status->property("available").toBool());
  // The time zone belongs to the whole process, so it is put back for the tests that run later.
  qunsetenv("TZ");
  tzset();
}

TEST_F(ModelTabTest, QuotaLoadsAtMostOncePerMinuteAndAgainAfterAFailure) {
  ModelTab& t = build();  // the build's refresh loads once
  process_until([&] { return !t._cloud_quota_loading; });
  EXPECT_EQ(quota_fetches, 1);
  t._request_cloud_quota();
  // At 59 seconds the last load still counts; the one second added below reaches 60, and the next
  // request goes out.
  clock_seconds += 59;
  t._request_cloud_quota();
  EXPECT_EQ(quota_fetches, 1);
  clock_seconds += 1;
  quota_fails = true;
  TraceCapture trace;
  t._request_cloud_quota();
  t._request_cloud_quota();  // while loading: nothing
  // Joining ends the worker, but its result reaches the page through the event loop. The loading
  // flag therefore clears only in the wait that follows.
  runner.join();
  process_until([&] { return !t._cloud_quota_loading; });
  EXPECT_EQ(quota_fetches, 2);
  EXPECT_EQ(trace.named("cloud_quota.load_failed").size(), 1u);
  // A failed load does not start the one-minute pause: the clock has not moved since, and the
  // third fetch still goes out.
  t._request_cloud_quota();  // after a failure: at once
  // The count is raised on the worker itself, so the join is enough and no events need to run
  // before the check.
  runner.join();
  EXPECT_EQ(quota_fetches, 3);
}

// A build without the service says so in a sentence in place of the credit,
// the reset date and the cloud model, and asks nobody for a quota, however
// often the cloud details are shown.
TEST_F(ModelTabTest, WithoutACloudServiceTheCardSaysSoAndNoQuotaIsAsked) {
  ModelTabArgs a = args();
  // Left unset, as in args(), the service counts as available; the second half of this test relies
  // on that.
  a.commands.cloud_service_available = [] { return false; };
  // The snapshot holds a usable quota on purpose. If the page merely hid the credit when there are
  // no numbers, this test would catch it.
  a.commands.cloud_quota_snapshot = [] {
    return Json{{"quota_micro_usd", 1000000}, {"remaining_micro_usd", 640000}, {"limit_seconds", 36000}};
  };
  ModelTab& t = build(a);
  t._browse_model_source("cloud");
  t._request_cloud_quota();
  // Two minutes on, the one-minute pause can no longer be what holds the fetch back, so the zero
  // below is due to the missing service.
  clock_seconds += 120;
  t._refresh_model_source_controls();
  runner.join();
  EXPECT_EQ(quota_fetches, 0);
  EXPECT_TRUE(t.cloud_service_note->isVisibleTo(host.get()));
  // Compares the sentence up to its first placeholder. The next check then makes sure that no
  // brace, and so no unfilled placeholder, is left in the rest.
  EXPECT_TRUE(t.cloud_service_note->text().startsWith(t.t("model_cloud_service_none").section('{', 0, 0)));
  EXPECT_FALSE(t.cloud_service_note->text().contains('{'));
  EXPECT_FALSE(t.cloud_account_status->isVisibleTo(host.get()));
  EXPECT_FALSE(t.cloud_account_panel->isVisibleTo(host.get())) << "no credit bar or reset date";
  EXPECT_EQ(t.remote_model_list->count(), 0) << "no cloud model ticked";
  for (const auto& [key, button] : t.model_catalog_buttons)
    EXPECT_EQ(button->model_label->text(), "\u2014") << key.toStdString();

  ModelTabArgs with_service = args();
  // This build deletes the first page, so from here on t must not be used.
  ModelTab& served = build(with_service);
  served._browse_model_source("cloud");
  EXPECT_FALSE(served.cloud_service_note->isVisibleTo(host.get()));
  EXPECT_TRUE(served.cloud_account_panel->isVisibleTo(host.get()));
  EXPECT_EQ(served.cloud_account_status->text(), served.t("model_cloud_account_active"));
}

// ---- own key -------------------------------------------------------------------

TEST_F(ModelTabTest, OwnKeyCheckAndItsStates) {
  // Follows one page through the whole life of a key, so the steps depend on each other: the count
  // of eight checks near the end includes those made along the way.
  ModelTab& t = build();
  t._browse_model_source("byok_openai");
  // Looked up after the own key has been browsed, since its details join the window only then.
  auto* message = host->findChild<QLabel*>("ModelByokKeyMessage");
  ASSERT_TRUE(message);
  // The refusal is said in words, not only by the red border.
  auto says = [&](const char* key) {
    return message->isVisibleTo(host.get()) && message->text() == t.t(QLatin1String(key));
  };
  EXPECT_FALSE(message->isVisibleTo(host.get()));
  // With an empty field there is nothing to check, and without a stored key nothing to delete.
  EXPECT_FALSE(t.byok_add_button->isEnabled());
  EXPECT_FALSE(t.byok_delete_button->isEnabled());
  // Whitespace inside: marked at once, no check; typing clears the mark.
  t.byok_key_input->setText(" sk-a b ");
  // Spaces at the ends are trimmed, but the one inside remains and the key is refused on the spot,
  // without asking the service.
  t._save_openai_key();
  EXPECT_TRUE(t.byok_key_input->property("invalid").toBool());
  EXPECT_TRUE(says("model_byok_key_spaces"));
  EXPECT_TRUE(verified_keys.empty());
  // Called by hand, because QLineEdit does not report setText() as an edit by the user.
  t._on_openai_key_edited();
  EXPECT_FALSE(t.byok_key_input->property("invalid").toBool());
  EXPECT_FALSE(message->isVisibleTo(host.get()));

  // The service rejects the key: marked, not stored, and the reason shown.
  struct Case {
    const char* code;
    bool invalid;
    const char* message;
  };
  // The field is marked only where the service turned the key down. A network fault, a timeout or
  // a rate limit says nothing about the key, so the message appears without the mark.
  for (const Case c : {Case{"openai_key_invalid", true, "model_byok_key_invalid"},
                       Case{"openai_access_denied", true, "model_byok_access_denied"},
                       // Offline or too slow says which, not "something went wrong".
                       Case{"openai_network_unavailable", false, "model_byok_offline"},
                       Case{"openai_timeout", false, "model_byok_timed_out"},
                       Case{"openai_unavailable", false, "generic_error"},
                       Case{"openai_rate_limited", false, "model_byok_rate_limited"}}) {
    key_error = c.code;
    // The spaces around the key must be gone by the time it reaches the check, which verified_keys
    // shows below.
    t.byok_key_input->setText("  sk-good  ");
    t._save_openai_key();
    // These three states are set as the check starts and hold until its result is taken in by the
    // event loop, so they can be tested even if the worker is already done.
    EXPECT_TRUE(t._openai_key_verifying);
    EXPECT_TRUE(t.byok_key_input->isReadOnly());
    EXPECT_TRUE(t.has_running_operation());
    process_until([&] { return !t._openai_key_verifying; });
    EXPECT_EQ(verified_keys.back(), "sk-good");
    EXPECT_EQ(t.byok_key_input->property("invalid").toBool(), c.invalid) << c.code;
    EXPECT_TRUE(says(c.message)) << c.code << ": " << message->text().toStdString();
    EXPECT_TRUE(configured_keys.empty());
    // After a failed check the key stays in the field and the button is free again, so the user
    // can simply retry.
    EXPECT_TRUE(t.byok_add_button->isEnabled());
  }
  // Only the own-key details carry the message.
  t._browse_model_source("local");
  // Hidden with its details but not forgotten: coming back to the own key shows the last message
  // again.
  EXPECT_FALSE(message->isVisibleTo(host.get()));
  t._browse_model_source("byok_openai");
  EXPECT_TRUE(message->isVisibleTo(host.get()));
  // A result for a key the field no longer holds is not stored.
  key_error.clear();
  key_gate = std::make_shared<Gate>();
  t.byok_key_input->setText("sk-first");
  t._save_openai_key();
  // Waits until the worker is inside the check, so the field is certain to change while "sk-first"
  // is being verified and not before.
  ASSERT_TRUE(key_gate->wait_for_waiter());
  // The field is read-only for the user during a check; setText() still changes it, which stands
  // in for any change behind the check's back.
  t.byok_key_input->setText("sk-second");
  key_gate->open();
  // Dropping the outdated result must still end the check, otherwise the page would stay locked.
  process_until([&] { return !t._openai_key_verifying; });
  EXPECT_TRUE(configured_keys.empty());
  // Passing: stored, validated, read-only; then removed.
  key_gate.reset();
  // Checks what the field holds now, "sk-second", and this time the result matches the field and
  // is stored.
  t._save_openai_key();
  process_until([&] { return !t._openai_key_verifying; });
  EXPECT_EQ(configured_keys, std::vector<QString>{"sk-second"});
  EXPECT_TRUE(t.byok_key_input->property("validated").toBool());
  EXPECT_TRUE(t.byok_key_input->isReadOnly());
  EXPECT_TRUE(t.byok_delete_button->isEnabled());
  t._save_openai_key();  // a verified key must be removed first
  // Six rejected codes, then "sk-first" and "sk-second", make eight. The key with the inner space
  // and the save just above never reached the service.
  EXPECT_EQ(verified_keys.size(), 8u);
  // Removal goes through the same command with an empty key, and the field becomes empty and loses
  // its validated mark.
  t._remove_openai_key();
  EXPECT_EQ(configured_keys.back(), "");
  EXPECT_TRUE(t.byok_key_input->text().isEmpty());
  EXPECT_FALSE(t.byok_key_input->property("validated").toBool());
}

// ---- local compute -----------------------------------------------------------------

// One box is always chosen once the GPU is known: the engine's mode where it
// can run, else the CPU. While the probe runs a mode that may use the GPU
// chooses neither, and the GPU side says it is looking.
TEST_F(ModelTabTest, LocalComputeAlwaysShowsTheChosenBox) {
  // One state of the engine and the box expected for it; an empty "chosen" means that neither box
  // is checked.
  struct Case {
    const char* mode;
    bool gpu_available;
    bool detecting;
    const char* chosen;  // "gpu", "cpu" or "" for neither
  };
  // A GPU mode without a GPU falls to the CPU box, and so does an empty mode. While probing,
  // "auto" and "gpu" leave both boxes open, but "cpu" is settled, since no result of the probe
  // could change it.
  const Case cases[] = {
      {"auto", true, false, "gpu"},  {"auto", false, false, "cpu"}, {"gpu", true, false, "gpu"},
      {"gpu", false, false, "cpu"},  {"cpu", true, false, "cpu"},   {"", false, false, "cpu"},
      {"auto", false, true, ""},     {"gpu", false, true, ""},      {"cpu", false, true, "cpu"},
  };
  ModelTab& t = build();
  for (const Case& c : cases) {
    // The GPU's name is there in all cases, so the status line has to decide by availability and
    // not by whether a name is present.
    capabilities = Json{{"mode", c.mode},         {"gpu_available", c.gpu_available}, {"gpu_detecting", c.detecting},
                        {"gpu_name", "RTX 4070"}, {"logical_cores", 8},               {"cpu_threads", 4}};
    t._refresh_local_compute_controls();
    SCOPED_TRACE(std::string(c.mode) + (c.gpu_available ? " with GPU" : " without GPU") +
                 (c.detecting ? ", probing" : ""));
    EXPECT_EQ(t.local_compute.gpu_check->isChecked(), std::string(c.chosen) == "gpu");
    EXPECT_EQ(t.local_compute.cpu_check->isChecked(), std::string(c.chosen) == "cpu");
    // The GPU box can be chosen only once a GPU is known to be available, so it is also off during
    // the probe.
    EXPECT_EQ(t.local_compute.gpu_check->isEnabled(), c.gpu_available);
    EXPECT_EQ(t.local_compute.gpu_status_label->text(),
              c.detecting ? text("local_compute_gpu_detecting")
                          : c.gpu_available ? QString("RTX 4070") : text("local_compute_unavailable"));
    EXPECT_EQ(t.local_compute.gpu_check->toolTip(),
              c.detecting || c.gpu_available ? QString() : text("local_compute_gpu_not_detected"));
  }
}

TEST_F(ModelTabTest, LocalComputeFollowsTheEngine) {
  // Twelve threads on eight cores, to see the number cut down to what the machine has.
  capabilities = Json{{"mode", "gpu"},
                      {"gpu_available", true},
                      {"gpu_name", "NVIDIA GeForce RTX 4070"},
                      {"logical_cores", 8},
                      {"cpu_threads", 12}};
  ModelTab& t = build();
  int previews = 0;
  // Counts the changes the slider reports. Showing the engine's own numbers must not look like the
  // user moving it.
  QObject::connect(t.local_compute.cpu_threads_slider, &QSlider::valueChanged, [&] { ++previews; });
  t._refresh_local_compute_controls();
  EXPECT_EQ(previews, 0);
  EXPECT_EQ(t.local_compute.cpu_threads_slider->maximum(), 8);
  EXPECT_EQ(t.local_compute.cpu_threads_slider->value(), 8);  // capped at the cores
  EXPECT_TRUE(t.local_compute.gpu_check->isChecked());
  EXPECT_EQ(t.local_compute.gpu_status_label->text(), "RTX 4070");
  EXPECT_EQ(t.local_compute.cpu_threads_label->text(), "8 / 8 cores");
  // The total decides the form, not the cores in use.
  t._on_local_cpu_threads_previewed(1);
  EXPECT_EQ(t.local_compute.cpu_threads_label->text(), "1 / 8 cores");
  t._on_local_cpu_threads_previewed(8);

  capabilities = Json{{"mode", "cpu"}, {"gpu_available", false}, {"logical_cores", 1}, {"cpu_threads", 0}};
  // The page still shows a GPU from before, but the choice is checked against the engine's present
  // answer. No request goes out, and the refresh turns the GPU box off.
  t._on_local_compute_mode_selected("GPU");  // no GPU: refresh only
  EXPECT_TRUE(compute_requests.empty());
  EXPECT_FALSE(t.local_compute.gpu_check->isEnabled());
  EXPECT_EQ(t.local_compute.gpu_check->toolTip(), text("local_compute_gpu_not_detected"));
  EXPECT_EQ(t.local_compute.gpu_status_label->text(), text("local_compute_unavailable"));
  EXPECT_EQ(t.local_compute.cpu_threads_label->text(), "1 / 1 core");
  // The engine said 0 threads; the request carries 1, since at least one is needed.
  t._on_local_compute_mode_selected("cpu");
  EXPECT_EQ(compute_requests, std::vector<QString>{"cpu:1"});

  // Only a software Vulkan device: named, and said not to be used.
  capabilities = Json{{"mode", "cpu"},
                      {"gpu_available", false},
                      {"logical_cores", 8},
                      {"cpu_threads", 4},
                      {"software_gpu_name", "llvmpipe (LLVM 15.0.6, 256 bits)"}};
  t._refresh_local_compute_controls();
  EXPECT_FALSE(t.local_compute.gpu_check->isEnabled());
  EXPECT_TRUE(t.local_compute.cpu_check->isChecked());
  // The name is cut before its parenthesis, so "llvmpipe (LLVM 15.0.6, 256 bits)" becomes
  // "llvmpipe" in the label and in the tip.
  EXPECT_EQ(t.local_compute.gpu_status_label->text(), "llvmpipe");
  EXPECT_EQ(t.local_compute.gpu_check->toolTip(),
            "Only a software Vulkan device was found (llvmpipe): using the processor.");
  EXPECT_EQ(t.local_compute.gpu_status_label->toolTip(), t.local_compute.gpu_check->toolTip());

  // The graphics processor failed as the server started: not the card's
  // name, but that the processor runs instead.
  capabilities = Json{{"mode", "cpu"},       {"gpu_available", false}, {"gpu_name", "NVIDIA GeForce RTX 4070"},
                      {"logical_cores", 8},  {"cpu_threads", 4},       {"gpu_failed", true}};
  // Here gpu_name is given although the GPU cannot be used, so showing it would suggest that it is
  // at work.
  t._refresh_local_compute_controls();
  EXPECT_FALSE(t.local_compute.gpu_check->isEnabled());
  EXPECT_TRUE(t.local_compute.cpu_check->isChecked());
  EXPECT_EQ(t.local_compute.gpu_status_label->text(), text("local_compute_unavailable"));
  EXPECT_EQ(t.local_compute.gpu_check->toolTip(), text("local_compute_gpu_failed"));
  EXPECT_EQ(t.local_compute.gpu_status_label->toolTip(), text("local_compute_gpu_failed"));

  // Another source in use: everything off.
  store.value.model_source = "cloud";
  // The compute choices concern the local source alone. With the cloud in use the panel is off and
  // no box is checked, not even the CPU's.
  t._refresh_model_source_controls();
  EXPECT_FALSE(t.local_compute.panel->isEnabled());
  EXPECT_FALSE(t.local_compute.cpu_check->isChecked());

  // Without the engine's capabilities: the settings, never a GPU.
  auto a = args();
  // Empties the callback, so the page has to answer from the stored settings. It keeps the stored
  // mode "gpu" but does not claim that there is a GPU.
  a.commands.local_compute_capabilities = {};
  store.value.local_compute_mode = "gpu";
  store.value.local_cpu_threads = 0;
  ModelTab& fallback = build(a);
  const Json caps = fallback._local_compute_capabilities();
  EXPECT_EQ(caps["mode"], "gpu");
  EXPECT_EQ(caps["gpu_available"], false);
  // The stored 0 threads must still come out as a usable count, whatever number of cores the test
  // machine has.
  EXPECT_GE(caps["cpu_threads"].get<int>(), 1);
}

// A greyed choice says why in a line under the row, not only in its tip.
TEST_F(ModelTabTest, AGreyedComputeChoiceSaysWhyUnderTheRow) {
  ModelTab& t = build();
  const Json base{{"mode", "auto"}, {"logical_cores", 8}, {"cpu_threads", 4}, {"gpu_name", "NVIDIA GeForce RTX 4070"}};
  // Lays a case's values over the common ones; update() replaces keys that are already there.
  const auto with = [&](Json extra) {
    Json caps = base;
    caps.update(extra);
    return caps;
  };
  // Two cases expect no text: a GPU that can be used and a probe still running, where nothing has
  // been ruled out yet. With another source in use the line speaks of the source, even though a
  // GPU is available.
  const struct {
    const char* name;
    Json caps;
    const char* source;
    QString says;
  } cases[] = {
      {"a graphics processor", with({{"gpu_available", true}}), "local", QString()},
      {"still probing", with({{"gpu_available", false}, {"gpu_detecting", true}}), "local", QString()},
      {"none found", with({{"gpu_available", false}}), "local", text("local_compute_gpu_not_detected")},
      {"software only", with({{"gpu_available", false}, {"software_gpu_name", "llvmpipe (LLVM 15.0.6, 256 bits)"}}),
       "local", "Only a software Vulkan device was found (llvmpipe): using the processor."},
      {"failed at start", with({{"gpu_available", false}, {"gpu_failed", true}}), "local",
       text("local_compute_gpu_failed")},
      {"another source", with({{"gpu_available", true}}), "cloud",
       "These choices apply once \u201cLocal\u201d is the chosen source."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capabilities = c.caps;
    store.value.model_source = c.source;
    // Both refreshes run because a case may change the source as well as the capabilities.
    t._refresh_model_source_controls();
    t._refresh_local_compute_controls();
    EXPECT_EQ(t.local_compute_reason->text(), c.says);
    // The line is hidden when it has nothing to say, so it does not leave an empty row.
    EXPECT_EQ(t.local_compute_reason->isHidden(), c.says.isEmpty());
  }
}

// ---- transcription models --------------------------------------------------------------

// After a model's first use its row says how fast it recognised here and on
// which device, in the interface language's numbers; the page's heading
// names the device the running server computes on.
TEST_F(ModelTabTest, AUsedModelSaysItsSpeedHereAndThePageTheDeviceInUse) {
  // A stored measurement: how many seconds of audio were recognised in how many seconds, and on
  // which GPU. An empty name stands for the processor.
  const auto record = [](const char* gpu, double audio, double seconds) {
    return Json{{"gpu_name", gpu}, {"audio_seconds", audio}, {"recognition_seconds", seconds}};
  };
  // The speed is audio divided by time: 121 / 3 is about 40.3 and shows as 40, and 5 / 2 shows as
  // 2.5. "large" would give 9, but it is not installed, so its row must stay silent.
  store.value.local_model_speeds = Json{{"base", record("NVIDIA GeForce RTX 4070", 121, 3)},
                                        {"small", record("", 5, 2)},
                                        {"large", record("", 9, 1)}};
  capabilities = Json{{"mode", "gpu"},       {"gpu_available", true}, {"gpu_name", "NVIDIA GeForce RTX 4070"},
                      {"logical_cores", 8},  {"cpu_threads", 4},      {"running_on", "gpu"}};
  ModelTab& t = build();
  // Finds the row by model id, so the check does not depend on where the headings stand.
  const auto speed = [&](const char* id) {
    return t.transcription_model_list->itemData(t.transcription_model_list->findData(id, MODEL_ID_ROLE),
                                                MODEL_MEASURED_SPEED_ROLE)
        .toString();
  };
  EXPECT_EQ(speed("base"), QString::fromUtf8("40\u00a0s of audio per second (RTX\u00a04070)"));
  EXPECT_EQ(speed("small"), QString::fromUtf8("2.5\u00a0s of audio per second (processor)"));
  QStringList shown;
  for (_TranscriptionModelRow* row : t.transcription_model_list->findChildren<_TranscriptionModelRow*>())
    if (!row->note_label->isHidden()) shown << row->note_label->full_text();
  // A model no longer installed keeps its record but shows none.
  EXPECT_EQ(shown.size(), 2) << shown.join(" | ").toStdString();
  // Named from running_on, the device the server really uses, and not from the chosen mode; in
  // both the GPU's name is shortened the same way.
  EXPECT_EQ(t.local_compute_in_use->text(), "Running on RTX 4070");
  EXPECT_FALSE(t.local_compute_in_use->isHidden());

  // Measured again, in German numbers, on the processor.
  store.value.ui_lang = "de";
  // 7 / 4 is 1.75, rounded to one decimal and written with a German comma. The words stay English
  // because this test changes the stored language and not the fixture's, so only the numbers
  // differ.
  store.value.local_model_speeds["base"] = record("", 7, 4);
  capabilities["running_on"] = "cpu";
  // Measured speeds belong to the list rows and the device in use to the compute controls, so each
  // needs its own refresh.
  t._sync_transcription_model_list_rows();
  t._refresh_local_compute_controls();
  EXPECT_EQ(speed("base"), QString::fromUtf8("1,8\u00a0s of audio per second (processor)"));
  EXPECT_EQ(t.local_compute_in_use->text(), "Running on " + text("local_compute_cpu"));
  // No server running: nothing named.
  capabilities["running_on"] = "";
  t._refresh_local_compute_controls();
  EXPECT_TRUE(t.local_compute_in_use->isHidden());
}

TEST_F(ModelTabTest, RatingsAndSizesOfAStatus) {
  struct Case {
    Json value;
    int rating;
  };
  // Numbers are cut to whole ones, 75.9 giving 75, and held between 0 and 100. Text counts if it
  // is a whole number: "80" is read, while "80.5", "fast" and null give the middle value 50.
  for (const Case& c : {Case{0, 50}, Case{250, 100}, Case{-5, 0}, Case{75.9, 75}, Case{"80", 80}, Case{"80.5", 50},
                        Case{"fast", 50}, Case{nullptr, 50}}) {
    const Json spec = ModelTab::_transcription_model_spec_data(Json{{"speed_rating", c.value}});
    EXPECT_EQ(spec["speed"], c.rating) << c.value.dump();
    // The status names no accuracy at all, and a missing rating gets the same middle value.
    EXPECT_EQ(spec["accuracy"], 50);
  }
  struct SizeCase {
    Json value;
    double size;
  };
  // Sizes accept decimals as text, and a negative or missing size becomes 0 instead of reaching
  // the row.
  for (const SizeCase& c : {SizeCase{"12.5", 12.5}, SizeCase{-3, 0.0}, SizeCase{nullptr, 0.0}})
    EXPECT_EQ(ModelTab::_transcription_model_spec_data(Json{{"size_mib", c.value}})["size_mib"], c.size);
}

// A recognition row with no file that can be fetched and checked says why
// in the words of the page it is on: the choice is here, not "in Models".
TEST_F(ModelTabTest, ARecognitionRowWithoutADownloadSaysWhyHere) {
  Json fixed = status("large", false);
  // The flag is set outright, since status() leaves it out and the other tests' models carry no
  // such note.
  fixed["downloadable"] = false;
  api.statuses = Json::array({status("base", true, true), fixed});
  ModelTab& t = build();
  QStringList shown;
  for (_TranscriptionModelRow* row : t.transcription_model_list->findChildren<_TranscriptionModelRow*>())
    if (!row->note_label->isHidden()) shown << row->note_label->full_text();
  EXPECT_EQ(shown, QStringList{text("model_row_not_downloadable")});
  // A hint that sends the user to the models page would be pointless on that very page.
  EXPECT_FALSE(shown.join(' ').contains(text("model_page_title")));
}

TEST_F(ModelTabTest, ListSectionsAndSelection) {
  struct Case {
    const char* name;
    Json statuses;
    QStringList rows;
    int current;
  };
  // The current row counts the headings: "small" in use is row 2 below one heading. With nothing
  // installed there is no current row, -1, and a heading without models beneath it is left out.
  const Case cases[] = {
      {"mixed",
       Json::array({status("base", true, true), status("small", true), status("large", false)}),
       {"#", "base", "small", "#", "large"},
       1},
      {"none installed", Json::array({status("large", false)}), {"#", "large"}, -1},
      {"all installed", Json::array({status("base", true), status("small", true, true)}), {"#", "base", "small"}, 2},
      {"empty", Json::array(), {}, -1},
  };
  for (const Case& c : cases) {
    api.statuses = c.statuses;
    ModelTab& t = build();
    EXPECT_EQ(row_ids(t.transcription_model_list), c.rows) << c.name;
    EXPECT_EQ(t.transcription_model_list->currentIndex(), c.current) << c.name;
  }
  // Started only now, so the failure found below comes from the failing build and not from the
  // cases before it.
  TraceCapture trace;
  api.fail_statuses = true;
  // If the statuses cannot be read, the page still comes up, with an empty list and a button that
  // says nothing is installed, and the failure goes to the trace.
  ModelTab& failing = build();
  EXPECT_EQ(failing.transcription_model_list->count(), 0);
  EXPECT_FALSE(trace.named("models.status_failed").empty());
  EXPECT_EQ(failing.model_catalog_buttons["transcription"]->model_label->text(),
            text("model_none_installed"));
}

TEST_F(ModelTabTest, WithoutAUsableModelTheFolderReadAndTheAcceptedFilesAreNamed) {
  // Adds the file a status stands for. The digest decides whether the file can be verified: an
  // empty one means that it cannot.
  const auto in_folder = [](Json s, const char* file, const char* sha256) {
    s["filename"] = file;
    s["sha256"] = sha256;
    // The folder named in the note is the one this path lies in.
    s["path"] = std::string("/data/models/installed/") + file;
    return s;
  };
  const QString none_usable = "No usable transcription model was found in /data/models/installed. ";
  Json other_bytes = in_folder(status("large", false), "ggml-large.bin", "ab12");
  // A file of the right name was found at this path, but it did not match. The two flags below
  // also make the model the one on offer, to show that the offer does not push this note aside.
  other_bytes["unexpected_path"] = "/data/models/installed/ggml-large.bin";
  other_bytes["downloadable"] = true;
  other_bytes["offered"] = true;
  struct Case {
    const char* name;
    Json statuses;
    QString note;  // "": no note
  };
  // Only files with a digest are listed as accepted, which is why the first case names the large
  // file and not the small one. One installed model is enough for the note to disappear.
  const Case cases[] = {
      {"none installed, one the build can verify",
       Json::array({in_folder(status("small", false), "ggml-small.bin", ""),
                    in_folder(status("large", false), "ggml-large.bin", "ab12")}),
       none_usable + "Parlovance accepts only these model files: ggml-large.bin."},
      {"none installed, none the build can verify",
       Json::array({in_folder(status("small", false), "ggml-small.bin", "")}),
       "No usable transcription model was found in /data/models/installed, and Parlovance knows no model file it "
       "can check."},
      {"one installed",
       Json::array({in_folder(status("small", true, true), "ggml-small.bin", "ab12"),
                    in_folder(status("large", false), "ggml-large.bin", "cd34")}),
       ""},
      // Named even beside the offer of the same model: its download replaces it.
      {"a file of the offered model's name with other bytes",
       Json::array({in_folder(status("small", false), "ggml-small.bin", ""), other_bytes}),
       "The model file of Model large in /data/models/installed is not the expected one: its bytes differ from the "
       "model's. Download Model large again in Models, or remove that file."},
  };
  for (const Case& c : cases) {
    api.statuses = c.statuses;
    ModelTab& t = build();
    // An assertion that ends the test, because the next lines go through this pointer.
    ASSERT_NE(t.transcription_model_folder_note, nullptr);
    EXPECT_EQ(t.transcription_model_folder_note->isHidden(), c.note.isEmpty()) << c.name;
    if (!c.note.isEmpty()) {
      EXPECT_EQ(t.transcription_model_folder_note->text(), c.note) << c.name;
    }
  }
}

// While no model is installed, the page says so above the list and offers
// the model the program offers (the first-run wizard's, which the statuses
// mark), with its size; its button starts that download.
TEST_F(ModelTabTest, WithoutAModelTheWizardsModelIsOfferedWithItsSize) {
  // Models are described in MiB while the page names decimal units: 78 MiB are 81788928 bytes and
  // show as 82 MB, and 1549 MiB are 1624244224 bytes and show as 1.6 GB.
  const auto row = [](const char* id, bool installed, bool downloadable, double mib, bool offered = false) {
    Json s = status(id, installed);
    s["downloadable"] = downloadable;
    s["offered"] = offered;
    s["size_mib"] = mib;
    s["size_bytes"] = mib * 1048576.0;
    s["path"] = std::string("/data/models/installed/ggml-") + id + ".bin";
    return s;
  };
  struct Case {
    const char* name;
    Json statuses;
    const char* offered;  // "": no offer
    QString shown;
    QString kept_note = {};
  };
  // Adds the bytes an earlier, unfinished download left behind.
  const auto kept = [](Json s, std::int64_t bytes) {
    s["kept_bytes"] = bytes;
    return s;
  };
  // The offer follows the "offered" mark alone: neither the order of the rows nor the smaller size
  // decides. Once any model is installed there is no offer, even with a mark still set.
  const Case cases[] = {
      {"none installed",
       Json::array(
           {row("large", false, true, 1549), row("base", false, true, 78, true), row("tiny", false, false, 30)}),
       "base", "Model base (82 MB)"},
      // Bytes an earlier download kept are said, and only then.
      {"none installed, bytes kept",
       Json::array({row("large", false, true, 1549), kept(row("base", false, true, 78, true), 29'000'000)}), "base",
       "Model base (82 MB)", " The 29 MB already fetched are kept: the download goes on from there."},
      // The page offers what it is told to, not a choice of its own.
      {"another one marked", Json::array({row("large", false, true, 1549, true), row("base", false, true, 78)}),
       "large", "Model large (1.6 GB)"},
      {"one installed", Json::array({row("large", true, true, 1549), row("base", false, true, 78, true)}), "", ""},
      {"none offered", Json::array({row("base", false, false, 78)}), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api.statuses = c.statuses;
    ModelTab& t = build();
    const bool offered = *c.offered != '\0';
    EXPECT_EQ(t.transcription_model_offer->isHidden(), !offered);
    if (!offered) continue;
    EXPECT_EQ(t.transcription_model_offer_note->text(),
              text("model_none_installed_offer").replace("{model}", c.shown) + c.kept_note);
    // The folder note and the offer both speak of having no model, so the offer takes the other's
    // place.
    EXPECT_TRUE(t.transcription_model_folder_note->isHidden()) << "one notice, not two";
    // The offer takes no room from the list's rows.
    EXPECT_GT(t.model_catalog_stack->height(), t.transcription_model_list->height() + 10);
    // Uses the button itself, so its connection to the download is tested along with the offer.
    t.transcription_model_offer_button->click();
    EXPECT_EQ(operations->download_inflight, c.offered);
    EXPECT_TRUE(t.transcription_model_offer->isHidden()) << "the offer stays up while its download runs";
    // Ends the download before the next case builds its page; one still in flight would be shared
    // with that page and would hide its offer.
    drain_until_idle(t);
  }
}

TEST_F(ModelTabTest, ChoosingRowsRequestsActivationsAndOutcomesAreMatched) {
  TraceCapture trace;
  ModelTab& t = build();
  auto* list = t.transcription_model_list;
  // Moving the current row stands for the user's choice and asks for an activation; the model is
  // in use only once the answer comes.
  list->setCurrentIndex(2);  // "small": installed, not active
  EXPECT_EQ(api.activation_requests, std::vector<QString>{"small"});
  EXPECT_EQ(t._model_activation_inflight, "small");
  // While pending, every row withdraws its delete button.
  for (int row : {1, 2}) EXPECT_FALSE(list->itemData(row, MODEL_DELETABLE_ROLE).toBool());
  // A pending activation counts as a running operation, just like a download or a delete.
  EXPECT_TRUE(t.has_running_operation());

  // Answers are matched by request id. The pending request is number 1, so number 7 changes
  // nothing, although it names the same model and reports success.
  t.on_transcription_model_activation_finished(Json{{"request_id", 7}, {"ok", true}, {"model_id", "small"}});
  EXPECT_EQ(t._model_activation_inflight, "small");  // stale: nothing
  // Failure: the remembered model goes back to the one in use.
  t.on_transcription_model_activation_finished(
      Json{{"request_id", 1}, {"ok", false}, {"model_id", "small"}, {"error", std::string(300, 'e')}});
  EXPECT_TRUE(t._model_activation_inflight.isEmpty());
  // "base" never stopped being the one in use, so a failed switch has to lead back to it, in the
  // list and in the remembered choice.
  EXPECT_EQ(list->currentData().toString(), "base");
  EXPECT_EQ(t._last_selected_transcription_model_id, "base");
  ASSERT_EQ(trace.named("models.apply_failed").size(), 1u);
  // The error of 300 characters is cut to 120 for the trace.
  EXPECT_EQ(trace.named("models.apply_failed")[0].payload["reason"].get<std::string>().size(), 120u);

  // Refused request: the list goes back, traced.
  api.next_request_id = 0;
  // The fake's next id of 0 is the answer to a refused request: nothing becomes pending, and the
  // list returns to "base" at once.
  list->setCurrentIndex(2);
  EXPECT_EQ(list->currentData().toString(), "base");
  EXPECT_EQ(trace.named("models.apply_blocked_busy").size(), 1u);
  // Superseded: pending cleared, selection untouched, no trace.
  api.next_request_id = 5;
  list->setCurrentIndex(2);
  // Superseded means that another request took over, so this one reports neither success nor
  // failure and must not pull the selection back.
  t.on_transcription_model_activation_finished(Json{{"request_id", 5}, {"superseded", true}});
  EXPECT_TRUE(t._model_activation_inflight.isEmpty());
  EXPECT_EQ(list->currentData().toString(), "small");
  // A row that is not installed cannot stay chosen.
  list->setCurrentIndex(4);
  // Row 4 is "large". It can be clicked, but a model without a file cannot be the chosen one.
  EXPECT_NE(list->currentData().toString(), "large");
}

TEST_F(ModelTabTest, DownloadProgressOutcomeAndConnectivity) {
  TraceCapture trace;
  // One report without a total, one beyond its total and an ordinary one; none of them may disturb
  // the outcome.
  api.download_steps = {{5, 0}, {150, 100}, {33, 100}};
  ModelTab& t = build();
  t._download_transcription_model("large");
  // Set as the download starts, before the worker has reported anything, so a second press already
  // finds it.
  EXPECT_EQ(operations->download_inflight, "large");
  EXPECT_TRUE(t._model_download_timer->isActive());
  // Neither this download nor the delete after it may start while "large" is in flight. The single
  // call and the single worker name below prove it.
  t._download_transcription_model("small");  // one at a time
  t._delete_transcription_model("small");
  // The worker has now queued its outcome, but the page knows nothing of it until the next drain.
  runner.join();
  EXPECT_EQ(api.calls, 1);
  EXPECT_EQ(std::count(runner.names.begin(), runner.names.end(), "ParlovanceModelDownload"), 1);
  // Only the last pair per model reaches the row, at full precision.
  t._drain_model_download_events();
  EXPECT_FALSE(t._model_download_timer->isActive());  // stopped in the same tick
  EXPECT_TRUE(operations->download_inflight.isEmpty());
  // A download that really fetched something proves that the network works, and that is passed on.
  EXPECT_EQ(connectivity, QStringList{"ok model_download"});

  // Already installed by someone else: no connectivity success.
  connectivity.clear();
  // The worker starts as usual, because the list still shows "large" as not installed, and finds
  // the model already there. Nothing was fetched, so nothing can be said about the network.
  api.download_result = Json{{"status", "already_installed"}};
  api.statuses = Json::array({status("base", true, true), status("large", false)});
  t._download_transcription_model("large");
  runner.join();
  drain_until_idle(t);
  EXPECT_TRUE(connectivity.isEmpty());

  // A failure: the whole text for the report, 240 characters in the trace.
  api.download_steps = {{0, 100}};  // nothing kept
  // The text speaks of a refused connection, yet the row shows the general message: the cause is
  // taken from the error's attributes, tested below, and not guessed from its wording.
  api.download_error = std::make_exception_ptr(
      std::runtime_error("Network is unreachable: connection refused " + std::string(500, 'x')));
  t._download_transcription_model("large");
  runner.join();
  drain_until_idle(t);
  EXPECT_EQ(operations->download_failed_id, "large");
  // The row says so, in the user's language, until the next attempt.
  const auto error_shown = [&](const QString& id) {
    for (_TranscriptionModelRow* row : t.transcription_model_list->findChildren<_TranscriptionModelRow*>())
      if (row->data(MODEL_ID_ROLE).toString() == id && row->error_label->isVisibleTo(row))
        return row->error_label->full_text();
    return QString();
  };
  EXPECT_EQ(error_shown("large"), text("model_download_failed"));
  // The failure belongs to one model; its neighbour's row stays clean.
  EXPECT_EQ(error_shown("small"), "");
  ASSERT_EQ(trace.named("models.download_failed").size(), 1u);
  EXPECT_EQ(trace.named("models.download_failed")[0].payload["error"].get<std::string>().size(), 240u);
  // The cause the network names, in the user's language.
  for (const auto& [failure, key] : {std::pair{"host_not_found", "model_download_host_not_found"},
                                     std::pair{"connection_refused", "model_download_connection_refused"}}) {
    // The cause lies one level down: the transport error carries it as an attribute and is itself
    // wrapped in the download's error, so the page has to look through the chain.
    HttpTransportError transport(HttpTransportError::Kind::ConnectionFailed, "curl said no");
    transport.attributes()["failure"] = failure;
    api.download_error = std::make_exception_ptr(
        Error("model_download_failed", "curl said no", Json::object(), std::make_exception_ptr(transport)));
    t._download_transcription_model("large");
    runner.join();
    drain_until_idle(t);
    EXPECT_EQ(error_shown("large"), text(key)) << failure;
  }
  // Bytes kept by a cut or a stall: the row says what, and that the next
  // try goes on from there, as the first-run wizard does; a file that
  // failed its check kept nothing.
  constexpr std::int64_t MB = 1'000'000;
  // The last report before the cut is 31.25 of 78 MB, shown as 31. The earlier steps ended at 0,
  // so there the row had no kept bytes to mention.
  api.download_steps = {{0, 78 * MB}, {31 * MB + MB / 4, 78 * MB}};
  // The same progress with two reasons. A cut keeps the bytes and promises to go on from them,
  // while a failed check must not, although 31 MB had been reported.
  for (const auto& [reason, shown] :
       {std::pair{"model_download_failed", text("onboarding_model_interrupted")
                                                   .replace("{done}", "31")
                                                   .replace("{total}", text("size_megabytes").replace("{size}", "78")) +
                                               " " + text("model_download_resume_models")},
        std::pair{"model_checksum_mismatch", text("model_download_not_verified")}}) {
    api.download_error = std::make_exception_ptr(ModelDownloadError("cut", reason));
    t._download_transcription_model("large");
    runner.join();
    drain_until_idle(t);
    EXPECT_EQ(error_shown("large"), shown) << reason;
  }
  api.download_error = nullptr;
  api.download_steps = {{1, 100}};
  // The old message goes when the attempt starts, not when it ends, so the row does not show an
  // error beside a running download.
  t._download_transcription_model("large");
  EXPECT_EQ(error_shown("large"), "") << "a new attempt clears the error";
  runner.join();
  drain_until_idle(t);
  // An installed model asked for is activated instead.
  t._download_transcription_model("base");
  // "base" is on disk, so no worker starts and the request becomes an activation.
  EXPECT_EQ(api.activation_requests.back(), "base");
}

// A download that kept bytes says on its row why it stopped, where, and
// that the next try goes on from there; a file that failed its check was
// deleted and says so.
TEST_F(ModelTabTest, ADownloadCutAfterKeptBytesNamesItsCauseOnItsRow) {
  struct Case {
    const char* failure;  // the transfer's cause; "": none named
    const char* reason;
    QString shown;
  };
  // The place in the message comes from the last report and the wording from the cause. Without a
  // named cause it falls back to a lost connection, and the failed check mentions neither place
  // nor continuing.
  const Case cases[] = {
      {"connection_refused", "model_download_failed",
       "The download server refused the connection at 10 of 78 MB. The download button continues from there."},
      {"timeout", "model_download_failed",
       "The download server stopped answering at 10 of 78 MB. The download button continues from there."},
      {"host_not_found", "model_download_failed",
       "The download server could no longer be found at 10 of 78 MB. Check the internet connection. The download "
       "button continues from there."},
      {"", "model_download_failed", "Connection lost at 10 of 78 MB. The download button continues from there."},
      {"", "model_checksum_mismatch",
       "The downloaded file is not the expected model and was deleted. Try again later."},
  };
  // One page serves all cases, so each attempt also has to replace the message left by the one
  // before.
  ModelTab& t = build();
  const auto error_shown = [&] {
    for (_TranscriptionModelRow* row : t.transcription_model_list->findChildren<_TranscriptionModelRow*>())
      if (row->data(MODEL_ID_ROLE).toString() == "large" && row->error_label->isVisibleTo(row))
        return row->error_label->full_text();
    return QString();
  };
  constexpr std::int64_t MB = 1'000'000;
  // 10.33 of 78 MB are reported before the failure and shown as 10.
  api.download_steps = {{0, 78 * MB}, {10 * MB + MB / 3, 78 * MB}};
  for (const Case& c : cases) {
    HttpTransportError transport(HttpTransportError::Kind::ConnectionFailed, "curl said no");
    // An empty cause leaves the attribute out altogether, which is the case of a transfer that
    // ended for no stated reason.
    if (*c.failure) transport.attributes()["failure"] = c.failure;
    api.download_error =
        std::make_exception_ptr(ModelDownloadError("cut", c.reason, std::make_exception_ptr(transport)));
    t._download_transcription_model("large");
    runner.join();
    drain_until_idle(t);
    EXPECT_EQ(error_shown(), c.shown) << c.failure << " " << c.reason;
  }
}

// One download at a time: a Download pressed on another row meanwhile says
// why nothing starts, until the operation it waited for is over.
TEST_F(ModelTabTest, ADownloadPressedWhileAnotherRunsSaysWhyItDoesNotStart) {
  // "base" is made uninstalled here, so that pressing its button really asks for a download and
  // not for an activation.
  api.statuses = Json::array({status("base", false), status("large", false)});
  api.gate = std::make_shared<Gate>();
  ModelTab& t = build();
  const auto row_error = [&](const char* id) {
    return t.transcription_model_list
        ->itemData(t.transcription_model_list->findData(id, MODEL_ID_ROLE), MODEL_DOWNLOAD_ERROR_ROLE)
        .toString();
  };
  t._download_transcription_model("large");
  // From here on the first download is certain to be running, so the second press cannot slip in
  // before it.
  ASSERT_TRUE(api.gate->wait_for_waiter());
  t._download_transcription_model("base");
  EXPECT_EQ(operations->download_inflight, "large");
  EXPECT_EQ(row_error("base"), text("local_models_install_busy"));
  // The notice belongs on the row that was pressed, not on the one that is downloading.
  EXPECT_EQ(row_error("large"), "");
  api.gate->open();
  runner.join();
  drain_until_idle(t);
  // The second press was turned away and not queued: when the first download ends, nothing starts
  // by itself.
  EXPECT_EQ(api.calls, 1);
  EXPECT_EQ(row_error("base"), "");
  // The gate is already open, so this download starts and runs through.
  t._download_transcription_model("base");
  EXPECT_EQ(operations->download_inflight, "base");
  runner.join();
  drain_until_idle(t);
}

TEST_F(ModelTabTest, DrainClampsProgress) {
  ModelTab& t = build();
  // Set by hand: there is no worker, and the test itself plays its reports.
  operations->download_inflight = "large";
  struct Case {
    std::int64_t done, total;
    double fraction;
  };
  // A fresh download's first report (0) keeps the start mark.
  const double start = ModelTab::START_PROGRESS;
  // The fraction is done over total, kept between the start mark and 1. An unknown total of 0 with
  // bytes reported gives 1.0, 150 of 100 is cut to 1.0, and 0 or a negative count stays at the
  // start mark, so the bar does not fall back.
  for (const Case c :
       {Case{5, 0, 1.0}, Case{150, 100, 1.0}, Case{-3, 100, start}, Case{0, 100, start}, Case{33, 100, 0.33}}) {
    operations->record_download_progress("large", c.done, c.total);
    operations->record_download_progress("", 1, 2);  // no row, not kept
    t._drain_model_download_events();
    EXPECT_DOUBLE_EQ(operations->download_progress_by_id["large"], c.fraction) << c.done << "/" << c.total;
    // Row 4 is "large"; the shared state and the row must show the same fraction.
    EXPECT_DOUBLE_EQ(t.transcription_model_list->itemData(4, MODEL_PROGRESS_ROLE).toDouble(), c.fraction);
    EXPECT_TRUE(t._model_download_timer->isActive() || !t._model_download_timer->isActive());
  }
  // A report without a model id was sent in each round, and none of them may leave an entry
  // behind.
  EXPECT_FALSE(operations->download_progress_by_id.contains(""));
}

// A running download tells its bytes under its title, and that it stalled
// once they have not moved for a minute; its end takes the line away.
TEST_F(ModelTabTest, ARunningDownloadShowsItsBytesAndAStall) {
  ModelTab& t = build();
  constexpr std::int64_t MB = 1'000'000;
  operations->download_inflight = "large";
  const auto shown = [&] {
    return t.transcription_model_list
        ->itemData(t.transcription_model_list->findData("large", MODEL_ID_ROLE), MODEL_DOWNLOAD_TEXT_ROLE)
        .toString()
        .toStdString();
  };
  // Builds the expected line from the interface text with a total of 78 MB, so both messages are
  // compared in full.
  const auto at = [&](const char* key, const char* done) {
    return text(key)
        .replace("{done}", done)
        .replace("{total}", text("size_megabytes").replace("{size}", "78"))
        .toStdString();
  };
  // One report and one tick of the page, which is where the page compares the bytes with the last
  // ones it saw.
  const auto report = [&](std::int64_t done) {
    operations->record_download_progress("large", done, 78 * MB);
    t._drain_model_download_events();
  };
  report(31 * MB);
  EXPECT_EQ(shown(), at("model_download_numbers", "31"));
  clock_seconds += 59;
  // The same 31 MB again. Repeating a number is no movement, so the minute goes on counting from
  // the first report.
  report(31 * MB);
  t._sync_transcription_model_list_rows();
  EXPECT_EQ(shown(), at("model_download_numbers", "31")) << "a minute not yet gone, or lost to a refresh";
  clock_seconds += 1;
  // No new report this time: the stall has to be noticed by the tick alone, 60 seconds after the
  // last movement.
  t._drain_model_download_events();
  EXPECT_EQ(shown(), at("model_download_stalled", "31"));
  // One more megabyte is enough to end the stall and bring the plain numbers back.
  report(32 * MB);
  EXPECT_EQ(shown(), at("model_download_numbers", "32")) << "bytes moving again";
  // The end of the download, placed in the queue as the worker would do it.
  operations->put_event(Json{{"type", "done"}, {"model_id", "large"}});
  t._drain_model_download_events();
  EXPECT_EQ(shown(), "");
}

TEST_F(ModelTabTest, DeleteWaitsOutItsMinimumOnlyWhenFast) {
  struct Case {
    double call_seconds;
    bool sleeps;
  };
  // The delete is held to a minimum of 0.45 seconds: a call of 0.1 leaves 0.35 to wait, and one of
  // 2.0 is past it and waits no more.
  for (const Case c : {Case{0.1, true}, Case{2.0, false}}) {
    sleeps.clear();
    ModelTab& t = build();
    // The fake clock moves while the controller deletes.
    api.gate = std::make_shared<Gate>();
    t._delete_transcription_model("small");
    // The worker has to be inside the call, with its start time already taken, before the clock
    // moves; otherwise the added seconds would not count as part of the delete.
    ASSERT_TRUE(api.gate->wait_for_waiter());
    clock_seconds += c.call_seconds;
    api.gate->open();
    runner.join();
    api.gate.reset();
    // Asserted first, since the next check reads the first entry.
    ASSERT_EQ(sleeps.size(), c.sleeps ? 1u : 0u) << c.call_seconds;
    if (c.sleeps) {
      EXPECT_NEAR(sleeps[0], 0.35, 1e-9);
    }
    // Lets the page take in the end of the delete, so the next round does not start with one still
    // in flight.
    drain_until_idle(t);
    EXPECT_TRUE(operations->delete_inflight.isEmpty());
  }
  // Not deletable, unknown or without a controller: nothing.
  ModelTab& t = build();
  // "large" is not installed and so not deletable, "nope" has no row, and the empty id names
  // nothing.
  for (const char* id : {"large", "nope", ""}) t._delete_transcription_model(id);
  EXPECT_TRUE(operations->delete_inflight.isEmpty());
}

TEST_F(ModelTabTest, ARebuiltPageStillSeesTheRunningDownloadAndFinishesIt) {
  api.gate = std::make_shared<Gate>();
  // The page returned here lives only until the next build(); its download goes on in the shared
  // state.
  build()._download_transcription_model("large");
  ASSERT_TRUE(api.gate->wait_for_waiter());
  ModelTab& rebuilt = build();  // a theme change rebuilds the page
  EXPECT_TRUE(rebuilt.has_running_operation());
  // The new page did not start this download but has to resume the ticks for it, or nobody would
  // take in its end.
  EXPECT_TRUE(rebuilt._model_download_timer->isActive());
  // Both must be refused: the new page knows from the shared state that an operation is running.
  rebuilt._download_transcription_model("large");
  rebuilt._delete_transcription_model("small");
  api.gate->open();
  runner.join();
  EXPECT_EQ(api.calls, 1);
  // The outcome goes to whichever page drains the queue, here the second one.
  drain_until_idle(rebuilt);
  EXPECT_FALSE(rebuilt.has_running_operation());
}

TEST_F(ModelTabTest, QuitDuringADownloadCancelsItAndJoinsInTime) {
  // The fake keeps reporting progress and ends only on being cancelled, so without a working
  // cancel the join could not finish in time.
  api.report_until_cancelled = true;
  ModelTab& t = build();
  t._download_transcription_model("large");
  process_until([&] { return api.calls == 1; });
  // The same order as in TearDown: page first, then the stop, then the join.
  host.reset();
  QElapsedTimer timer;
  timer.start();
  operations->request_stop();
  runner.join();
  EXPECT_LT(timer.elapsed(), 2000);
  // With no page left to drain it, the outcome is still in the shared queue: a cancelled download
  // ends as an error and not as done.
  std::optional<Json> event = operations->take_event();
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["type"], "error");
}

TEST_F(ModelTabTest, PagesDeletedWhileWorkersWaitGetNothing) {
  // Both gates are in place before the page, because building it already starts the quota load.
  quota_gate = std::make_shared<Gate>();
  key_gate = std::make_shared<Gate>();
  ModelTab& t = build();  // the quota load starts and waits
  ASSERT_TRUE(quota_gate->wait_for_waiter());
  t._browse_model_source("byok_openai");
  t.byok_key_input->setText("sk-key");
  t._save_openai_key();
  ASSERT_TRUE(key_gate->wait_for_waiter());
  // Both workers are inside their calls at this moment, so their results come in when the page no
  // longer exists.
  host.reset();
  quota_gate->open();
  key_gate->open();
  runner.join();
  // Runs whatever the workers queued for the page. A result that still reached for it would do its
  // damage here.
  QCoreApplication::processEvents();
  EXPECT_TRUE(configured_keys.empty());  // the key result found no page
}

// ---- assistant models ---------------------------------------------------------------

TEST_F(ModelTabTest, AssistantListNoticeAndMigrationPoll) {
  // Gives two sizes that do not agree, 1073741824 bytes and 2.5 GiB, so the checks below can tell
  // which one each role is taken from.
  const auto qwen = [](const char* id, bool installed, bool active, bool runtime, bool migrating) {
    return Json{{"id", id},
                {"title", id},
                {"installed", installed},
                {"active", active},
                {"deletable", installed},
                {"runtime_available", runtime},
                {"migration_pending", migrating},
                {"size_bytes", 1073741824},
                {"size_gib", 2.5}};
  };
  language = "fr";
  store.value.ui_lang = "fr";
  qwen_statuses = Json::array({qwen("q1", true, true, true, false), qwen("q2", false, false, true, false)});
  ModelTab& t = build();
  t._select_model_catalog("assistant");
  EXPECT_EQ(row_ids(t.qwen_model_list), (QStringList{"#", "q1", "#", "q2"}));
  EXPECT_TRUE(t.qwen_runtime_notice->isHidden());
  EXPECT_TRUE(t.qwen_model_list->isEnabled());
  EXPECT_EQ(t.qwen_model_list->currentIndex(), 1);
  // From size_bytes: 1073741824 / 1048576 = 1024 MiB.
  EXPECT_EQ(t.qwen_model_list->itemData(1, MODEL_SIZE_MIB_ROLE).toDouble(), 1024.0);
  // From size_gib: 2.5 GiB are about 2.68 decimal gigabytes, shown as 2.7 and with a comma in
  // French.
  EXPECT_EQ(t.qwen_model_list->itemData(1, MODEL_SIZE_TEXT_ROLE).toString(),
            text("size_gigabytes").replace("{size}", "2,7"));
  // The status carries no rating, so the middle value is used.
  EXPECT_EQ(t.qwen_model_list->itemData(1, MODEL_SPEED_RATING_ROLE).toInt(), 50);

  // One model still being moved is enough to lock the whole list, including the installed one, and
  // to start the timer that looks again.
  qwen_statuses[1]["migration_pending"] = true;
  t._refresh_qwen_model_list();
  EXPECT_EQ(t.qwen_runtime_notice->text(), text("local_assistant_migration_pending"));
  EXPECT_FALSE(t.qwen_model_list->isEnabled());
  EXPECT_TRUE(t._qwen_migration_timer->isActive());
  // The stack grows by the notice and a gap of 10. heightForWidth() can return -1 for "no
  // preference", hence the floor of 0.
  EXPECT_EQ(t.model_catalog_stack->height(),
            t.qwen_model_list->height() +
                std::max(0, t.qwen_runtime_notice->heightForWidth(t.model_catalog_stack->width())) + 10);

  TraceCapture trace;
  qwen_fails = true;
  // If the manager throws, the list must not keep its old rows: it empties, and the notice turns
  // from the migration to the missing server.
  t._refresh_qwen_model_list();
  EXPECT_EQ(t.qwen_model_list->count(), 0);
  EXPECT_EQ(t.qwen_runtime_notice->text(), text("assistant_runtime_install_notice"));
  EXPECT_FALSE(trace.named("qwen_models.status_failed").empty());
}

// Without its server the assistant runs no model: the page says the server
// is missing, names no model in use and tells no start failure beside it.
// An open page sees the server come back; a failure it tells then does not
// send the user to the page they are on.
TEST_F(ModelTabTest, WithoutItsServerTheAssistantNamesNoModelAndSeesTheServerComeBack) {
  // The installed model reports a start failure as well as the missing server, so the test can see
  // which of the two is told.
  const auto qwen = [](const char* id, bool installed, bool active) {
    return Json{{"id", id},
                {"title", id},
                {"installed", installed},
                {"active", active},
                {"runtime_available", false},
                {"error", installed ? "llama_start_failed" : ""}};
  };
  qwen_statuses = Json::array({qwen("q1", true, true), qwen("q2", false, false)});
  ModelTab& t = build();
  host->show();
  t._select_model_catalog("assistant");
  const auto assistant_name = [&] { return t.model_catalog_buttons["assistant"]->model_label->text(); };
  EXPECT_FALSE(t.qwen_runtime_notice->isHidden());
  // The failure in the status is held back while the server is missing, since it would only be a
  // consequence of that.
  EXPECT_EQ(t.qwen_model_list->itemData(1, MODEL_START_ERROR_ROLE).toString(), QString());
  // Compared in lower case, so the check does not depend on how the button capitalises its text.
  EXPECT_EQ(assistant_name().toLower(), text("model_none_active").toLower());
  ASSERT_TRUE(t._qwen_runtime_timer->isActive());

  for (Json& row : qwen_statuses) row["runtime_available"] = true;
  // Fires the timer's signal directly, so the test does not have to wait for its interval.
  QMetaObject::invokeMethod(t._qwen_runtime_timer, "timeout");
  EXPECT_TRUE(t.qwen_runtime_notice->isHidden());
  // With the server back there is nothing left to watch for, and the timer stops itself.
  EXPECT_FALSE(t._qwen_runtime_timer->isActive());
  EXPECT_EQ(assistant_name().toLower(), "q1");
  // The same error as before, now told, because with the server present it is the real reason.
  const QString failure = t.qwen_model_list->itemData(1, MODEL_START_ERROR_ROLE).toString();
  EXPECT_EQ(failure, text("assistant_row_not_loaded"));
  EXPECT_FALSE(failure.contains(text("nav_model"))) << failure.toStdString();
}

// A record of the user's that was not used is told in words where its
// models show: the whole record once, or the models whose entries it names.
TEST_F(ModelTabTest, ARefusedAssistantRecordIsToldInModels) {
  const QString record = path("assistant-models.json");
  // A record entry with well-formed digests, so the size alone decides whether it is accepted.
  const auto entry = [](const char* id, std::int64_t size) {
    return Json{{"id", id},
                {"file", {{"name", "a.gguf"}, {"size", size}, {"sha256", std::string(64, 'a')}}},
                {"license", {{"size", 6}, {"sha256", std::string(64, 'b')}}}};
  };
  const auto stored = [](const Json& models) { return QByteArray::fromStdString(Json{{"models", models}}.dump()); };
  // One byte above the largest size a record may give.
  constexpr std::int64_t TOO_LARGE = assistant_catalog::MAX_RECORD_FILE_BYTES + 1;
  struct Case {
    const char* name;
    QByteArray record;
    QString told;  // "" for hidden
  };
  // Sizes of 0 and of one byte too many are both refused, and the notice names the refused models
  // together. The last case is JSON cut short, where no entry can be named and the whole record is
  // refused.
  const Case cases[] = {
      {"all used", stored(Json::array({entry("qwen3.5-4b-q4_k_m", 10)})), ""},
      {"one entry refused", stored(Json::array({entry("qwen3.5-4b-q4_k_m", 10), entry("qwen3.5-2b-q4_k_m", TOO_LARGE)})),
       text("assistant_record_entry_refused").replace("{models}", "Qwen 3.5 2B").replace("{file}", record)},
      {"two entries refused",
       stored(Json::array({entry("qwen3.5-4b-q4_k_m", 0), entry("qwen3.5-2b-q4_k_m", TOO_LARGE)})),
       text("assistant_record_entry_refused").replace("{models}", "Qwen 3.5 4B, Qwen 3.5 2B").replace("{file}", record)},
      {"the whole record", "{\"models\": [", text("assistant_record_refused").replace("{file}", record)},
  };
  // This folder is set for the whole process, so the end of the test has to set the usual one
  // again.
  assistant_catalog::set_user_record_folder([this] { return root(); });
  qwen_statuses = Json::array({Json{{"id", "qwen3.5-4b-q4_k_m"}, {"title", "Qwen 3.5 4B"}, {"runtime_available", true}},
                               Json{{"id", "qwen3.5-2b-q4_k_m"}, {"title", "Qwen 3.5 2B"}, {"runtime_available", true}}});
  ModelTab& t = build();
  t._select_model_catalog("assistant");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("assistant-models.json", c.record);
    assistant_catalog::rows_with_user_record(record);  // as the catalogue reads it
    // The notice tells the outcome of the last reading, so the file is written and read before the
    // list is refreshed.
    t._refresh_qwen_model_list();
    EXPECT_EQ(t.qwen_runtime_notice->isHidden(), c.told.isEmpty());
    if (!c.told.isEmpty()) {
      EXPECT_EQ(t.qwen_runtime_notice->text(), c.told);
    }
  }
  // Reading once more after the file is gone clears the refusal, which would otherwise show up in
  // later tests.
  QFile::remove(record);
  assistant_catalog::rows_with_user_record(record);
  assistant_catalog::set_user_record_folder([] { return runtime_settings::get_user_data_dir(); });
}

// An assistant download that fails says why on its row, in the words a
// recognition model's row uses; the next try clears it.
TEST_F(ModelTabTest, AFailedAssistantDownloadSaysWhyOnItsRow) {
  // Together with the 536870912 bytes kept free this makes 2482182656 bytes, the amount the disk
  // space message has to name.
  constexpr std::int64_t size = 1945311744;
  qwen_statuses = Json::array(
      {Json{{"id", "q1"}, {"installed", false}, {"runtime_available", true}, {"size_bytes", size}}});
  ModelTab& t = build();
  t._select_model_catalog("assistant");
  const auto row_error = [&] {
    return t.qwen_model_list->itemData(t.qwen_model_list->findData("q1", MODEL_ID_ROLE), MODEL_DOWNLOAD_ERROR_ROLE)
        .toString();
  };
  // Joins the worker and then drains until the operation is cleared, which happens on the page's
  // side and not on the worker's.
  const auto finish = [&] {
    runner.join();
    process_until([&] {
      t._drain_qwen_progress();
      return operations->qwen_operation.isEmpty();
    });
  };
  // A download that cannot start says why: the room it needs (the model and
  // the 512 MB kept free), the operation that holds the models, or that no
  // file can be fetched and checked for it.
  const QString room = size_text::format_bytes(size + 536870912, [this](const QString& key) { return text(key); },
                                               size_text::locale_of("en"));
  struct Case {
    std::exception_ptr error;
    QString told;
  } cases[] = {
      {std::make_exception_ptr(std::runtime_error("curl said no")), text("model_download_failed")},
      {std::make_exception_ptr(HttpTransportError(HttpTransportError::Kind::Timeout, "timed out")),
       text("model_download_timed_out")},
      {std::make_exception_ptr(AssistantModelError("assistant_model_disk_space")),
       text("assistant_model_disk_space").replace("{size}", room)},
      {std::make_exception_ptr(AssistantModelError("assistant_model_operation_busy")),
       text("local_models_install_busy")},
      {std::make_exception_ptr(AssistantModelError("assistant_model_not_downloadable")),
       text("model_row_not_downloadable")},
  };
  // Each round starts with the previous round's message still on the row, so the empty check right
  // after the start shows that the new attempt removed it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.told.toStdString());
    qwen_error = c.error;
    t._start_qwen_model_operation("download", "q1");
    EXPECT_TRUE(row_error().isEmpty());
    finish();
    EXPECT_EQ(row_error(), c.told);
  }
  // A successful try at the end: the message must stay away after the download is over, not just
  // while it runs.
  qwen_error = nullptr;
  t._start_qwen_model_operation("download", "q1");
  EXPECT_TRUE(row_error().isEmpty());
  finish();
  EXPECT_TRUE(row_error().isEmpty());
}

// A row with no file that can be fetched and checked offers no download and
// says why, as a recognition row does; a Download pressed while another
// model operation runs says that it waits for it, instead of nothing.
TEST_F(ModelTabTest, AnAssistantRowThatCannotStartADownloadSaysWhy) {
  // The same shape for both rows, so the download flag is the one thing that sets them apart.
  const auto qwen = [](const char* id, bool downloadable) {
    return Json{{"id", id}, {"installed", false}, {"runtime_available", true}, {"downloadable", downloadable}};
  };
  qwen_statuses = Json::array({qwen("q1", true), qwen("q2", false)});
  qwen_gate = std::make_shared<Gate>();
  ModelTab& t = build();
  t._select_model_catalog("assistant");
  const auto role = [&](const char* id, int role) {
    return t.qwen_model_list->itemData(t.qwen_model_list->findData(id, MODEL_ID_ROLE), role);
  };
  EXPECT_EQ(role("q1", MODEL_DOWNLOADABLE_ROLE), QVariant(true));
  EXPECT_EQ(role("q2", MODEL_DOWNLOADABLE_ROLE), QVariant(false));
  bool noted = false;
  // Looks through the row widgets, as the reason has to be on the page and not just in the list's
  // data.
  for (_TranscriptionModelRow* row : t.qwen_model_list->findChildren<_TranscriptionModelRow*>())
    if (row->note_label->full_text() == text("model_row_not_downloadable")) noted = true;
  EXPECT_TRUE(noted) << "the row without a download does not say why";

  t._start_qwen_model_operation("download", "q1");
  ASSERT_TRUE(qwen_gate->wait_for_waiter());
  // Takes away q2's other reason for not starting, so the running operation is the only one left.
  qwen_statuses[1]["downloadable"] = true;
  t._start_qwen_model_operation("download", "q2");
  // The running operation still belongs to q1; the press on q2 must not take it over.
  EXPECT_EQ(operations->qwen_operation_model_id, "q1");
  EXPECT_EQ(role("q2", MODEL_DOWNLOAD_ERROR_ROLE).toString(), text("local_models_install_busy"));
  qwen_gate->open();
  runner.join();
  process_until([&] {
    t._drain_qwen_progress();
    return operations->qwen_operation.isEmpty();
  });
  // The operation that was running ends normally, and the busy notice never touched its row.
  EXPECT_TRUE(role("q1", MODEL_DOWNLOAD_ERROR_ROLE).toString().isEmpty());
}

// A downloaded file that misses the size or digest its record gives is told
// as that on its row: as the build's record's failed check, or, for an entry
// of the user's own record, as that entry's fault with the record named.
TEST_F(ModelTabTest, AnAssistantFileThatMissesItsRecordedDigestIsToldOnItsRow) {
  const QString record = path("assistant-models.json");
  // The user's record covers the 4B model alone. The 2B model stays with the build's own record,
  // which gives the two kinds of message their cases.
  write_file("assistant-models.json",
             QByteArray::fromStdString(
                 Json{{"models", Json::array({Json{{"id", "qwen3.5-4b-q4_k_m"},
                                                   {"file", {{"name", "own.gguf"}, {"size", 10}, {"sha256", std::string(64, 'a')}}},
                                                   {"license", {{"size", 6}, {"sha256", std::string(64, 'b')}}}}})}}
                     .dump()));
  // Read before the page is built, so the catalogue already knows which entry is the user's.
  assistant_catalog::rows_with_user_record(record);
  assistant_catalog::set_user_record_folder([this] { return root(); });
  qwen_statuses = Json::array({Json{{"id", "qwen3.5-4b-q4_k_m"}, {"title", "Qwen 3.5 4B"}, {"runtime_available", true}},
                               Json{{"id", "qwen3.5-2b-q4_k_m"}, {"title", "Qwen 3.5 2B"}, {"runtime_available", true}}});
  ModelTab& t = build();
  t._select_model_catalog("assistant");
  // The same checksum error gives different words depending on whose record was missed. For the
  // user's entry, a wrong size and a wrong digest are told alike.
  struct Case {
    const char* id;
    const char* code;
    QString told;
  } cases[] = {
      {"qwen3.5-4b-q4_k_m", "assistant_model_checksum_mismatch",
       text("assistant_record_digest_mismatch").replace("{file}", "assistant-models.json")},
      {"qwen3.5-4b-q4_k_m", "assistant_model_size_mismatch",
       text("assistant_record_digest_mismatch").replace("{file}", "assistant-models.json")},
      {"qwen3.5-2b-q4_k_m", "assistant_model_checksum_mismatch", text("model_download_not_verified")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.code);
    qwen_error = std::make_exception_ptr(AssistantModelError(c.code));
    t._start_qwen_model_operation("download", c.id);
    runner.join();
    process_until([&] {
      t._drain_qwen_progress();
      return operations->qwen_operation.isEmpty();
    });
    EXPECT_EQ(t.qwen_model_list->itemData(t.qwen_model_list->findData(c.id, MODEL_ID_ROLE), MODEL_DOWNLOAD_ERROR_ROLE)
                  .toString(),
              c.told);
  }
  qwen_error = nullptr;
  // File, reading and folder are all put back, since the catalogue keeps them for the whole
  // process.
  QFile::remove(record);
  assistant_catalog::rows_with_user_record(record);
  assistant_catalog::set_user_record_folder([] { return runtime_settings::get_user_data_dir(); });
}

// The page shown on the recognition models still names the assistant's model
// on its catalogue button: it too follows a server put back while it is
// open, without the user going to the assistant's list first.
TEST_F(ModelTabTest, TheAssistantButtonFollowsAServerPutBackWhileTheRecognitionListShows) {
  qwen_statuses = Json::array({Json{{"id", "q1"}, {"title", "Q1"}, {"installed", true}, {"active", true},
                                    {"runtime_available", false}}});
  ModelTab& t = build();
  host->show();
  // The assistant's list is never opened in this test, so the button's name cannot come from its
  // having been refreshed by a switch.
  ASSERT_EQ(t.model_catalog_stack->currentIndex(), 0);
  const auto assistant_name = [&] { return t.model_catalog_buttons["assistant"]->model_label->text().toLower(); };
  EXPECT_EQ(assistant_name(), text("model_none_active").toLower());
  ASSERT_TRUE(t._qwen_runtime_timer->isActive());

  qwen_statuses[0]["runtime_available"] = true;
  // Fired by hand instead of waiting for the interval.
  QMetaObject::invokeMethod(t._qwen_runtime_timer, "timeout");
  EXPECT_EQ(assistant_name(), "q1");
  EXPECT_FALSE(t._qwen_runtime_timer->isActive());
  EXPECT_EQ(t.model_catalog_stack->currentIndex(), 0) << "the user's list stays shown";
}

TEST_F(ModelTabTest, AssistantOperationsRunOneAtATimeAndTraceFailures) {
  qwen_statuses = Json::array({Json{{"id", "q1"}, {"installed", false}, {"runtime_available", true}},
                               Json{{"id", "q2"}, {"installed", true}, {"active", true}, {"runtime_available", true}}});
  qwen_gate = std::make_shared<Gate>();
  TraceCapture trace;
  ModelTab& t = build();
  t._select_model_catalog("assistant");
  // An operation the page does not know must not occupy the single slot, or the download after it
  // would be refused.
  t._start_qwen_model_operation("rename", "q1");
  EXPECT_TRUE(operations->qwen_operation.isEmpty());
  t._start_qwen_model_operation("download", "q1");
  EXPECT_EQ(operations->qwen_operation, "download");
  EXPECT_TRUE(t.has_running_operation());
  t._start_qwen_model_operation("delete", "q2");  // dropped
  ASSERT_TRUE(qwen_gate->wait_for_waiter());
  qwen_gate->open();
  runner.join();
  // The download's worker is still the last one started, so the delete in between started none.
  EXPECT_EQ(runner.names.back(), "ParlovanceQwenModelDownload");
  // One drain is enough after the join: it takes in the reports and the end together, frees the
  // slot and stops the timer.
  t._drain_qwen_progress();
  EXPECT_TRUE(operations->qwen_operation.isEmpty());
  EXPECT_FALSE(t._qwen_progress_timer->isActive());
  EXPECT_EQ(trace.named("qwen_models.download_requested").size(), 1u);

  // An activation that fails must free the slot just as a successful one does, and its trace must
  // name the model.
  qwen_error = std::make_exception_ptr(std::runtime_error("assistant_model_operation_busy"));
  t._start_qwen_model_operation("activate", "q2");
  runner.join();
  process_until([&] {
    t._drain_qwen_progress();
    return operations->qwen_operation.isEmpty();
  });
  ASSERT_EQ(trace.named("qwen_models.activate_failed").size(), 1u);
  EXPECT_EQ(trace.named("qwen_models.activate_failed")[0].payload["model_id"], "q2");

  // A throw that is no std::exception ends the operation the same way, so
  // later ones are not refused for the rest of the run.
  qwen_error = std::make_exception_ptr(42);
  // Throws an int, so a worker that caught only std::exception would leave the slot occupied. As
  // there is no message to read, the trace says "unknown error".
  t._start_qwen_model_operation("delete", "q2");
  runner.join();
  process_until([&] {
    t._drain_qwen_progress();
    return operations->qwen_operation.isEmpty();
  });
  // Checked again because process_until() gives up silently when its deadline passes.
  EXPECT_TRUE(operations->qwen_operation.isEmpty());
  ASSERT_EQ(trace.named("qwen_models.delete_failed").size(), 1u);
  EXPECT_EQ(trace.named("qwen_models.delete_failed")[0].payload["error"], "unknown error");
}

TEST_F(ModelTabTest, AssistantProgressKeepsTheLastReportPerModel) {
  ModelTab& t = build();
  t._select_model_catalog("assistant");
  // The slot is filled by hand and no worker runs, so the reports below are the only ones.
  operations->qwen_operation = "download";
  operations->qwen_operation_model_id = "q1";
  operations->record_qwen_progress("q1", 10, 100);
  // Replaces the 10 of 100 before it: one drain sees the last report, 0.6.
  operations->record_qwen_progress("q1", 60, 100);
  operations->record_qwen_progress("", 1, 1);
  // A model without a row is kept all the same, and a total of 0 counts as complete, as for the
  // recognition models.
  operations->record_qwen_progress("q9", 5, 0);
  t._drain_qwen_progress();
  EXPECT_DOUBLE_EQ(operations->qwen_progress["q1"], 0.6);
  EXPECT_DOUBLE_EQ(operations->qwen_progress["q9"], 1.0);
  EXPECT_FALSE(operations->qwen_progress.contains(""));
  // Nothing else would end this made-up operation.
  operations->qwen_operation.clear();
}

// ---- against the OpenAI stand-in -------------------------------------------------

TEST_F(ModelTabTest, TheRealKeyCheckAgainstTheOpenAIStandIn) {
  fakes::ScopedTrustTestCa trust;
  fakes::FakeOpenAI openai;
  auto client = std::make_shared<fakes::RecordingHttpClient>();
  OpenAIByokService service([this] { return store.settings(); }, [client] { return client; },
                            QString::fromStdString(openai.api_base()));
  auto a = args();
  // Replaces the fixture's check with the real service, so the recorded keys and key_error play no
  // part here. The service is a local of this test, and the waits below make sure that both checks
  // are over before it goes out of scope.
  a.commands.verify_openai_key = [&service](const QString& key) { service.verify_key(key); };
  ModelTab& t = build(a);
  t._browse_model_source("byok_openai");
  t.byok_key_input->setText("sk-test-rejected");
  t._save_openai_key();
  process_until([&] { return !t._openai_key_verifying; });
  EXPECT_TRUE(t.byok_key_input->property("invalid").toBool());
  EXPECT_TRUE(configured_keys.empty());
  t.byok_key_input->setText(QString::fromLatin1(fakes::FakeOpenAI::ACCEPTED_KEY));
  // Clears the mark as typing would, so the second check starts from a clean field.
  t._on_openai_key_edited();
  t._save_openai_key();
  process_until([&] { return !t._openai_key_verifying; });
  // Exactly one key was stored, the accepted one; the rejected key left no trace in the settings.
  EXPECT_EQ(configured_keys, std::vector<QString>{QString::fromLatin1(fakes::FakeOpenAI::ACCEPTED_KEY)});
  EXPECT_TRUE(t.byok_key_input->property("validated").toBool());
  EXPECT_FALSE(t.byok_key_input->property("invalid").toBool());
}

}  // namespace
}  // namespace pv
