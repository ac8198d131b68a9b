// The history's naming rules as a table, and the page offscreen: waiting, empty, the cards and
// the detail sheet with its copyable rows.

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include <cstdlib>

#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include "support/widget_test.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/notice.h"
#include "ui_kit/state_views.h"
#include "wallet/transaction_history_screen.h"

namespace mox::screens {
namespace {

using json::Json;
using mox::testing::waitUntil;
using Logic = TransactionHistoryLogic;

// Two layers are checked here. The rules tests pass TxView values straight to
// TransactionHistoryLogic's static functions and need no widget. The screen tests build a
// TransactionHistoryScreen over a logic whose loader is a coroutine lambda, so each test decides
// what gets loaded. Loading and layout finish on the event loop, which is why a test waits with
// waitUntil before it reads the widgets it finds by object name. The page's width decides whether
// a card's details open in a sheet or in a pane beside the list.
TEST(TransactionHistoryRules, TitlesAndCounterpartLabels) {
  struct Row {
    const char* type;
    const char* counterparty;
    const char* memo;
    const char* title;
    const char* label;
  };
  // Neighbouring rows differ in one input to show which one decides. The bare memo "exchange"
  // turns from Credit to Debit with the type, and upper and lower case memos both match. For the
  // operator pool the memo is tried before the plain "Network Fee". An unknown type such as
  // "airdrop" comes back as its own title. Long ids keep their first ten and last ten characters,
  // so MOX-0123456789ABCDEF0123 becomes MOX-012345…ABCDEF0123.
  const Row rows[] = {
      {"sent", "MOX-AAAAAAAAAAAAAAAA", "Exchange network fee", "Exchange Fee",
       "MOX-AAAAAAAAAAAAAAAA"},
      {"sent", "", "EXCHANGE PURCHASE 12", "Exchange Purchase", ""},
      {"sent", "", "exchange: coins escrowed", "Exchange Listing", ""},
      {"received", "", "exchange order expired", "Exchange Refund", ""},
      {"received", "", "exchange", "Exchange Credit", ""},
      {"sent", "", "exchange", "Exchange Debit", ""},
      {"received", "MOX-POOL-WITNESS-OPERATOR", "", "Operator Payout", "Network Operator Pool"},
      {"sent", "MOX-POOL-WITNESS-OPERATOR", "payout reversal", "Payout Reversal",
       "Network Operator Pool"},
      {"sent", "MOX-POOL-WITNESS-OPERATOR", "platform registration", "Platform Fee",
       "Network Operator Pool"},
      {"sent", "MOX-POOL-WITNESS-OPERATOR", "", "Network Fee", "Network Operator Pool"},
      {"received", "MOX-POOL-CITIZEN-ENROLLMENT", "", "Network Reward", "Enrollment Pool"},
      {"received", "MOX-POOL-SOMETHING-NEW", "", "Network Reward", "Network Pool"},
      {"sent", "MOX-SHIELD", "", "Network Fee", "MOX Exchange"},
      {"received", "MOX-SYSTEM-MINT-0000000000", "", "Network Reward", "MOX-SYSTEM…0000000000"},
      {"received", "MOX-0123456789ABCDEF0123", "", "Received", "MOX-012345…ABCDEF0123"},
      {"enrollment_reward", "", "", "Enrollment Reward", ""},
      {"airdrop", "", "", "airdrop", ""},
      {"", "", "", "", ""},
  };
  for (const auto& row : rows) {
    TxView tx;
    tx.type = row.type;
    tx.counterpartyId = row.counterparty;
    tx.memo = row.memo;
    EXPECT_EQ(Logic::title(tx), row.title)
        << row.type << " " << row.counterparty << " " << row.memo;
    // The label depends on the id alone, so neither type nor memo can change it.
    EXPECT_EQ(Logic::counterpartyLabel(tx.counterpartyId), row.label) << row.counterparty;
  }
  // Any ending after MOX-EXCHANGE- need not be known to count as a system account, but one letter
  // added to MOX-SHIELD makes an ordinary id.
  EXPECT_TRUE(Logic::isSystemAccount("MOX-EXCHANGE-FOO"));
  EXPECT_FALSE(Logic::isSystemAccount("MOX-SHIELDS"));
}

TEST(TransactionHistoryRules, MissingOrBadlyTypedKeysFallBack) {
  // Bad values must not throw. The fraction is cut off, not rounded, so 1500000.7 gives 1,500,000;
  // a text timestamp gives 0, a numeric type an empty string, and a null status counts as
  // confirmed.
  const TxView tx = TxView::from(
      Json{{"amount_seeds", 1500000.7}, {"timestamp", "soon"}, {"type", 3}, {"status", nullptr}});
  EXPECT_EQ(tx.amountSeeds, 1'500'000);
  EXPECT_EQ(tx.timestampMs, 0);
  EXPECT_EQ(tx.type, "");
  EXPECT_EQ(tx.status, "confirmed");
}

class HistoryScreenTest : public mox::testing::WidgetFixture {};

TEST_F(HistoryScreenTest, WaitsThenListsAndOpensTheDetail) {
  std::vector<Json> stored;
  // Holds the first load open so that the loading state can be observed. The loader sleeps in 5 ms
  // steps without blocking the event loop and goes on once this turns true.
  bool release = false;
  auto* logic = new Logic([&]() -> QCoro::Task<std::vector<Json>> {
    while (!release) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    co_return stored;
  });
  QWidget host;
  // Sheets are placed on the modal host, so the detail is later searched for under `host` and not
  // under `screen`.
  ui::setModalHost(&host);
  host.resize(800, 600);
  auto* screen = new TransactionHistoryScreen(logic, &host);
  screen->resize(host.size());
  host.show();
  auto* state = screen->findChild<ui::StateStack*>();
  EXPECT_EQ(state->state(), ui::StateStack::State::loading);
  release = true;
  ASSERT_TRUE(waitUntil([&] { return !logic->loading(); }));
  // The first load ends while `stored` has no rows, which must show the empty state and not a list
  // without cards.
  EXPECT_EQ(state->state(), ui::StateStack::State::empty);

  // The loader captured `stored` by reference, so the next load returns these rows. The first has
  // equal hash and id, and the second comes from a pool, for the checks on copyable rows below.
  stored = {Json{{"type", "received"},
                 {"amount_seeds", 1'500'000},
                 {"counterparty_id", "MOX-0123456789ABCDEF0123"},
                 {"tx_hash", "abc"},
                 {"tx_id", "abc"},
                 {"memo", "lunch"}},
            Json{{"type", "received"},
                 {"amount_seeds", 250'000},
                 {"counterparty_id", "MOX-POOL-CITIZEN-ENROLLMENT"}}};
  QTest::mouseClick(screen->findChild<QPushButton*>("history_refresh"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return state->state() == ui::StateStack::State::content; }));
  auto* first = screen->findChild<QPushButton*>("history_tx_0");
  ASSERT_NE(first, nullptr);
  QStringList texts;
  for (auto* label : first->findChildren<QLabel*>()) texts << label->text();
  // From one MOX upwards the amount has two decimals: 1,500,000 seeds divided by 1,000,000 is
  // 1.50.
  EXPECT_TRUE(texts.contains("1.50 MOX")) << texts.join("|").toStdString();
  EXPECT_TRUE(texts.contains("1,500,000 Seeds"));
  EXPECT_TRUE(texts.contains("MOX-012345…ABCDEF0123"));

  QTest::mouseClick(first, Qt::LeftButton);
  auto* detail = host.findChild<QWidget*>("history_detail");
  ASSERT_NE(detail, nullptr);
  EXPECT_NE(detail->findChild<QPushButton*>("copy_from"), nullptr) << "a citizen is copyable";
  EXPECT_NE(detail->findChild<QPushButton*>("copy_tx_hash"), nullptr);
  EXPECT_EQ(detail->findChild<QPushButton*>("copy_tx_id"), nullptr) << "same as the hash";
  QTest::mouseClick(detail->findChild<QPushButton*>("copy_from"), Qt::LeftButton);
  // The clipboard must receive the full id, although the card shows it shortened.
  EXPECT_EQ(QApplication::clipboard()->text(), "MOX-0123456789ABCDEF0123");
  ASSERT_NE(ui::Notice::current(&host), nullptr);
  EXPECT_EQ(ui::Notice::current(&host)->text(), "From copied");

  // A network account is a plain "Source" row.
  ui::Sheet* sheet = screen->showDetail(logic->transactions()[1]);
  // The search starts from the returned sheet, because the test never closed the first detail and
  // a search from `host` could find that one.
  EXPECT_EQ(sheet->content()->findChild<QPushButton*>("copy_source"), nullptr);
  QStringList rows;
  for (auto* label : sheet->content()->findChildren<QLabel*>()) rows << label->text();
  // A missing copy button would also be reported if the whole row were absent, so the row's texts
  // are checked too.
  EXPECT_TRUE(rows.contains("Source") && rows.contains("Enrollment Pool"));
  // Below one MOX all six decimals show, so 250,000 seeds read 0.250000.
  EXPECT_TRUE(rows.contains("0.250000 MOX"));
}

TEST_F(HistoryScreenTest, AWidePageShowsTheChosenCardsDetailsBesideTheList) {
  const std::vector<Json> stored = {
      Json{{"type", "received"}, {"amount_seeds", 1'500'000}, {"tx_hash", "abc"}},
      Json{{"type", "sent"}, {"amount_seeds", 250'000}, {"counterparty_id", "MOX-SHIELD"}}};
  auto* logic = new Logic([&]() -> QCoro::Task<std::vector<Json>> { co_return stored; });
  QWidget host;
  ui::setModalHost(&host);
  host.resize(1200, 700);
  auto* screen = new TransactionHistoryScreen(logic, &host);
  screen->resize(host.size());
  host.show();
  auto* pane = screen->findChild<QWidget*>("history_detail_pane");
  ASSERT_TRUE(waitUntil([&] { return pane->isVisible(); }));
  // Looks the label up afresh on each call, so no pointer is kept across a change of card. A
  // missing label gives an empty string, which fails the comparison instead of crashing.
  const auto paneAmount = [&] {
    auto* amount = pane->findChild<QLabel*>("history_detail_amount");
    return amount ? amount->text() : QString();
  };
  // The newest is open at first, beside its card, and a click on another opens that one there.
  EXPECT_EQ(screen->chosen(), 0);
  EXPECT_EQ(paneAmount(), "1.50 MOX");
  auto* second = screen->findChild<QPushButton*>("history_tx_1");
  // Both edges are mapped into the screen's coordinates, since the two widgets have different
  // parents. The pane's left edge must lie beyond the card's right edge, which may hold only after
  // a later layout pass.
  ASSERT_TRUE(waitUntil([&] {
    return pane->mapTo(screen, QPoint(0, 0)).x() >
           second->mapTo(screen, QPoint(second->width(), 0)).x();
  }));
  QTest::mouseClick(second, Qt::LeftButton);
  EXPECT_EQ(screen->chosen(), 1);
  EXPECT_EQ(paneAmount(), "0.250000 MOX");
  EXPECT_EQ(host.findChild<ui::Sheet*>(), nullptr) << "no sheet over a wide page";

  // A narrow page has no room beside the list: a card opens the sheet.
  screen->resize(700, 700);
  ASSERT_TRUE(waitUntil([&] { return !pane->isVisible(); }));
  // Narrowing the page also drops the choice, with -1 standing for no card.
  EXPECT_EQ(screen->chosen(), -1);
  QTest::mouseClick(screen->findChild<QPushButton*>("history_tx_0"), Qt::LeftButton);
  auto* sheet = host.findChild<ui::Sheet*>();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->content()->findChild<QLabel*>("history_detail_amount")->text(), "1.50 MOX");
}

// On a page as narrow as the smallest window leaves it, the cards keep a margin on the right as
// on the left, and the amounts and seed counts show whole: the texts beside them give way.
TEST_F(HistoryScreenTest, ANarrowPageKeepsEveryCardInsideItsMargins) {
  // The second amount is there for its length: 1,234,567,890,123 seeds is over a million MOX, so
  // both its texts compete for room on a page 324 pixels wide.
  const std::vector<Json> stored = {Json{{"type", "enrollment_reward"},
                                         {"amount_seeds", 100'000'000},
                                         {"counterparty_id", "MOX-POOL-CITIZEN-ENROLLMENT"},
                                         {"timestamp", 1'700'000'000'000}},
                                    Json{{"type", "received"},
                                         {"amount_seeds", 1'234'567'890'123},
                                         {"counterparty_id", "MOX-0123456789ABCDEF0123"}}};
  auto* logic = new Logic([&]() -> QCoro::Task<std::vector<Json>> { co_return stored; });
  QWidget host;
  ui::setModalHost(&host);
  host.resize(324, 640);
  auto* screen = new TransactionHistoryScreen(logic, &host);
  screen->resize(host.size());
  host.show();
  auto* state = screen->findChild<ui::StateStack*>();
  ASSERT_TRUE(waitUntil([&] { return state->state() == ui::StateStack::State::content; }));
  auto* scroll = screen->findChild<QScrollArea*>("history_scroll");
  // Lets pending layout events run, as the content state alone does not mean the cards have their
  // final geometry.
  QApplication::processEvents();
  for (const char* name : {"history_tx_0", "history_tx_1"}) {
    auto* card = screen->findChild<QPushButton*>(name);
    ASSERT_NE(card, nullptr);
    // Measured against the viewport, so a card wider than the visible area gives a right margin of
    // zero or less.
    const QRect box(card->mapTo(scroll->viewport(), QPoint(0, 0)), card->size());
    const int left = box.left();
    // QRect::right() is the last column inside the box, hence the extra 1. With a viewport of 300,
    // a card at 10 that is 280 wide ends at 289, leaving 300 - 1 - 289 = 10.
    const int right = scroll->viewport()->width() - 1 - box.right();
    EXPECT_GT(right, 0) << name;
    EXPECT_LE(std::abs(left - right), 2) << name << " left " << left << " right " << right;
    for (auto* label : card->findChildren<QLabel*>()) {
      if (label->text().endsWith(QStringLiteral("MOX")) ||
          label->text().endsWith(QStringLiteral("Seeds"))) {
        // A label narrower than its size hint would cut its text. Only amounts and seed counts are
        // held to this; other labels may shrink.
        EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString();
      }
    }
  }
}

}  // namespace
}  // namespace mox::screens
