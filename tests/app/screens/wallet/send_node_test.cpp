// The send page against the real mox-node over TLS, with two installations of the app (each its
// own data folder, key store and services, started one at a time): 1.5 coins sent from the home
// tab arrive in the other wallet's home tab and history; a nonce the command line spent meanwhile
// is healed; a payment request shown as a QR code is read back, paid from the other wallet and
// marked paid on the requester's device.

#ifdef MOX_NODE_EXECUTABLE

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>


#include "cli/cli_process.h"
#include "home/home_tab.h"
#include "intake/inbound_intake.h"
#include "messaging/contacts_db.h"
#include "requests/wallet/requests_fixture.h"
#include "shell/main_shell.h"
#include "shell/window_context.h"
#include "screens/wallet/read_qr.h"
#include "support/widget_test.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/navigator.h"
#include "ui_kit/qr_code.h"
#include "wallet/payment_request_store.h"
#include "wallet/receive_screen.h"
#include "wallet/send_screen.h"
#include "wallet/transaction_history_screen.h"

namespace mox::requeststest {
namespace {

using platform::Preferences;
using mox::testing::readQr;
using screens::MainShell;
using screens::SendMoxScreen;

// Runs the wallet pages against a live node with two enrolled citizens. A test makes an
// Installation per person, which outlasts the Running objects built on it, so stored requests and
// counters are still there at the next start. Running signs a citizen in and lends its window
// context to the fixture; openShell() builds the main window on that. One Running may be alive at
// a time, since they share the fixture's window and shell. What passes between the two people goes
// through the node, or as a link held in a local variable.
class SendNodeTest : public RequestsNodeFixture {
 protected:
  // This hides the base class's function of the same name, so the base is called by hand, after
  // the widget application exists.
  static void SetUpTestSuite() {
    mox::testing::ensureWidgetApp();
    RequestsNodeFixture::SetUpTestSuite();
  }
  void SetUp() override {
    RequestsNodeFixture::SetUp();
    // New citizens for each test, so balances start at the full reward and nonces at 1.
    alice = enrolled();
    bob = enrolled();
  }

  // One start of an installation, signed in as `citizen`; it ends with the object.
  class Running {
   public:
    // The members are declared in the order they depend on each other: the start comes first,
    // because the window context takes its services from the runtime of that start.
    Running(SendNodeTest& test, Installation& home, const Citizen& citizen)
        : _test(test), _start(test, home) {
      _window = std::make_unique<screens::WindowContext>(_start.runtime().services());
      test.window = _window.get();
      Preferences::setBool(QStringLiteral("node_auto_run"), false);  // no local node here
      Preferences::setInt(QStringLiteral("last_tab_index"), 0);
      // Before the handshake: notices the node kept for this citizen arrive right after it.
      sdk::InboundIntake::attach();
      test.signIn(citizen);
    }
    // Teardown runs against the order of building: the shell goes before the context it was made
    // from, and the start, a member, ends after this body has run.
    ~Running() {
      _test.shell.reset();
      _test.window = nullptr;
      _window.reset();
      sdk::InboundIntake::detach();
    }

   private:
    SendNodeTest& _test;
    InstallationStart _start;
    std::unique_ptr<screens::WindowContext> _window;
  };

  // Returns nothing because ASSERT_TRUE leaves the function it stands in with a plain return. The
  // home tab is used by the tests once this has seen the shell ready.
  void openShell() {
    MainShell::Options options = MainShell::Options::real(*window);
    options.followLifecycle = false;
    shell = std::make_unique<MainShell>(*window, options);
    shell->resize(1280, 720);
    shell->show();
    ASSERT_TRUE(pumpUntil([&] { return shell->logic()->ready(); }, 30s)) << output();
  }
  screens::HomeLogic* home() { return shell->home()->logic(); }
  static void shoot(QWidget* window, const QString& name) {
    mox::testing::saveAtWindowSizes(window, QStringLiteral("wallet_node_") + name, 150ms);
  }

  // Fills the open send page, sends and confirms in its dialog.
  static void sendOn(QWidget* page, const QString& to, const QString& amount) {
    // Both fields are emptied first, since a prefill or a stored draft may already stand in them
    // and keyClicks adds to what is there.
    auto* recipient = page->findChild<QLineEdit*>(QStringLiteral("sendRecipientField"));
    recipient->clear();
    QTest::keyClicks(recipient, to);
    auto* amountField = page->findChild<QLineEdit*>(QStringLiteral("sendAmountField"));
    amountField->clear();
    QTest::keyClicks(amountField, amount);
    QTest::mouseClick(page->findChild<QPushButton*>(QStringLiteral("sendSubmitButton")),
                      Qt::LeftButton);
    // The search runs from the top-level window, not from the page, and the condition keeps the
    // button it finds for the click.
    QPushButton* confirm = nullptr;
    QWidget* top = page->window();
    ASSERT_TRUE(pumpUntil([&] {
      return (confirm = top->findChild<QPushButton*>(QStringLiteral("dialog_confirm")));
    }));
    EXPECT_EQ(confirm->text(), "Confirm && Send");  // shown as "Confirm & Send"
    QTest::mouseClick(confirm, Qt::LeftButton);
  }
  // Waits for either outcome, so a refusal ends the wait at once instead of after 60 seconds. The
  // result is then true for a finished transfer alone, and the caller prints the error.
  static bool sent(SendMoxScreen* page) {
    return pumpUntil([&] { return page->logic()->done() || !page->logic()->error().isEmpty(); },
                     60s) &&
           page->logic()->done();
  }

