#pragma once
// The exchange screen against the real mox-node: the app's citizen, signed in, and citizens who
// act through the command line with wallets restored from their phrases; the screen opened as
// the home tab opens it, its dialogs confirmed and its notices read as a citizen would.

#ifdef MOX_NODE_EXECUTABLE

#include <signal.h>

#include <algorithm>

#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include "../../cli/cli_process.h"
#include "exchange/browse_tab.h"
#include "exchange/exchange_screen.h"
#include "exchange/order_book_tab.h"
#include "exchange/spark_line.h"
#include "requests/request_family_kit.h"
#include "requests/wallet/requests_fixture.h"
#include "requests/wallet_requests.h"
#include "support/widget_test.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/notice.h"
#include "ui_kit/swipe_pages.h"

namespace mox::requeststest {

using screens::ExchangeLogic;
using screens::ExchangeScreen;
using screens::ExchangeServices;

// A citizen's command-line wallet: its own app-data folder, restored from the phrase.
struct CliWallet {
  Citizen citizen;
  std::unique_ptr<QTemporaryDir> home = std::make_unique<QTemporaryDir>();
};

class ExchangeNodeTest : public RequestsNodeFixture {
 protected:
  static void SetUpTestSuite() {
    mox::testing::ensureWidgetApp();
    RequestsNodeFixture::SetUpTestSuite();
  }

  static mox::test::ProcessResult cli(const CliWallet& w, std::vector<std::string> args) {
    std::vector<std::string> full{"--cli"};
    full.insert(full.end(), args.begin(), args.end());
    if (args.front() != "restore") {
      full.push_back("--node");
      full.push_back("wss://127.0.0.1:" + std::to_string(ports->moxPort));
    }
    return mox::test::runProcess((mox::test::binDir() / "MoxNode").string(), full,
                                 {{"MOX_APP_DATA_DIR", w.home->path().toStdString()}});
  }
  // An enrolled citizen with a command-line wallet.
  static CliWallet trader() {
    CliWallet w{enrolled()};
    const auto restored = cli(w, {"restore", "--seed", w.citizen.phrase});
    EXPECT_EQ(restored.code, 0) << restored.err;
    return w;
  }
  // Lists coins for sale from the command line; the new order's id.
  static QString list(const CliWallet& w, const std::string& coins) {
    const auto r = cli(w, {"exchange", "create", "--amount", coins, "--memo", "cash or SEPA",
                           "--payment", "SEPA"});
    EXPECT_EQ(r.code, 0) << r.err;
    const auto m =
        QRegularExpression(QStringLiteral("order=(\\S+)")).match(QString::fromStdString(r.out));
    return m.captured(1);
  }
  static void ok(const mox::test::ProcessResult& r) { EXPECT_EQ(r.code, 0) << r.out << r.err; }

  // The screen as the home tab opens it, in a window of `size`.
  ExchangeScreen* openScreen(const Citizen& c, QSize size = {1280, 720}) {
    _host = std::make_unique<QWidget>();
    ui::setModalHost(_host.get());
    auto* column = new QVBoxLayout(_host.get());
    column->setContentsMargins(0, 0, 0, 0);
    _screen = new ExchangeScreen(c.id, kReward, ExchangeServices::real(services()));
    column->addWidget(_screen);
    _host->resize(size);
    _host->show();
    EXPECT_TRUE(pumpUntil([&] { return !_screen->logic()->loadingOrders(); }, 30s)) << output();
    return _screen;
  }
  ui::Dialog* shownDialog() const {
    for (auto* dialog : _host->findChildren<ui::Dialog*>()) {
      if (dialog->isVisible()) return dialog;
    }
    return nullptr;
  }
  ExchangeLogic* logic() const { return _screen->logic(); }
  bool inBrowse(const QString& orderId) const {
    for (const auto& o : logic()->orders()) {
      if (QString::fromStdString(json::getString(o, "order_id")) == orderId) return true;
    }
    return false;
  }
  // Confirms the dialog that the screen shows next; its title.
  QString confirmDialog() {
    ui::Dialog* dialog = nullptr;
    EXPECT_TRUE(pumpUntil([&] { return (dialog = shownDialog()) != nullptr; }));
    if (!dialog) return {};
    const QString title = dialog->findChild<QLabel*>(QStringLiteral("dialog_title"))->text();
    dialog->confirmButton()->click();
    return title;
  }
  // The next notice's text.
  QString nextNotice() {
    QString text;
    auto connection = QObject::connect(
        logic(), &ExchangeLogic::notice,
        [&text](const QString& said, ExchangeLogic::NoticeTone) { text = said; });
    EXPECT_TRUE(pumpUntil([&] { return !text.isEmpty(); }, 40s)) << output();
    QObject::disconnect(connection);
    return text;
  }
  Json browseOrder(const QString& orderId) const {
    for (const auto& o : logic()->orders()) {
      if (QString::fromStdString(json::getString(o, "order_id")) == orderId) return o;
    }
    return Json{{"order_id", orderId.toStdString()}};
  }
  // The sheet on screen and a widget inside it, waited for.
  ui::Sheet* shownSheet() const {
    for (auto* sheet : _host->findChildren<ui::Sheet*>()) {
      if (sheet->isVisible()) return sheet;
    }
    return nullptr;
  }
  template <class T>
  T* inSheet(const QString& name) const {
    auto* sheet = shownSheet();
    return sheet ? sheet->findChild<T*>(name) : nullptr;
  }
  template <class T>
  T* waitInSheet(const QString& name, std::chrono::milliseconds limit = 10s) {
    T* found = nullptr;
    EXPECT_TRUE(pumpUntil([&] { return (found = inSheet<T>(name)) != nullptr; }, limit))
        << name.toStdString() << output();
    return found;
  }
  // Lists `seeds` as the citizen `c` through the probe (the app's own citizen lists this way);
  // `extra` adds or replaces fields of the request.
  static QString listAs(const Citizen& c, const std::string& id, qint64 seeds,
                        const std::string& memo, Json extra = Json::object()) {
    Json request{{"type", "EXCHANGE_LIST_ORDER"}, {"order_id", id},       {"mox_amount", seeds},
                 {"memo", memo},                  {"currency_code", "OTC"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) request[it.key()] = it.value();
    const auto replies = ofType(probe(c, {"--wait", "10000", "--until", "EXCHANGE_ORDER_LISTED",
                                          "--send", json::compact(request)}),
                                "EXCHANGE_ORDER_LISTED");
    EXPECT_FALSE(replies.empty());
    if (!replies.empty()) {
      EXPECT_EQ(replies[0]["success"], true) << replies[0];
    }
    return QString::fromStdString(id);
  }
  qint64 balance(const Citizen& c) { return run(sdk::WalletRequests::queryBalance(c.id)).value_or(-1); }

  void TearDown() override {
    _host.reset();
    RequestsNodeFixture::TearDown();
  }

  std::unique_ptr<QWidget> _host;
  ExchangeScreen* _screen = nullptr;
};

}  // namespace mox::requeststest

#endif  // MOX_NODE_EXECUTABLE
