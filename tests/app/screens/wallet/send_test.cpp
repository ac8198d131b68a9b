// The send page with its node replaced by a script: the form's checks, what the confirmation
// shows against what leaves, the send's outcomes (the records of a confirmed transfer are kept
// even when the page closed meanwhile), scanned and typed codes, drafts, and the contact picker.

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "platform/preferences.h"
#include "requests/wallet_requests.h"
#include "support/widget_test.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/navigator.h"
#include "ui_kit/notice.h"
#include "wallet/code_entry_screen.h"
#include "wallet/send_screen.h"

namespace mox::screens {
namespace {

using json::Json;
using mox::testing::runTask;
using mox::testing::waitUntil;

// Tests SendLogic by itself and under SendMoxScreen, with a Script in place of node and device.
// services() wires the logic's calls to the script's fields: some decide the answer, others note
// what was asked. A send checks the form first and reaches the transfer after the confirmation and
// the balance check, so an empty transfers list shows that it stopped earlier. The Script has to
// outlive the logic, since its lambdas point back to it; assigning a new Script() in place resets
// the counts and keeps that pointer good.
const QString kOwn = QStringLiteral("MOX-AAAAAAAAAAAAAAAA");
const QString kBob = QStringLiteral("MOX-BBBBBBBBBBBBBBBB");

// A scripted node and device: what the send asked for, and what it was told.
struct Script {
  bool confirm = true;
  bool connected = true;
  // An empty optional is a node that gave no answer; a document with the key throw makes the query
  // throw instead.
  std::optional<Json> balance = Json{{"seeds", 100'000'000}, {"spendable_seeds", 100'000'000}};
  // A function, not a fixed document, so a row can put another reply in its place. The default
  // leaves 98,500,000 of the 100,000,000 seeds after a send of 1.5 coins.
  std::function<Json()> answer = [] {
    return Json{{"success", true}, {"tx_hash", "ab12cd34ef56ab12cd34"}, {"answered_by", "node-1"},
                {"new_balance_sender", 98'500'000}};
  };
  // Runs while the transfer is "on the wire".
  std::function<void()> during;
  // What the logic did is noted from here to externalActivity; book is an input again.
  std::vector<SendConfirmation> asked;
  struct Transfer {
    QString to;
    qint64 seeds;
    QString memo;
    QString requestId;
  };
  std::vector<Transfer> transfers;
  // What the retry callback said, asked after during has run: false once the page is gone.
  std::vector<bool> mayRetry;
  QStringList suppress;
  int connects = 0;
  int sleeps = 0;
  QStringList contacts;
  std::vector<qint64> balances;
  QStringList cleared;
  QStringList externalActivity;
  std::vector<sdk::Contact> book;

