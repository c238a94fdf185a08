// The window's table builds both pages, and a page whose construction
// fails becomes one error line instead of breaking the window's build.
#include <gtest/gtest.h>

#include <QLabel>

#include "core/glossary/glossary_service.h"
#include "support/widget_test.h"
#include "ui/glossary/setup_prompt_page.h"
#include "support/fake_settings.h"
#include "ui/modes/setup_assistant_page.h"
#include "ui/setup/setup_page_factories.h"

namespace pv {
namespace {

using namespace pv::testing;

// Builds pages through the factory table with a context of fakes, first one that works and then
// one whose translate throws. The fixture owns the parent widget and the settings that the context
// points at, so a context must not outlive the test.
class PageFactoriesTest : public WidgetTest {
 protected:
  FakeSettings settings;
  // Declared after settings, so it is destroyed first, along with its child widgets, while the
  // settings still exist.
  QWidget parent;
  SetupPageContext context() {
    SetupPageContext c;
    c.parent = &parent;
    c.settings = &settings;
    c.glossary_service = std::make_shared<GlossaryService>(GlossaryService::in_memory());
    c.translate = [this](const QString& key) { return text(key); };
    c.save_modes = [](const Json&, const QString&) { return false; };
    c.sync_active_prompt_profile = [] {};
    return c;
  }
};

TEST_F(PageFactoriesTest, BothPagesRegisterAndAFailedBuildShowsAnErrorLine) {
  const SetupPageFactories factories = default_setup_page_factories();
  const SetupPage modes = factories.pages.at("assistant")(context());
  EXPECT_TRUE(qobject_cast<SetupAssistantPageWidget*>(modes.widget));
  EXPECT_TRUE(modes.assistant_page);
  EXPECT_TRUE(modes.refresh);
  EXPECT_TRUE(qobject_cast<SetupPromptPage*>(factories.pages.at("prompt")(context()).widget));

  SetupPageContext broken = context();
  broken.translate = [](const QString& key) -> QString {
    // The one key that still resolves is the error line's own; if it threw too, there would be no
    // text to show.
    if (key != "generic_error") throw std::runtime_error("lookup failed");
    return "Something failed";
  };
  for (const char* key : {"assistant", "prompt"}) {
    const SetupPage page = factories.pages.at(key)(broken);
    auto* label = qobject_cast<QLabel*>(page.widget);
    ASSERT_TRUE(label) << key;
    EXPECT_EQ(label->text(), "Something failed");
    // The error label hangs under the context's parent, which therefore deletes it.
    EXPECT_EQ(label->parent(), &parent);
  }
}

}  // namespace
}  // namespace pv