  Citizen alice;
  Citizen bob;
  screens::WindowContext* window = nullptr;  // the running installation's
  std::unique_ptr<MainShell> shell;
};

TEST_F(SendNodeTest, OneAndAHalfCoinsArriveInTheOtherWalletsHomeTabAndHistory) {
  Installation aliceHome;
  Installation bobHome;
  {
    Running app(*this, aliceHome, alice);
    openShell();
    // The send page takes its balance from its opener, so the home tab must have the figure before
    // the button is pressed.
    ASSERT_TRUE(pumpUntil([&] { return home()->balanceSeeds() == kReward; }, 20s)) << output();
    QTest::mouseClick(shell->home()->findChild<QPushButton*>(QStringLiteral("homeSendButton")),
                      Qt::LeftButton);
    SendMoxScreen* page = nullptr;
    ASSERT_TRUE(pumpUntil([&] { return (page = shell->findChild<SendMoxScreen*>()); }));
    EXPECT_EQ(page->logic()->inputs().balanceSeeds, kReward);
    sendOn(page, bob.id, QStringLiteral("1.5"));
    ASSERT_TRUE(sent(page)) << page->logic()->error().toStdString() << output();
    shoot(shell.get(), QStringLiteral("send_done"));
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("send_done_row_0"))->text(), "1.500000 MOX");
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("send_done_row_1"))->text(),
              "1,500,000 Seeds");
    EXPECT_EQ(Preferences::getInt(sdk::WalletRequests::kTxNoncePreference), 1);

    QTest::mouseClick(page->findChild<QPushButton*>(QStringLiteral("send_back_home")),
                      Qt::LeftButton);
    // The home tab asks again once the page is gone: 1.5 coins and the 0.1 % fee less.
    ASSERT_TRUE(pumpUntil([&] { return home()->balanceSeeds() == kReward - 1'501'500; }, 20s))
        << home()->balanceSeeds();
    // The list must hold an entry before its first is read. The recorded amount is what bob
    // receives, without the 1,500 seeds of fee.
    ASSERT_FALSE(home()->recent().empty());
    EXPECT_EQ(home()->recent()[0]["type"], "sent");
    EXPECT_EQ(home()->recent()[0]["amount_seeds"], 1'500'000);
    EXPECT_EQ(run(sdk::ContactsDb::getContact(bob.id)).has_value(), true) << "bob is a contact";
  }
  {
    Running app(*this, bobHome, bob);
    openShell();
    // The whole 1,500,000 arrives: the fee was taken from the sender on top of the amount.
    ASSERT_TRUE(pumpUntil([&] { return home()->balanceSeeds() == kReward + 1'500'000; }, 20s))
        << home()->balanceSeeds() << output();
    ASSERT_TRUE(pumpUntil([&] { return !home()->recent().empty(); }, 20s));
    EXPECT_EQ(home()->recent()[0]["type"], "received");
    EXPECT_EQ(home()->recent()[0]["amount_seeds"], 1'500'000);

    auto* history = new screens::TransactionHistoryScreen();
    shell->openOnTab(static_cast<int>(screens::ShellTab::home), history);
    // A reference, so the condition below sees the rows as the page's logic loads them.
    const auto& rows = history->logic()->transactions();
    ASSERT_TRUE(pumpUntil([&] { return !history->logic()->loading() && !rows.empty(); }, 20s));
    EXPECT_EQ(rows.front().amountSeeds, 1'500'000);
    EXPECT_EQ(rows.front().counterpartyId, alice.id);
    EXPECT_EQ(screens::TransactionHistoryLogic::title(rows.front()), "Received");
    shoot(shell.get(), QStringLiteral("history"));
  }
}

