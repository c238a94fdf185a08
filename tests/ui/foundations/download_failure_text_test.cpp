// A cut download tells how to go on with the control of the place that
// shows it: the wizard has a Try again button, Models a download button, the
// dictation bubble neither.
#include "ui/foundations/download_failure_text.h"

#include <gtest/gtest.h>

#include "core/catalog/model_catalog.h"
#include "core/config/interface_texts.h"

namespace pv {
namespace {

const QString I18N_FOLDER = QStringLiteral(PARLOVANCE_SOURCE_ROOT "/src/ui/i18n");
constexpr std::int64_t MB = 1'000'000;

TEST(DownloadFailureTextTest, ACutNamesTheControlOfThePlaceThatShowsIt) {
  const auto table = interface_texts::_load_locale_file(QStringLiteral("en"), I18N_FOLDER);
  const size_text::Translate t = [table](const QString& key) { return table.value(key, key); };
  const QLocale locale = size_text::locale_of(QStringLiteral("en"));
  using download_failure_text::Resume;
  for (const auto& [resume, ending] :
       {std::pair{Resume::retry_button, "Try again continues from there."},
        std::pair{Resume::download_button, "The download button continues from there."},
        std::pair{Resume::next_dictation, "The next dictation offers it again and continues from there."}}) {
    EXPECT_EQ(download_failure_text::sentence(QStringLiteral("model_download_host_not_found"), 31 * MB, 78 * MB, t,
                                              locale, resume)
                  .toStdString(),
              std::string("The download server could no longer be found at 31 of 78 MB. Check the internet "
                          "connection. ") +
                  ending);
  }

  // The bubble's card for a model it offered: what was kept and how to go on,
  // with no button it does not have; nothing kept names no place.
  const TranscriptionModelSpec& base = *model_catalog::get_transcription_model_spec("base-q8");
  const auto bubble = [&](std::int64_t kept) {
    return download_failure_text::install_failure(QStringLiteral("local_models_download_failed"), {base.title}, base.id,
                                                  QString(), kept, base.size_bytes, base.size_bytes, t, locale)
        .toStdString();
  };
  EXPECT_EQ(bubble(31 * MB),
            "Base q8 was not downloaded. Connection lost at 31 of 82 MB. The next dictation offers "
            "it again and continues from there.");
  EXPECT_EQ(bubble(0), "Base q8 could not be downloaded. Check your connection and try again.");
}

}  // namespace
}  // namespace pv
