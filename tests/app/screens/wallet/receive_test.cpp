// The receive page against the real request store: the amount rules, a request shown as a QR
// code that reads back as its link, a paid notice from the node, and the list of requests.

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>


#include <gtest/gtest.h>

#include "relay/relay_connector.h"
#include "screens/wallet/read_qr.h"
#include "support/widget_test.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/notice.h"
#include "ui_kit/qr_code.h"
#include "wallet/receive_screen.h"

namespace mox::screens {
namespace {

using json::Json;
using mox::testing::waitUntil;
using mox::testing::readQr;
using sdk::PaymentRequest;

// Drives ReceiveLogic alone and inside ReceiveMoxScreen. A request is checked, stored and
// announced, then becomes the active one, from which the page draws its code; the tests read that
// code back from the rendered image. A payment notice emitted on the relay's stream ends it and
// puts the plain code back. The last test swaps loading, removal and the clock for its own, so
// that the list and its ages are fixed.
const QString kOwn = QStringLiteral("MOX-AAAAAAAAAAAAAAAA");

class ReceiveTest : public mox::testing::WidgetFixture {
 protected:
  // The real services with the announcement replaced by a note of the request's id, so that
  // creating a request tells no node about it. The lambda holds the fixture, which therefore has
  // to outlive the logic built on it.
  ReceiveServices services() {
    ReceiveServices s = ReceiveServices::real();
    s.announce = [this](PaymentRequest r) -> QCoro::Task<void> {
      announced << r.requestId;
      co_return;
    };
    return s;
  }
  QStringList announced;
};

TEST_F(ReceiveTest, AmountsThatAreRefusedAndWhatAnAcceptedOneShows) {
  ReceiveLogic logic(kOwn, services());
  // 1e300 is a well-formed number, but at 1,000,000 seeds a coin it fits no 64-bit amount. The
  // comma in 1,5 is refused, not taken for a decimal point.
  for (const char* bad : {"-1", "abc", "1,5", "NaN", "Infinity", "1e300"}) {
    mox::testing::runTask(logic.createRequest(QString::fromLatin1(bad), "x"));
    EXPECT_EQ(logic.error(), "Enter a valid amount (or leave blank)") << bad;
  }
  // Reading the list back shows that the refusals came before anything was saved.
  mox::testing::runTask(logic.loadHistory());
  EXPECT_TRUE(logic.shownHistory().empty()) << "nothing was stored";
  EXPECT_TRUE(announced.isEmpty());

  mox::testing::runTask(logic.createRequest(" 1.5 ", " lunch "));
  ASSERT_TRUE(logic.active().has_value());
  // 1.5 coins at 1,000,000 seeds each; the blanks around the amount and the memo are dropped.
  EXPECT_EQ(logic.active()->amountSeeds, 1'500'000);
  EXPECT_EQ(logic.active()->memo, "lunch");
  EXPECT_EQ(logic.qrLabel(), "1.500000 MOX requested");
  EXPECT_TRUE(logic.shareText().startsWith("Pay me 1.500000 MOX via MOX Network:\nmoxreq://"));
  // Rows shorten whole coins to 2 MOX but keep six decimals for a fraction.
  EXPECT_EQ(ReceiveLogic::rowAmount(1'500'000), "1.500000 MOX");
  EXPECT_EQ(ReceiveLogic::rowAmount(2'000'000), "2 MOX");
  EXPECT_EQ(announced.size(), 1);

  // A blank amount is a valid request: its link carries no amount at all, and the label says so.
  mox::testing::runTask(logic.createRequest("", ""));
  EXPECT_EQ(logic.qrLabel(), "Any amount");
  EXPECT_FALSE(logic.qrData().contains("amount="));
  EXPECT_TRUE(logic.shareText().startsWith("Send me MOX via MOX Network:\n"));
  logic.showPlainQr();
  EXPECT_EQ(logic.qrData(), "moxreq://" + kOwn);
}

TEST_F(ReceiveTest, ARequestIsShownAsItsQrCodeAndAPaidNoticeClosesIt) {
  ReceiveMoxScreen screen(kOwn, new ReceiveLogic(kOwn, services()));
  ui::setModalHost(&screen);
  screen.resize(800, 720);
  screen.show();
  EXPECT_EQ(readQr(screen.qr()->image()), "moxreq://" + kOwn);

  QTest::mouseClick(screen.findChild<QPushButton*>("receive_request"), Qt::LeftButton);
  EXPECT_EQ(screen.logic()->tab(), ReceiveLogic::newRequestTab);
  auto* amount = screen.findChild<QLineEdit*>("receive_amount");
  QTest::keyClicks(amount, "1.5");
  QTest::keyClicks(screen.findChild<QLineEdit*>("receive_memo_field"), "Rent May");
  QTest::mouseClick(screen.findChild<QPushButton*>("receive_generate"), Qt::LeftButton);
  // The request is created asynchronously, so the tab, the emptied form and the code are looked at
  // once it is active.
  ASSERT_TRUE(waitUntil([&] { return screen.logic()->active().has_value(); }));
  EXPECT_EQ(screen.logic()->tab(), ReceiveLogic::qrTab);
  EXPECT_TRUE(amount->text().isEmpty());
  const PaymentRequest request = *screen.logic()->active();
  const QString link = readQr(screen.qr()->image());
  EXPECT_EQ(link, request.toLink());
  // The link carries the amount in seeds and as text, not as coins: 1.5 was typed, 1500000 is
  // read.
  const Json parsed = sdk::PaymentRequestStore::parseLink(link);
  EXPECT_EQ(parsed["amount"], "1500000") << json::compact(parsed);
  EXPECT_EQ(parsed["memo"], "Rent May");
  EXPECT_EQ(screen.findChild<QLabel*>("receive_badge")->text(),
            "Payment Request  ·  1.500000 MOX requested");
  ASSERT_TRUE(waitUntil([&] { return screen.logic()->shownHistory().size() == 1; }));

  // Takes the place of the node's notice. It names the active request, so the page gives up that
  // code and goes back to the plain one.
  Q_EMIT sdk::RelayConnector::streams().paymentRequestPaid(
      Json{{"request_id", request.requestId.toStdString()},
           {"payer_id", "MOX-BBBBBBBBBBBBBBBBBBBB"},
           {"amount_seeds", 1'500'000}});
  ASSERT_TRUE(waitUntil([&] { return screen.logic()->paidBanner(); }));
  EXPECT_EQ(readQr(screen.qr()->image()), "moxreq://" + kOwn);
  ASSERT_TRUE(waitUntil([&] {
    // The payer's id is shortened to its first ten and last four characters.
    auto* notice = ui::Notice::current(&screen);
    return notice && notice->text() == "1.500000 MOX received\nFrom MOX-BBBBBB…BBBB";
  }));
  EXPECT_TRUE(waitUntil([&] { return screen.logic()->shownHistory().empty(); }))
      << "a paid request leaves the list";
}

TEST_F(ReceiveTest, AWidePageShowsTheCodeAndTheFormSideBySide) {
  ReceiveMoxScreen screen(kOwn, new ReceiveLogic(kOwn, services()));
  ui::setModalHost(&screen);
  screen.resize(1200, 720);
  screen.show();
  auto* tabs = screen.findChild<QWidget*>("receive_tabs");
  auto* amount = screen.findChild<QLineEdit*>("receive_amount");
  ASSERT_TRUE(waitUntil([&] { return screen.sideBySide() && amount->isVisible(); }));
  EXPECT_FALSE(tabs->isVisible()) << "nothing for the tabs to choose";
  EXPECT_TRUE(screen.qr()->isVisible());
  // The form starts to the right of the code's right edge, both measured in the page's
  // coordinates.
  EXPECT_GT(amount->mapTo(&screen, QPoint(0, 0)).x(),
            screen.qr()->mapTo(&screen, QPoint(screen.qr()->width(), 0)).x());
  // With both halves in view there is no tab to switch to, so the button moves the focus to the
  // amount instead. focusWidget() reports it even when the offscreen window is not the active one.
  QTest::mouseClick(screen.findChild<QPushButton*>("receive_request"), Qt::LeftButton);
  EXPECT_TRUE(screen.qr()->isVisible());
  EXPECT_EQ(screen.focusWidget(), amount);

  // Narrow again: one tab at a time, the one chosen, the tabs over the page's column (as far in
  // as the fields, and as wide), however narrow.
  for (const int width : {700, 380}) {
    screen.resize(width, 720);
    ASSERT_TRUE(waitUntil([&] { return tabs->isVisible(); }));
    // The earlier click on the request button chose the form, and narrowing the page keeps that
    // choice.
    EXPECT_TRUE(amount->isVisible());
    EXPECT_FALSE(screen.qr()->isVisible());
    QApplication::processEvents();
    const int fieldsLeft = amount->mapTo(&screen, QPoint(0, 0)).x();
    auto* memo = screen.findChild<QWidget*>("receive_memo_field");
    const int fieldsRight = memo->mapTo(&screen, QPoint(memo->width(), 0)).x();
    EXPECT_EQ(tabs->mapTo(&screen, QPoint(0, 0)).x(), fieldsLeft) << width;
    EXPECT_EQ(tabs->mapTo(&screen, QPoint(tabs->width(), 0)).x(), fieldsRight) << width;
  }
}

TEST_F(ReceiveTest, AMistypedAmountIsSaidUnderTheAmount) {
  ReceiveMoxScreen screen(kOwn, new ReceiveLogic(kOwn, services()));
  ui::setModalHost(&screen);
  screen.resize(1200, 720);
  screen.show();
  auto* amount = screen.findChild<QLineEdit*>("receive_amount");
  QTest::keyClicks(amount, "abc");
  QTest::keyClick(amount, Qt::Key_Return);
  auto* error = screen.findChild<QLabel*>("receive_amount_error");
  ASSERT_TRUE(waitUntil([&] { return error->isVisible(); }));
  EXPECT_EQ(error->text(), "Enter a valid amount (or leave blank)");
  // The page also has a general error line, which stays hidden when the message belongs to the
  // amount.
  EXPECT_FALSE(screen.findChild<QWidget*>("receive_error")->isVisible()) << "said once";
  QApplication::processEvents();
  auto* memo = screen.findChild<QWidget*>("receive_memo_field");
  EXPECT_GE(error->mapTo(&screen, QPoint(0, 0)).y(),
            amount->mapTo(&screen, QPoint(0, amount->height())).y());
  EXPECT_LE(error->mapTo(&screen, QPoint(0, error->height())).y(),
            memo->mapTo(&screen, QPoint(0, 0)).y());
}

TEST_F(ReceiveTest, TheNewestTenAreListedAndAnExpiredOneCanOnlyBeRemoved) {
  std::vector<PaymentRequest> stored;
  for (int i = 0; i < 12; ++i) {
    PaymentRequest r;
    r.requestId = QStringLiteral("REQ-%1").arg(i);
    r.requesterId = kOwn;
    // Each request is a minute older than the one before, so REQ-0 is the newest, and REQ-10 and
    // REQ-11 fall outside the ten that are listed.
    r.createdAt = 1'800'000'000'000 - i * 60'000;
    r.expiresAt = r.createdAt + PaymentRequest::kLifetimeMs;
    stored.push_back(r);
  }
  stored[0].status = QStringLiteral("expired");
  QStringList removed;
  ReceiveServices s = services();
  s.load = [&]() -> QCoro::Task<std::vector<PaymentRequest>> { co_return stored; };
  s.remove = [&](QString id) -> QCoro::Task<void> {
    removed << id;
    // The request is taken out of the stored list as well, so a reload does not bring the row
    // back.
    std::erase_if(stored, [&](const PaymentRequest& r) { return r.requestId == id; });
    co_return;
  };
  // The clock stands at REQ-0's creation time, which keeps expiry independent of the day the test
  // runs.
  s.nowMs = [] { return qint64{1'800'000'000'000}; };
  ReceiveMoxScreen screen(kOwn, new ReceiveLogic(kOwn, s));
  ui::setModalHost(&screen);
  screen.resize(800, 720);
  screen.show();
  ASSERT_TRUE(waitUntil([&] { return screen.findChild<QPushButton*>("receive_request_9"); }));
  EXPECT_EQ(screen.findChild<QPushButton*>("receive_request_10"), nullptr);

  QTest::mouseClick(screen.findChild<QPushButton*>("receive_request_0"), Qt::LeftButton);
  EXPECT_FALSE(screen.logic()->active().has_value()) << "an expired request is not shown again";
  QTest::mouseClick(screen.findChild<QPushButton*>("receive_request_1"), Qt::LeftButton);
  ASSERT_TRUE(screen.logic()->active().has_value());
  EXPECT_EQ(screen.logic()->active()->requestId, "REQ-1");

  QTest::mouseClick(screen.findChild<QPushButton*>("receive_request_remove_0"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return ui::Notice::current(&screen) != nullptr; }));
  EXPECT_EQ(ui::Notice::current(&screen)->text(), "Expired request removed");
  EXPECT_EQ(removed, QStringList{"REQ-0"});
}

}  // namespace
}  // namespace mox::screens