  SendServices services() {
    SendServices s;
    s.confirm = [this](SendConfirmation c) -> QCoro::Task<bool> {
      asked.push_back(c);
      co_return confirm;
    };
    s.isConnected = [this] { return connected; };
    s.connect = [this]() -> QCoro::Task<void> {
      ++connects;
      co_return;
    };
    // Returns at once, so the waits for a session cost a test no time and are just counted.
    s.sleep = [this](std::chrono::milliseconds) -> QCoro::Task<void> {
      ++sleeps;
      co_return;
    };
    s.suppressReconnect = [this](bool on) { suppress << (on ? "on" : "off"); };
    s.queryBalance = [this](QString) -> QCoro::Task<std::optional<Json>> {
      // Thrown inside the coroutine, so it reaches the logic when the call is awaited.
      if (balance && balance->contains("throw")) throw std::runtime_error("socket closed");
      co_return balance;
    };
    s.transfer = [this](QString, QString to, qint64 seeds, QString memo, QString requestId,
                        std::function<bool()> retry) -> QCoro::Task<Json> {
      // The order matters: the transfer is noted, during may close the page, and retry() is asked
      // afterwards, so that it speaks for the state left by during.
      transfers.push_back({to, seeds, memo, requestId});
      if (during) during();
      mayRetry.push_back(retry());
      co_return answer();
    };
    s.recordBalance = [this](qint64 seeds) -> QCoro::Task<void> {
      balances.push_back(seeds);
      co_return;
    };
    s.recordContact = [this](QString name, QString id) -> QCoro::Task<void> {
      contacts << name + "|" + id;
      co_return;
    };
    s.contacts = [this]() -> QCoro::Task<std::vector<sdk::Contact>> {
      std::vector<sdk::Contact> copy = book;  // a member named in co_return is moved from
      co_return copy;
    };
    // Used ids and single drafts go through the real preferences, so a test can set them up or
    // read them there. Clearing drafts is merely noted and leaves the stored ones alone.
    s.usedRequestIds = [] {
      return platform::Preferences::getStringList(sdk::WalletRequests::kUsedRequestIdsPreference);
    };
    s.externalActivityOpen = [this](bool open) { externalActivity << (open ? "open" : "closed"); };
    s.saveDraft = [](QString key, QString text) { platform::Preferences::setString(key, text); };
    s.loadDraft = [](QString key) { return platform::Preferences::getString(key); };
    s.clearDrafts = [this](QStringList keys) { cleared = keys; };
    s.displayName = [](QString) { return QStringLiteral("IronHawk"); };
    return s;
  }
};

SendInputs inputs(qint64 balance = 100'000'000, qint64 locked = 0) {
  SendInputs in;
  in.ownId = kOwn;
  in.balanceSeeds = balance;
  in.lockedSeeds = locked;
  return in;
}

class SendTest : public mox::testing::WidgetFixture {
 protected:
  Script script;
};

TEST_F(SendTest, TheFormRefusesWhatCannotBeSent) {
  struct Row {
    const char* recipient;
    const char* amount;
    const char* recipientError;
    const char* amountError;
  };
  // The logic below has 10,000,000 seeds less 4,000,000 locked, which leaves 6 coins: 6 passes
  // exactly at the limit and 6.000001 is one seed over. At the small end 0.0000005 is half a seed
  // and rounds up to 1, while 0.0000004 rounds to 0.
  const Row rows[] = {
      {"  MOX-BBBBBBBBBBBBBBBB  ", "6", "", ""},
      {"", "1", "Enter recipient Quendal ID", ""},
      {"mox-bbbbbbbbbbbbbbbb", "1", "ID must start with MOX-", ""},
      {"MOX-AAAAAAAAAAAAAAAA", "1", "Cannot send to yourself", ""},
      {"MOX-BBBBBBBBBBBBBBBB", "abc", "", "Enter a valid amount"},
      {"MOX-BBBBBBBBBBBBBBBB", "0", "", "Enter a valid amount"},
      {"MOX-BBBBBBBBBBBBBBBB", "-1", "", "Enter a valid amount"},
      {"MOX-BBBBBBBBBBBBBBBB", "NaN", "", "Enter a valid amount"},
      {"MOX-BBBBBBBBBBBBBBBB", "Infinity", "", "Enter a valid amount"},
      // Rounds to no seed at all: nothing would be sent but a nonce spent.
      {"MOX-BBBBBBBBBBBBBBBB", "0.0000004", "", "Enter a valid amount"},
      {"MOX-BBBBBBBBBBBBBBBB", "0.0000005", "", ""},
      {"MOX-BBBBBBBBBBBBBBBB", "6.000001", "", "Exceeds available balance (6.00 MOX)"},
  };
  for (const auto& row : rows) {
    SendLogic logic(inputs(10'000'000, 4'000'000), script.services());
    logic.setRecipient(QString::fromUtf8(row.recipient));
    logic.setAmount(QString::fromUtf8(row.amount));
    const auto errors = logic.validate();
    EXPECT_EQ(errors.recipient, QString::fromUtf8(row.recipientError)) << row.recipient;
    EXPECT_EQ(errors.amount, QString::fromUtf8(row.amountError)) << row.amount;
  }
  // An opener that did not know the balance leaves that check to the node's figure.
  SendLogic unknown(inputs(0, 0), script.services());
  unknown.setRecipient(kBob);
  unknown.setAmount("500");
  EXPECT_TRUE(unknown.validate().ok());

  // Both fields are empty here. The unnamed logic lives to the end of the statement, which is as
  // long as runTask needs it.
  runTask(SendLogic(inputs(10'000'000, 4'000'000), script.services()).send());
  EXPECT_TRUE(script.asked.empty()) << "an invalid form asks nothing";
}

// A refused recipient is said right under its field, whether the field's buttons stand beside it
// or, on a narrow page, under it.
TEST_F(SendTest, TheRecipientErrorStandsRightUnderItsField) {
  for (const int width : {640, 320}) {
    SCOPED_TRACE(width);
    SendMoxScreen screen(inputs(), new SendLogic(inputs(), script.services()));
    ui::setModalHost(&screen);
    screen.resize(width, 720);
    screen.show();
    auto* field = screen.findChild<QLineEdit*>("sendRecipientField");
    QTest::keyClicks(field, "mox-bbbb");
    QTest::keyClicks(screen.findChild<QLineEdit*>("sendAmountField"), "1");
    QTest::mouseClick(screen.findChild<QPushButton*>("sendSubmitButton"), Qt::LeftButton);
    auto* error = screen.findChild<QLabel*>("send_recipient_error");
    ASSERT_TRUE(waitUntil([&] { return error->isVisible(); }));
    // The error has just become visible, so the layout gets a turn before positions are measured.
    QApplication::processEvents();
    const int fieldBottom = field->mapTo(&screen, QPoint(0, field->height())).y();
    const int errorTop = error->mapTo(&screen, QPoint(0, 0)).y();
    EXPECT_GE(errorTop, fieldBottom);
    EXPECT_LE(errorTop - fieldBottom, 12) << "nothing stands between the field and its error";
    auto* paste = screen.findChild<QPushButton*>("send_paste");
    // With the buttons under the field, the error must come between: paste starts no higher than
    // the error's bottom edge.
    if (paste->mapTo(&screen, QPoint(0, 0)).y() >= fieldBottom) {
      EXPECT_GE(paste->mapTo(&screen, QPoint(0, 0)).y(), errorTop + error->height());
    }
  }
}

// Coins held for open exchange listings are part of the balance but cannot be sent: the card
// leaves them out of what it calls available, and a refusal says where the locked coins are.
TEST_F(SendTest, ExchangeEscrowIsNotAvailable) {
  SendInputs in = inputs(10'000'000, 0);
  // 10 coins less 3 in escrow leave 7.00 on the card, and 7.5 is refused further down.
  in.escrowSeeds = 3'000'000;
  SendMoxScreen screen(in, new SendLogic(in, script.services()));
  EXPECT_EQ(screen.findChild<QLabel*>("send_balance")->text(), "7.00 MOX");
  EXPECT_EQ(screen.findChild<QLabel*>("send_escrow")->text(),
            "3.00 MOX locked in MOX Shield (exchange)");
  EXPECT_FALSE(screen.findChild<QLabel*>("send_locked"));

  SendLogic over(in, script.services());
  over.setRecipient(kBob);
  over.setAmount("7.5");
  EXPECT_EQ(over.validate().amount, "Exceeds available balance (7.00 MOX)");

  struct Row {
    qint64 vault;
    qint64 escrow;
    const char* error;
  };
  // The opener's vault and escrow figures choose which places the message names; the amounts come
  // from the node. In the first row the opener knows of 3 coins in escrow, yet 4.00 MOX is
  // reported, the node's locked_seeds.
  const Row rows[] = {
      {0, 3'000'000, "Insufficient spendable balance — you can send 1.00 MOX\n"
                     "4.00 MOX is locked in MOX Shield (exchange)"},
      {1'000'000, 3'000'000, "Insufficient spendable balance — you can send 1.00 MOX\n"
                             "4.00 MOX is locked in MOX Vault and MOX Shield (exchange)"},
      {1'000'000, 0, "Insufficient spendable balance — you can send 1.00 MOX\n"
                     "4.00 MOX is locked in MOX Vault"},
  };
  for (const auto& row : rows) {
    script = Script();
    script.balance =
        Json{{"seeds", 5'000'000}, {"spendable_seeds", 1'000'000}, {"locked_seeds", 4'000'000}};
    // The opener's figures leave 7, 6 and 9 coins in the three rows, so 1.5 passes the form and is
    // stopped by the node's spendable 1 coin.
    SendInputs opened = inputs(10'000'000, row.vault);
    opened.escrowSeeds = row.escrow;
    SendLogic logic(opened, script.services());
    logic.setRecipient(kBob);
    logic.setAmount("1.5");
    runTask(logic.send());
    EXPECT_EQ(logic.error(), QString::fromUtf8(row.error));
    EXPECT_TRUE(script.transfers.empty());
  }
}

TEST_F(SendTest, TheConfirmationShowsTheSeedsThatLeave) {
  // Trailing zeros go, but one decimal stays: 2,000,000 seeds read 2.0 MOX, not 2 MOX. For zero
  // seeds the seeds text is empty.
  EXPECT_EQ(SendLogic::confirmAmount(1'500'000), "1.5 MOX");
  EXPECT_EQ(SendLogic::confirmAmount(2'000'000), "2.0 MOX");
  EXPECT_EQ(SendLogic::seedsText(1'500'000), "1,500,000 Seeds");
  EXPECT_EQ(SendLogic::seedsText(0), "");

  SendLogic logic(inputs(), script.services());
  logic.setRecipient(kBob);
  // 12.3456789 coins are 12,345,678.9 seeds, rounded to 12,345,679. The confirmation has to show
  // that rounded figure, so what the user agrees to is what the transfer carries.
  logic.setAmount(" 12.3456789 ");
  logic.setMemo("  rent  ");
  runTask(logic.send());
  ASSERT_EQ(script.asked.size(), 1u);
  EXPECT_EQ(script.asked[0].amountText, "12.345679 MOX");
  EXPECT_EQ(script.asked[0].recipientName, "IronHawk");
  EXPECT_EQ(script.asked[0].memo, "rent");
  ASSERT_EQ(script.transfers.size(), 1u);
  EXPECT_EQ(script.transfers[0].seeds, 12'345'679);
  EXPECT_EQ(script.transfers[0].memo, "rent");
}

TEST_F(SendTest, OutcomesOfASend) {
  struct Row {
    const char* name;
    std::function<void(Script&)> setUp;
    const char* error;  // "" with done: confirmed
    bool done;
    int transfers;
  };
  // Each row changes what it needs of a script that would otherwise succeed. The opener states 2
  // coins and 1.5 are sent, so a failure comes from the row's change and not from the form.
  const Row rows[] = {
      {"declined", [](Script& s) { s.confirm = false; }, "", false, 0},
      {"confirmed", [](Script&) {}, "", true, 1},
      {"node spendable 0: the opener's figure counts",
       [](Script& s) {
         // A spendable figure of 0 with nothing locked does not stop the send; the opener's 2
         // coins are used in its place.
         s.balance = Json{{"spendable_seeds", 0}, {"locked_seeds", 0}};
       },
       "", true, 1},
      {"locked coins cannot be sent",
       [](Script& s) {
         // The node's 1 coin overrides the opener's 2. The opener named no locked coins at all,
         // and the message then puts them in the vault.
         s.balance = Json{{"seeds", 5'000'000}, {"spendable_seeds", 1'000'000},
                          {"locked_seeds", 4'000'000}};
       },
       "Insufficient spendable balance — you can send 1.00 MOX\n4.00 MOX is locked in MOX Vault",
       false, 0},
      {"no session, no answer",
       [](Script& s) {
         // Neither a missing session nor a missing balance stops the send: the transfer is tried
         // once and its own error is shown as it came.
         s.connected = false;
         s.balance.reset();
         s.answer = [] { return Json{{"success", false}, {"error", "No response from any relay"}}; };
       },
       "No response from any relay", false, 1},
      {"unknown recipient",
       [](Script& s) {
         // Known codes are turned into sentences, and this one adds that nothing was deducted.
         s.answer = [] { return Json{{"success", false}, {"error", "RECIPIENT_NOT_FOUND"}}; };
       },
       "Recipient is not an enrolled citizen on this network.\nNo MOX has been deducted.", false,
       1},
      {"request already paid",
       [](Script& s) {
         s.answer = [] {
           return Json{{"success", false}, {"error", "PAYMENT_REQUEST_ALREADY_PAID"}};
         };
       },
       "This payment request has already been fulfilled. No MOX was deducted.", false, 1},
      {"other refusal, in plain words",
       [](Script& s) {
         s.answer = [] { return Json{{"success", false}, {"error", "STALE_TIMESTAMP"}}; };
       },
       "This device's clock is too far from the node's. Check the date and time.", false, 1},
      {"refused over the node's frame limit",
       [](Script& s) {
         s.answer = [] { return Json{{"success", false}, {"error", "RATE_LIMITED"}}; };
       },
       "Too many requests at once. Wait a moment and try again.", false, 1},
      {"refusal without a code",
       [](Script& s) { s.answer = [] {
                         // success false with no error field falls back to a general text.
                         return Json{{"success", false}};
                       }; }, "Transfer failed",
       false, 1},
      {"balance query fails",
       [](Script& s) {
         // The exception's own text becomes the error. The checks below hold here too: sending is
         // over, and a reconnect that was held off has been let go.
         s.balance = Json{{"throw", true}};
       },
       "socket closed", false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    script = Script();
    row.setUp(script);
    SendLogic logic(inputs(2'000'000), script.services());
    logic.setRecipient(kBob);
    logic.setAmount("1.5");
    runTask(logic.send());
    EXPECT_EQ(logic.error(), QString::fromUtf8(row.error));
    EXPECT_EQ(logic.done(), row.done);
    EXPECT_FALSE(logic.sending());
    EXPECT_EQ(static_cast<int>(script.transfers.size()), row.transfers);
    // Reconnection is held off exactly while the send runs.
    EXPECT_EQ(script.suppress, script.asked.empty() || !script.confirm
                                   ? QStringList()
                                   : QStringList({"on", "off"}));
    // connected stays false, so one connect is followed by the full number of waits before the
    // send goes on.
    if (!script.connected) {
      EXPECT_EQ(script.connects, 1);
      EXPECT_EQ(script.sleeps, SendLogic::kSessionWaits);
    }
    if (row.done) {
      EXPECT_EQ(logic.sentSeeds(), 1'500'000);
      EXPECT_EQ(logic.sentTo(), kBob);
      EXPECT_EQ(logic.sentHash(), "ab12cd34ef56ab12cd34");
      EXPECT_EQ(logic.confirmedBy(), "node-1");
      // The recipient is saved under the name shown for the id, and the three drafts of the form
      // are dropped; a send that did not go through saves no contact.
      EXPECT_EQ(script.contacts, QStringList{"IronHawk|" + kBob});
      EXPECT_EQ(script.cleared, QStringList({"draft_send_recipient_id", "draft_send_amount",
                                             "draft_send_note"}));
    } else {
      EXPECT_TRUE(script.contacts.isEmpty());
    }
  }
}

TEST_F(SendTest, AConfirmationIsRecordedEvenWhenThePageClosedMeanwhile) {
  // A raw pointer, because the page is deleted from inside its own transfer.
  auto* screen = new SendMoxScreen(inputs(), new SendLogic(inputs(), script.services()));
  script.answer = [] { return Json{{"success", true}, {"tx_hash", "ff00"}}; };  // no balance
  script.during = [&] { delete screen; };
  screen->logic()->setRecipient(kBob);
  screen->logic()->setAmount("1");
  // The page may be gone by the time send() returns, so from here the test looks at script and not
  // at screen.
  auto sending = screen->logic()->send();
  ASSERT_TRUE(waitUntil([&] { return !script.contacts.isEmpty(); }));
  EXPECT_EQ(script.mayRetry, std::vector<bool>{false}) << "no retry for a page no one sees";
  // The reply gave no balance, so it is worked out as 100,000,000 less 1,000,000 seeds.
  EXPECT_EQ(script.balances, std::vector<qint64>{99'000'000}) << "spendable minus the amount";
  EXPECT_EQ(script.contacts, QStringList{"IronHawk|" + kBob});
  EXPECT_TRUE(script.cleared.isEmpty()) << "the page's own state went with it";
  EXPECT_EQ(script.suppress, QStringList({"on", "off"}));
}

TEST_F(SendTest, ScannedCodesFillTheForm) {
  // Set before the page is built; script.services() reads the used ids from this preference.
  platform::Preferences::setStringList(sdk::WalletRequests::kUsedRequestIdsPreference,
                                       {"REQ-USED"});
  auto scanner = std::make_shared<FixedCodeScanner>(std::nullopt);
  SendMoxScreen screen(inputs(), new SendLogic(inputs(), script.services()), scanner);
  ui::setModalHost(&screen);
  screen.resize(640, 720);
  screen.show();
  auto* logic = screen.logic();
  auto* recipient = screen.findChild<QLineEdit*>("sendRecipientField");
  auto* amount = screen.findChild<QLineEdit*>("sendAmountField");
  auto* banner = screen.findChild<QWidget*>("send_request_banner");
  auto noticeText = [&] {
    auto* n = ui::Notice::current(&screen);
    return n ? n->text() : QString();
  };

  // Scanned through the button, as from a camera: the lock stays away meanwhile.
  scanner->setCode(
      QStringLiteral("moxreq://MOX-CCCCCCCCCCCCCCCC?amount=1500000&memo=Lunch&req=REQ-1"));
  QTest::mouseClick(screen.findChild<QPushButton*>("send_scan"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return logic->requestInForce(); }));
  EXPECT_EQ(script.externalActivity, QStringList({"open", "closed"}));
  EXPECT_EQ(recipient->text(), "MOX-CCCCCCCCCCCCCCCC");
  // The link's amount is in seeds: 1500000 fills the field as 1.500000 coins.
  EXPECT_EQ(amount->text(), "1.500000");
  EXPECT_EQ(screen.findChild<QLineEdit*>("send_memo")->text(), "Lunch");
  EXPECT_EQ(logic->requestId(), "REQ-1");
  EXPECT_TRUE(banner->isVisible());
  EXPECT_EQ(screen.findChild<QLabel*>("send_preview")->text(), "= 1,500,000 Seeds");
  EXPECT_EQ(noticeText(), "Payment request scanned — form filled");

  struct Row {
    const char* code;
    const char* notice;
    const char* recipientAfter;
    bool requestAfter;
  };
  // The rows run on one page without a reset, so each starts from what the last one left. The
  // three refused codes keep the recipient and the request of the first scan; a plain id replaces
  // the recipient and ends the request. The last link has an amount that is no number, so it
  // counts as an address: the id is put in capitals and no request is in force.
  const Row rows[] = {
      {"moxreq://MOX-DDDDDDDDDDDDDDDD?req=REQ-USED",
       "This payment request has already been fulfilled.", "MOX-CCCCCCCCCCCCCCCC", true},
      {"moxreq://NOT-AN-ID?amount=5", "Invalid MOX QR code", "MOX-CCCCCCCCCCCCCCCC", true},
      // Not a payment: nothing changes, not even the notice showing.
      {"moxlogin://site?s=1&c=2", "Invalid MOX QR code", "MOX-CCCCCCCCCCCCCCCC", true},
      {"MOX-EEEEEEEEEEEEEEEE", "Quendal ID scanned", "MOX-EEEEEEEEEEEEEEEE", false},
      {"moxreq://mox-ffffffffffffffff?amount=abc", "Address scanned", "MOX-FFFFFFFFFFFFFFFF",
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    logic->applyScannedCode(QString::fromUtf8(row.code));
    EXPECT_EQ(noticeText(), QString::fromUtf8(row.notice));
    EXPECT_EQ(recipient->text(), QString::fromUtf8(row.recipientAfter));
    EXPECT_EQ(logic->requestInForce(), row.requestAfter);
    EXPECT_EQ(banner->isVisible(), row.requestAfter);
    EXPECT_EQ(amount->text(), "1.500000") << "a link without a seed count keeps the amount";
  }
  EXPECT_TRUE(platform::Preferences::getString(SendLogic::kRecipientDraft).isEmpty())
      << "filled fields are not drafts";

  // Blanks and the line break around a copied id are dropped.
  QApplication::clipboard()->setText(QStringLiteral("  MOX-9999999999999999 \n"));
  QTest::mouseClick(screen.findChild<QPushButton*>("send_paste"), Qt::LeftButton);
  EXPECT_EQ(recipient->text(), "MOX-9999999999999999");
}

TEST_F(SendTest, TheScanButtonOpensTheCodeEntryPage) {
  ui::Navigator stack;
  ui::setModalHost(&stack);
  stack.resize(640, 720);
  stack.show();
  // No scanner is passed here, so the page uses its default, which opens the code entry page on
  // the navigator.
  auto* screen = new SendMoxScreen(inputs(), new SendLogic(inputs(), script.services()));
  stack.push(screen, ui::Navigator::Fade{0});
  QTest::mouseClick(screen->findChild<QPushButton*>("send_scan"), Qt::LeftButton);
  auto* page = qobject_cast<QrScannerScreen*>(stack.top());
  ASSERT_NE(page, nullptr);
  auto* field = page->findChild<QLineEdit*>("code_entry_field");
  field->setText(QStringLiteral(" MOX-0123456789ABCDEF "));
  QTest::keyClick(field, Qt::Key_Return);
  // The entered code closes the entry page, and the send page is back on top with the recipient
  // filled in, trimmed.
  ASSERT_TRUE(waitUntil([&] { return stack.top() == screen; }));
  EXPECT_EQ(screen->findChild<QLineEdit*>("sendRecipientField")->text(), "MOX-0123456789ABCDEF");

  // Going back returns nothing and changes nothing.
  QTest::mouseClick(screen->findChild<QPushButton*>("send_scan"), Qt::LeftButton);
  ASSERT_NE(qobject_cast<QrScannerScreen*>(stack.top()), nullptr);
  QTest::mouseClick(stack.top()->findChild<QPushButton*>("back"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return stack.top() == screen; }));
  EXPECT_EQ(screen->findChild<QLineEdit*>("sendRecipientField")->text(), "MOX-0123456789ABCDEF");
  // Each opening is paired with a closing, also when the user went back without a code.
  EXPECT_EQ(script.externalActivity, QStringList({"open", "closed", "open", "closed"}));
}

TEST_F(SendTest, TheContactPickerFillsTheRecipient) {
  const QString carol = QStringLiteral("MOX-CCCCCCCCCCCCCCCC");
  // Bob has a third field and carol has none: the row must show that text when there is one and
  // the second field otherwise.
  script.book = {{kBob, QStringLiteral("Quiet-Harbor"), QStringLiteral("Bob from the co-op")},
                 {carol, QStringLiteral("Amber-Falcon"), std::nullopt}};
  SendMoxScreen screen(inputs(), new SendLogic(inputs(), script.services()));
  ui::setModalHost(&screen);
  screen.resize(640, 720);
  screen.show();
  // Looked up anew at each call, since a closed sheet is gone and the next click brings up
  // another.
  auto picker = [&] { return screen.findChild<QWidget*>("send_contact_picker"); };
  auto* recipient = screen.findChild<QLineEdit*>("sendRecipientField");

  // Picking closes the sheet from the row's own click; twice in a row, to reuse a closed one.
  for (const auto& [row, id, name] : {std::tuple{"send_contact_1", carol, "Amber-Falcon"},
                                      std::tuple{"send_contact_0", kBob, "Bob from the co-op"}}) {
    SCOPED_TRACE(row);
    QTest::mouseClick(screen.findChild<QPushButton*>("send_contacts"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return picker() != nullptr; }));
    auto* button = picker()->findChild<QPushButton*>(row);
    ASSERT_NE(button, nullptr);
    QStringList texts;
    for (auto* label : button->findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.contains(QString::fromUtf8(name))) << texts.join("|").toStdString();
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(recipient->text(), id);
    ASSERT_TRUE(waitUntil([&] { return picker() == nullptr; }));
  }
  // A picked contact is kept as a draft, unlike the fields filled from a scanned code. Bob was
  // picked last.
  EXPECT_EQ(platform::Preferences::getString(SendLogic::kRecipientDraft), kBob);

