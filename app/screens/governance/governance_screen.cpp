/*
 * Builds the governance screen and ties its tab strip, its four pages and one GovernanceLogic
 * together. Taps on the strip and page turns go to the logic, which answers with signals that
 * slide the stack or show a notice. The refresh button and the pages' own pulls lead to _refresh,
 * which runs the logic's reload for one page while that page's indicator turns. The strip
 * position, the stack index, the place in _pages and the GovTab value are used as the same number
 * throughout. The constructor makes the logic before the pages that take it, and starts it last,
 * once the signals are connected.
 */
#include "governance/governance_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "governance/governance_pages.h"
#include "governance/governance_widgets.h"
#include "platform/background.h"
#include "ui_kit/compose_input.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/notice.h"
#include "ui_kit/pull_to_refresh.h"
#include "ui_kit/state_views.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/swipe_pages.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using namespace mox::ui;

namespace {

// Indexed by tab, in the same order as kTabLabels and _pages. The constructor's loops run to
// GovernanceLogic::kTabCount, so a new tab needs an entry in all three.
const char* kTabIcons[] = {"gavel", "menu_book", "how_to_vote", "edit_note"};

// Info leaves the switch and shares the final return, so a value outside the listed kinds is shown
// as plain information too.
Notice::Kind noticeKind(GovernanceLogic::NoticeKind kind) {
  switch (kind) {
    case GovernanceLogic::NoticeKind::success:
      return Notice::Kind::success;
    case GovernanceLogic::NoticeKind::error:
      return Notice::Kind::error;
    case GovernanceLogic::NoticeKind::info:
      break;
  }
  return Notice::Kind::info;
}

}  // namespace

// Must have run by the end of a page's constructor: GovernanceScreen connects to pull() as soon as
// the pages are built, and pull() is null until then. It also installs the page's layout, and a
// QWidget takes just one, so a page calls it once.
void GovPage::setList(QScrollArea* list) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  _pull = new PullToRefresh(list, this);
  _pull->watch(list);
  outer->addWidget(_pull);
}

