#pragma once
// The recovery screens against the real mox-node, on a window's page stack driven by object
// names: the suite's node, the window's context over the test's services, the freshly started
// device, and the new PIN typed twice on the PIN page that follows a restore.

#ifdef MOX_NODE_EXECUTABLE

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <memory>

#include "keys/key_manager.h"
#include "messaging/message_key_manager.h"
#include "pin/pin_setup_screen.h"
#include "platform/preferences.h"
#include "requests/wallet/requests_fixture.h"
#include "shell/window_context.h"
#include "support/widget_test.h"
#include "ui_kit/navigator.h"

namespace mox::requeststest {

class RecoveryWindowFixture : public RequestsNodeFixture {
 protected:
  static void SetUpTestSuite() {
    mox::testing::ensureWidgetApp();
    RequestsNodeFixture::SetUpTestSuite();
  }

  // A device as the app leaves it at first start: a provisional identity, messaging keys, and
  // `node` as its node.
  void freshDevice(const QString& node = nodeAddress()) {
    run(sdk::KeyManager::initialise());
    run(sdk::MessageKeyManager::initialise());
    platform::Preferences::setString(QStringLiteral("custom_node"), node);
  }

  template <class T = QPushButton>
  T* find(const QString& name) const {
    return window ? window->findChild<T*>(name) : nullptr;
  }
  void click(const QString& name) {
    auto* button = find(name);
    ASSERT_NE(button, nullptr) << name.toStdString();
    ASSERT_TRUE(pumpUntil([&] { return button->isVisible() && button->isEnabled(); }))
        << name.toStdString();
    button->click();
  }

  // The PIN page named `pageName` on top (the recovery screen's by default), `pin` typed twice.
  void choosePin(const char* pin, std::chrono::milliseconds limit = 10s,
                 const char* pageName = "recovery_pin_page") {
    ASSERT_TRUE(pumpUntil([&] { return window->top()->objectName() == pageName; }, limit));
    QWidget* page = window->top();
    QTest::keyClicks(page, pin);
    ASSERT_TRUE(pumpUntil([&] {
      auto* setup = qobject_cast<screens::PinSetupScreen*>(window->top());
      return setup && setup->logic()->confirming();
    }));
    QTest::keyClicks(page, pin);
  }

  // The window's context over this test's services, made on first use.
  screens::WindowContext& windowContext() {
    if (!context) context = std::make_unique<screens::WindowContext>(services());
    return *context;
  }

  std::unique_ptr<screens::WindowContext> context;
  std::unique_ptr<ui::Navigator> window;
};

}  // namespace mox::requeststest

#endif  // MOX_NODE_EXECUTABLE