  // An empty address book says how it fills up.
  script.book.clear();
  QTest::mouseClick(screen.findChild<QPushButton*>("send_contacts"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return screen.findChild<QLabel*>("send_contacts_empty"); }));
}

TEST_F(SendTest, PrefillWinsOverDraftsAndTypingKeepsDrafts) {
  platform::Preferences::setString(SendLogic::kRecipientDraft, "MOX-DRAFTDRAFTDRAFT");
  platform::Preferences::setString(SendLogic::kAmountDraft, "9");
  SendInputs in = inputs();
  // The opener gives an amount but no recipient: 1.5 wins over the drafted 9, and the recipient
  // comes from its draft.
  in.amountCoins = 1.5;
  in.requestId = QStringLiteral("REQ-7");
  SendMoxScreen screen(in, new SendLogic(in, script.services()));
  screen.show();
  auto* recipient = screen.findChild<QLineEdit*>("sendRecipientField");
  auto* amount = screen.findChild<QLineEdit*>("sendAmountField");
  // The draft may arrive after the page is shown, so the field is waited for.
  ASSERT_TRUE(waitUntil([&] { return recipient->text() == "MOX-DRAFTDRAFTDRAFT"; }));
  EXPECT_EQ(amount->text(), "1.500000");
  EXPECT_EQ(screen.findChild<QLabel*>("send_preview")->text(), "= 1,500,000 Seeds");
  EXPECT_TRUE(screen.findChild<QWidget*>("send_request_banner")->isVisible());

  QTest::keyClicks(amount, "9");
  // The key lands at the end of 1.500000. The draft keeps the text as typed, while the preview
  // rounds 1,500,000.9 seeds up to 1,500,001.
  EXPECT_EQ(platform::Preferences::getString(SendLogic::kAmountDraft), "1.5000009");
  EXPECT_EQ(screen.findChild<QLabel*>("send_preview")->text(), "= 1,500,001 Seeds");
}

}  // namespace
}  // namespace mox::screens