GovernanceScreen::GovernanceScreen(const QString& ownId, GovernanceServices services,
                                   QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("governance_tab"));
  // A confirm function passed in by the caller is kept; otherwise questions are asked in a dialog
  // over this screen. This has to be settled before the services are moved into the logic below.
  if (!services.confirm) {
    services.confirm = [this](GovConfirmation c) -> QCoro::Task<bool> {
      Dialog::Options options;
      options.title = c.title;
      // Joined with an empty line between them, so each entry reads as its own paragraph.
      options.text = c.lines.join(QStringLiteral("\n\n"));
      options.confirmLabel = c.confirmLabel;
      options.cancelLabel = c.cancelLabel;
      auto asking = Dialog::ask(this, options);
      co_return co_await std::move(asking);
    };
  }
  // A child of the screen, so it is destroyed with it. The pages receive this pointer, which is
  // why it is made first.
  _logic = new GovernanceLogic(ownId, std::move(services), this);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(space::lg, 0, space::lg, 0);
  column->setSpacing(0);
  auto* head = new QHBoxLayout;
  auto* title = textLabel(QStringLiteral("Network Governance"), TextRole::headline, this);
  title->setObjectName(QStringLiteral("governanceTitle"));
  title->setFixedHeight(64);
  head->addWidget(title, 1);
  auto* refresh = iconButton(this, QStringLiteral("refresh"), QStringLiteral("governanceRefresh"),
                             QStringLiteral("Refresh this page (F5)"));
  connect(refresh, &QPushButton::clicked, this, &GovernanceScreen::refreshShown);
  head->addWidget(refresh);
  column->addLayout(head);

  QStringList titles;
  for (const char* label : kTabLabels) titles << QString::fromUtf8(label);
  _tabBar = new TabStrip(titles, QStringLiteral("governanceTabs"), this);
  for (int i = 0; i < GovernanceLogic::kTabCount; ++i) {
    _tabBar->setTabIcon(i, Theme::icon(QString::fromUtf8(kTabIcons[i]), 18, colors::textSecondary));
    // The name stays reachable when a narrow window shows the tab by its icon only.
    _tabBar->setTabToolTip(i, titles[i]);
    _tabBar->setAccessibleTabName(i, titles[i]);
  }
  // Left-aligned at their own width; a window too narrow for all four labels shows the chosen
  // tab's alone (see _fitTabs), so none is cut or scrolled out of sight. The scroll buttons stay
  // as the last resort, which also keeps the strip from holding the window wide.
  _tabBar->setExpanding(false);
  _tabBar->setUsesScrollButtons(true);
  _tabBar->setElideMode(Qt::ElideNone);
  _tabBar->setIconSize(QSize(18, 18));
  column->addWidget(_tabBar);

  GovPageHooks hooks;
  hooks.startPetition = [this](const QString& key, const QString& name) {
    openPetitionSheet(key, name);
  };
  _stack = new SwipePages(this);
  _stack->setObjectName(QStringLiteral("governancePages"));
  // The order must match GovTab: page() indexes this array by the enum value, and _refresh casts
  // an index back to it.
  _pages = {new JusticePage(_logic, _stack), new ConstitutionPage(_logic, hooks, _stack),
            new VotesPage(_logic, _stack), new PetitionsPage(_logic, hooks, _stack)};
  for (int i = 0; i < GovernanceLogic::kTabCount; ++i) {
    _stack->addWidget(_pages[i]);
    // The index is captured by value, so a pull reloads the page it belongs to, whichever page is
    // shown by then.
    connect(_pages[i]->pull(), &PullToRefresh::refreshRequested, this,
            [this, i] { platform::Background::detach(_refresh(i), "GOVERNANCE"); });
  }
  _stack->follow(_tabBar);
  // In a narrow window the one visible label belongs to the current tab, so it has to move along
  // when that tab changes.
  connect(_tabBar, &QTabBar::currentChanged, this, [this] { _fitTabs(); });
  column->addWidget(_stack, 1);

  // A tab chosen in the strip is a tap; a page reached by swiping is not.
  connect(_tabBar, &QTabBar::tabBarClicked, _logic, &GovernanceLogic::tapTab);
  // Runs for a page change of either origin, including a slide the logic itself asked for through
  // tabChanged.
  connect(_stack, &QStackedWidget::currentChanged, _logic, &GovernanceLogic::settleOnPage);
  connect(_logic, &GovernanceLogic::tabChanged, _stack, [this](int index) { _stack->slideTo(index); });
  connect(_logic, &GovernanceLogic::notice, this,
          [this](const QString& text, GovernanceLogic::NoticeKind kind,
                 std::chrono::milliseconds duration) {
            Notice::show(this, text, duration, noticeKind(kind));
          });

  // These notices carry no duration of their own, so they borrow the governance default.
  connect(_logic->justice(), &JusticeLogic::notice, this,
          [this](const QString& text, JusticeLogic::NoticeKind kind) {
            const auto shown = kind == JusticeLogic::NoticeKind::error ? Notice::Kind::error
                               : kind == JusticeLogic::NoticeKind::success ? Notice::Kind::success
                                                                           : Notice::Kind::info;
            Notice::show(this, text, GovernanceLogic::kNoticeTime, shown);
          });

  // The page is set and the signals are connected before start(), so whatever the logic emits from
  // there on already reaches the stack and the notices.
  _stack->setCurrentIndex(_logic->currentTab());
  _logic->start();
}

void GovernanceScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The margins are set before the tabs are fitted because _fitTabs subtracts them from the width
  // to find its room.
  const int side = width() < kNarrowWidth ? space::sm : space::lg;
  layout()->setContentsMargins(side, 0, side, 0);
  _fitTabs();
}

// Puts all the labels back first and measures the strip at full length; measuring the shortened
// strip would never let the labels return when the window grows. With 500 pixels of room and a
// full strip of 620, the labels other than the current tab's are then emptied; with 700 the
// function returns with all of them showing.
void GovernanceScreen::_fitTabs() {
  const int room = width() - layout()->contentsMargins().left() -
                   layout()->contentsMargins().right();
  const auto label = [this](int i, bool shown) {
    const QString text = shown ? QString::fromUtf8(kTabLabels[i]) : QString();
    // Text that already matches is left alone, so a resize in a wide window does not touch the
    // tabs.
    if (_tabBar->tabText(i) != text) _tabBar->setTabText(i, text);
  };
  for (int i = 0; i < GovernanceLogic::kTabCount; ++i) label(i, true);
  if (_tabBar->sizeHint().width() <= room) return;
  for (int i = 0; i < GovernanceLogic::kTabCount; ++i) label(i, i == _tabBar->currentIndex());
}

int GovernanceScreen::shownPage() const {
  return _stack->currentIndex();
}

void GovernanceScreen::refreshShown() {
  platform::Background::detach(_refresh(shownPage()), "GOVERNANCE");
}