TEST_F(SendNodeTest, ANonceTheCommandLineSpentIsHealed) {
  Installation aliceHome;
  // The command line on another computer of Alice's spends nonce 1 first.
  QTemporaryDir cliHome;
  // Its own data folder keeps the command line's nonce apart from the app's, which is what puts
  // the two out of step.
  const std::map<std::string, std::string> env{
      {"MOX_APP_DATA_DIR", cliHome.path().toStdString()}};
  const auto exe = (mox::test::binDir() / "MoxNode").string();
  const auto restored =
      mox::test::runProcess(exe, {"--cli", "restore", "--seed", alice.phrase}, env);
  ASSERT_EQ(restored.code, 0) << restored.err;
  const auto spent = mox::test::runProcess(
      exe,
      {"--cli", "send", "--to", bob.sid(), "--amount", "1", "--node",
       "wss://" + nodeAddress().toStdString()},
      env);
  ASSERT_EQ(spent.code, 0) << spent.out << spent.err;

  Running app(*this, aliceHome, alice);
  // Declared after the running app, so the stack and its page are destroyed before the services
  // they use.
  ui::Navigator stack;
  ui::setModalHost(&stack);
  stack.resize(800, 720);
  stack.show();
  screens::SendInputs in;
  // No balance is given, so the form leaves the limit to the node's figure.
  in.ownId = alice.id;
  auto* page = new SendMoxScreen(in);
  stack.push(page, ui::Navigator::Fade{0});
  sendOn(page, bob.id, QStringLiteral("2"));
  ASSERT_TRUE(sent(page)) << page->logic()->error().toStdString() << output();
  // The app's own counter starts at 1 too, so the first attempt is refused; the node's answer
  // names 2 and the second attempt uses it.
  EXPECT_TRUE(hasLine("[NONCE-HEAL] NONCE_ALREADY_USED — relay expects 2, retrying"));
  EXPECT_EQ(Preferences::getInt(sdk::WalletRequests::kTxNoncePreference), 2);
  // One coin from the command line and two from the page, each with 0.1 % on top: 1,000 and 2,000
  // seeds of fee.
  EXPECT_EQ(run(sdk::WalletRequests::queryBalance(alice.id)), kReward - 3 * kCoin - 3000);
}

TEST_F(SendNodeTest, ARequestShownAsAQrCodeIsPaidByTheOtherWalletAndMarkedPaid) {
  Installation aliceHome;
  Installation bobHome;
  QString link;
  QString requestId;
  {
    Running app(*this, bobHome, bob);
    screens::ReceiveMoxScreen receive(bob.id);
    ui::setModalHost(&receive);
    receive.resize(800, 720);
    receive.show();
    receive.logic()->createRequest(QStringLiteral("2.25"), QStringLiteral("Tickets"));
    ASSERT_TRUE(pumpUntil([&] { return receive.logic()->active().has_value(); }, 20s));
    requestId = receive.logic()->active()->requestId;
    // The link is read from the drawn code, then leaves this scope as the way the request reaches
    // the other wallet.
    link = readQr(receive.qr()->image());
    EXPECT_EQ(link, receive.logic()->active()->toLink());
    shoot(&receive, QStringLiteral("receive_request"));
  }
  ASSERT_TRUE(link.startsWith("moxreq://" + bob.id)) << link.toStdString();
  {
    Running app(*this, aliceHome, alice);
    ui::Navigator stack;
    ui::setModalHost(&stack);
    stack.resize(800, 720);
    stack.show();
    screens::SendInputs in;
    in.ownId = alice.id;
    // Hands back the link as if it had been scanned, for both send pages below.
    auto scanner = std::make_shared<screens::FixedCodeScanner>(link);
    auto* page = new SendMoxScreen(in, nullptr, scanner);
    stack.push(page, ui::Navigator::Fade{0});
    page->scanQr();
    ASSERT_TRUE(pumpUntil([&] { return page->logic()->requestInForce(); }));
    EXPECT_EQ(page->findChild<QLineEdit*>(QStringLiteral("sendAmountField"))->text(), "2.250000");
    shoot(&stack, QStringLiteral("send_request"));
    QTest::mouseClick(page->findChild<QPushButton*>(QStringLiteral("sendSubmitButton")),
                      Qt::LeftButton);
    QPushButton* confirm = nullptr;
    ASSERT_TRUE(pumpUntil(
        [&] { return (confirm = stack.findChild<QPushButton*>(QStringLiteral("dialog_confirm"))); }));
    shoot(&stack, QStringLiteral("send_confirm"));
    QTest::mouseClick(confirm, Qt::LeftButton);
    ASSERT_TRUE(sent(page)) << page->logic()->error().toStdString() << output();
    // The payer's device remembers the id, so that the second page can tell that the request was
    // used.
    EXPECT_TRUE(Preferences::getStringList(sdk::WalletRequests::kUsedRequestIdsPreference)
                    .contains(requestId));

    // The same link again is refused before anything is sent.
    auto* again = new SendMoxScreen(in, nullptr, scanner);
    stack.push(again, ui::Navigator::Fade{0});
    again->scanQr();
    // Nothing is expected to happen, so there is no condition to wait for, just a short time in
    // which a wrong fill would show.
    pump(200ms);
    EXPECT_FALSE(again->logic()->requestInForce());
  }
  {
    // Bob's device hears of it at his next start, with no page open to listen.
    Running app(*this, bobHome, bob);
    ASSERT_TRUE(pumpUntil([&] {
      const auto list = run(sdk::PaymentRequestStore::load());
      return !list.empty() && list.front().isPaid();
    }, 20s)) << output();
    const auto paid = run(sdk::PaymentRequestStore::load()).front();
    EXPECT_EQ(paid.requestId, requestId);
    EXPECT_EQ(paid.payerId, alice.id);
  }
}

}  // namespace
}  // namespace mox::requeststest

#endif  // MOX_NODE_EXECUTABLE
