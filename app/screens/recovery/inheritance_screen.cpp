/*
 * Builds the tab's bar, strip and pages and ties them to one InheritanceLogic, which it creates as
 * its child. A page turn reaches onTabChange(), which loads what that page shows; a convened
 * council comes back as pageRequested and slides the pages. The logic asks for the cancel
 * confirmation through a callable set here, and its notices are shown over the screen. The
 * connections are made before start(), whose load emits at once.
 */
#include "recovery/inheritance_screen.h"

#include <QPushButton>
#include <QVBoxLayout>

#include "recovery/vault_claim_page.h"
#include "recovery/vault_council_page.h"
#include "recovery/vault_form_sheet.h"
#include "recovery/vault_list_page.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/notice.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/swipe_pages.h"

namespace mox::screens {

using namespace mox::ui;

InheritanceScreen::InheritanceScreen(QString citizenId, qint64 balanceSeeds, VaultServices services,
                                     QWidget* parent)
    : QWidget(parent),
      _logic(new InheritanceLogic(std::move(citizenId), balanceSeeds, std::move(services), this)) {
  setObjectName(QStringLiteral("vault_tab"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* bar = new AppBar(QStringLiteral("MOX Vault"), false, this);
  auto* refresh = bar->addAction(QStringLiteral("refresh"), QStringLiteral("vault_refresh"),
                                 QStringLiteral("Refresh (F5)"));
  connect(refresh, &QPushButton::clicked, _logic, [this] {
    // The claim page has no list of its own to renew, so a refresh there reloads the vaults.
    if (_logic->page() == InheritanceLogic::councilPage) {
      _logic->loadCouncils();
    } else {
      _logic->loadAllocations();
    }
  });
  auto* add = bar->addAction(QStringLiteral("add"), QStringLiteral("vault_new"),
                             QStringLiteral("New Vault"));
  connect(add, &QPushButton::clicked, this, [this] { showAddAllocationSheet(); });
  column->addWidget(bar);

  _tabs = new TabStrip({QStringLiteral("My Vaults"), QStringLiteral("Claim a Vault"),
                        QStringLiteral("Justice Council")},
                       QStringLiteral("vault_tabs"), this);
  // Over the pages' centred column rather than the window's edges.
  column->addWidget(centredRow(_tabs, VaultListPage::kMaxWidth, this));
  _pages = new SwipePages(this);
  _pages->setObjectName(QStringLiteral("vault_pages"));
  // The order of adding must match InheritanceLogic::Page (0, 1, 2): the page index goes to
  // onTabChange() and comes from pageRequested without translation.
  _vaults = new VaultListPage(_logic, _pages);
  _pages->addWidget(_vaults);
  _claim = new VaultClaimPage(_logic, _pages);
  _pages->addWidget(_claim);
  _councils = new VaultCouncilPage(_logic, _pages);
  _pages->addWidget(_councils);
  _pages->follow(_tabs);
  column->addWidget(_pages, 1);

  connect(_vaults, &VaultListPage::newVaultRequested, this, [this] { showAddAllocationSheet(); });
  // Connected after the pages are in: a QStackedWidget emits currentChanged when its first page
  // becomes current, which would load the vaults once before start() does.
  connect(_pages, &QStackedWidget::currentChanged, _logic, &InheritanceLogic::onTabChange);
  connect(_logic, &InheritanceLogic::pageRequested, _pages, &SwipePages::slideTo);
  connect(_logic, &InheritanceLogic::notice, this, &InheritanceScreen::_showSnack);
  _logic->setConfirmCancel([this] { return _confirmCancel(); });
  _logic->start();
}

Sheet* InheritanceScreen::showAddAllocationSheet() {
  // ID and amount are read once, as the sheet opens; nothing here hands the form later values.
  auto* form =
      new VaultFormLogic(_logic->citizenId(), _logic->availableForNewVault(), _logic->services());
  // The weak pointer lets the callback come after the logic has gone; it then does nothing.
  return VaultFormSheet::open(this, form, [logic = QPointer<InheritanceLogic>(_logic)] {
    if (logic) logic->loadAllocations();
  });
}

QCoro::Task<bool> InheritanceScreen::_confirmCancel() {
  Dialog::Options options;
  options.title = QStringLiteral("Cancel Vault");
  options.text = QStringLiteral(
      "Cancel this vault? Seeds will be unlocked and returned to your available balance.");
  options.cancelLabel = QStringLiteral("Keep");
  options.confirmLabel = QStringLiteral("Cancel Vault");
  options.destructive = true;
  co_return co_await Dialog::ask(this, std::move(options));
}

void InheritanceScreen::_showSnack(const QString& text, bool error) {
  Notice::show(modalHostFor(this), text, kNoticeTime,
               error ? Notice::Kind::error : Notice::Kind::success);
}

}  // namespace mox::screens