QCoro::Task<void> GovernanceScreen::_refresh(int index) {
  // A guarded pointer, because the page may be destroyed while the reload is awaited. After the
  // co_await nothing but this local is used, so the coroutine does not reach into the screen
  // again.
  QPointer<PullToRefresh> pull = _pages[static_cast<std::size_t>(index)]->pull();
  // One reload per page at a time: a second request returns at once while the first is running.
  // Different pages may still reload side by side.
  if (pull->refreshing()) co_return;
  pull->setRefreshing(true);
  co_await _logic->refresh(static_cast<GovTab>(index));
  if (pull) pull->setRefreshing(false);
}

Sheet* GovernanceScreen::openPetitionSheet(const QString& key, const QString& title) {
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("petitionSheet"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::sm);

  auto* head = new QHBoxLayout;
  head->setSpacing(space::xs);
  head->addWidget(Theme::iconLabel(QStringLiteral("remove_circle"), 22, govui::tone::orange, content));
  auto* heading = govui::text(QStringLiteral("Deactivate ") + title, TextRole::title, content);
  heading->setObjectName(QStringLiteral("petitionSheetTitle"));
  head->addWidget(heading, 1);
  column->addLayout(head);
  column->addWidget(govui::text(QStringLiteral("33% of citizens forces a deactivation vote."),
                                TextRole::secondary, content));
  column->addWidget(govui::text(QStringLiteral("67% deactivates the protocol directly."),
                                TextRole::secondary, content));

  column->addSpacing(space::xs);
  column->addWidget(govui::fieldLabel(QStringLiteral("Petition Title"), content));
  auto* titleField = new QLineEdit(content);
  titleField->setObjectName(QStringLiteral("petitionTitleInput"));
  titleField->setPlaceholderText(QStringLiteral("Briefly describe your concern (min 10 chars)"));
  column->addWidget(titleField);
  auto* error = fieldError(QStringLiteral("petitionTitleError"), content);
  column->addWidget(error);

  column->addWidget(govui::fieldLabel(QStringLiteral("Description (optional)"), content));
  auto* description = new QPlainTextEdit(content);
  description->setObjectName(QStringLiteral("petitionDescriptionInput"));
  description->setPlaceholderText(QStringLiteral("Explain why this petition matters to citizens"));
  description->setTabChangesFocus(true);
  const int lineHeight = description->fontMetrics().lineSpacing();
  // Room for three lines of text plus 28 pixels; with a line spacing of 17 that makes 79.
  description->setFixedHeight(3 * lineHeight + 2 * 10 + 8);
  column->addWidget(description);

  // In a Qt button text a single ampersand marks a shortcut letter, so it is doubled to show one.
  auto* create = govui::button(QStringLiteral("Create && Sign Petition"), QStringLiteral("edit_note"),
                               ButtonRole::primary, QStringLiteral("petitionCreate"), content);
  create->setIcon(Theme::icon(QStringLiteral("edit_note"), 18, colors::textOnAccent));
  column->addSpacing(space::xs);
  column->addWidget(create);

  auto* sheet = Sheet::open(this, content);
  sheet->setObjectName(QStringLiteral("petitionSheetLayer"));
  QPointer<Sheet> guard(sheet);
  QPointer<GovernanceLogic> logic(_logic);
  // The one path for sending, shared by the button, Return in the title and the description field.
  // It captures the key by value and checks both guards first, so a late call after the sheet or
  // the logic is gone does nothing.
  const auto send = [guard, logic, key, titleField, description, error] {
    if (!guard || !logic) return;
    if (const auto fault = GovernanceLogic::petitionTitleError(titleField->text())) {
      // The sheet stays open with what was typed; the fault sits under its field.
      showFieldError(error, *fault);
      titleField->setFocus();
      return;
    }
    // Both texts are copied before finish(), so the fields are not read once the sheet has begun
    // to close. The petition is then created in the background, and its outcome does not come back
    // to this sheet.
    const QString petitionTitle = titleField->text();
    const QString text = description->toPlainText();
    guard->finish(Dialog::kConfirmed);
    platform::Background::detach(logic->createPetition(key, petitionTitle, text), "GOVERNANCE");
  };
  connect(create, &QPushButton::clicked, content, send);
  connect(titleField, &QLineEdit::returnPressed, content, send);
  // textEdited fires for typing and not for text set by code, so the fault disappears as soon as
  // the citizen starts to correct the title.
  connect(titleField, &QLineEdit::textEdited, error, [error] { showFieldError(error, {}); });
  enterSends(description, send);
  titleField->setFocus();
  return sheet;
}

}  // namespace mox::screens
