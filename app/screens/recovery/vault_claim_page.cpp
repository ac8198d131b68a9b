/*
 * Lays out the two ways of claiming a vault, by claim key and by family phrases, and keeps their
 * widgets in step with the logic. Input goes one way, from the widgets into VaultClaimLogic or
 * straight to the screen for a key claim; everything shown comes back through _refresh, which runs
 * at each changed() signal and reads the state afresh. Loaded drafts are the exception: they
 * arrive field by field through textLoaded. The stages stand one above the other or side by side
 * by width, and share one error banner that moves to the stage it concerns.
 */
#include "recovery/vault_claim_page.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>

#include "recovery/vault_format.h"
#include "recovery/vault_widgets.h"
#include "ui_kit/busy_indicator.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"
#include "wallet/wallet_widgets.h"

namespace mox::screens {

using namespace mox::ui;
using json::Json;
using Field = VaultClaimLogic::Field;

namespace {

QLineEdit* secretField(const QString& objectName, const QString& placeholder, QWidget* parent) {
  auto* field = new QLineEdit(parent);
  field->setObjectName(objectName);
  field->setPlaceholderText(placeholder);
  field->setEchoMode(QLineEdit::Password);
  return field;
}

// The framed box that opens the page: the two ways, in a few words.
QWidget* howToClaim(QWidget* parent) {
  auto* box = new Card(parent);
  box->setObjectName(QStringLiteral("vault_claim_howto"));
  box->body()->setSpacing(space::xs);
  auto* title = new QHBoxLayout;
  title->setSpacing(space::xs);
  title->addWidget(Theme::iconLabel(QStringLiteral("info_outline"), 20, colors::teal, box));
  title->addWidget(textLabel(QStringLiteral("How to claim a vault"), TextRole::bodyStrong, box), 1);
  box->body()->addLayout(title);
  for (const QString& text :
       {QStringLiteral("Stage 1 — Use the claim key given to you by the vault owner. Instant "
                       "transfer on correct key."),
        QStringLiteral("Stage 2 — If the claim key is lost, provide up to 3 family verification "
                       "phrases. A justice council of enrolled citizens votes on your claim over "
                       "7 days.")}) {
    auto* line = textLabel(text, TextRole::secondary, box);
    line->setWordWrap(true);
    box->body()->addWidget(line);
  }
  return box;
}

}  // namespace

VaultClaimPage::VaultClaimPage(InheritanceLogic* screen, QWidget* parent)
    : QWidget(parent), _screen(screen), _logic(new VaultClaimLogic(screen, this)) {
  setObjectName(QStringLiteral("vault_claim_page"));
  auto* fill = new QVBoxLayout(this);
  fill->setContentsMargins(0, 0, 0, 0);
  auto page = centredScroll(this, QStringLiteral("vault_claim_scroll"), kMaxWidth);
  fill->addWidget(page.scroll);
  auto* column = new QVBoxLayout(page.content);
  column->setContentsMargins(0, space::md, 0, space::xl);
  column->setSpacing(space::md);
  column->addWidget(howToClaim(page.content));
  _result = new vault::ResultBanner(QStringLiteral("vault_claim_result"), false, page.content);
  column->addWidget(_result);
  // Created before the stages and left out of the page's own column: _stageOne puts it in its
  // layout, and _refresh moves it between the stages later.
  _error = new vault::ResultBanner(QStringLiteral("vault_claim_error"), true, page.content);

  // Starts stacked; resizeEvent sets the direction from the real width.
  _stages = new QBoxLayout(QBoxLayout::TopToBottom);
  _stages->setSpacing(space::lg);
  // Equal stretch shares the width evenly when the stages stand side by side, and the top
  // alignment keeps the shorter one from drifting down beside the taller.
  _stages->addWidget(_stageOne(page.content), 1, Qt::AlignTop);
  _stages->addWidget(_stageTwo(page.content), 1, Qt::AlignTop);
  column->addLayout(_stages);
  column->addStretch(1);

  connect(_logic, &VaultClaimLogic::changed, this, &VaultClaimPage::_refresh);
  connect(_logic, &VaultClaimLogic::textLoaded, this, [this](Field field, const QString& text) {
    // The three phrases have the values 0 to 2 and index _phrases directly; the statement has the
    // value 3, past that array's end, and must be taken out first.
    if (field == VaultClaimLogic::statement) {
      _statement->setPlainText(text);
    } else {
      _phrases[static_cast<std::size_t>(field)]->setText(text);
    }
  });
  // Needs both stages built, since it writes to widgets from each of them.
  _refresh();
  // Started after textLoaded is connected: that signal comes once for a stored draft, and one sent
  // earlier would never reach its input.
  _logic->loadDrafts();
}

QWidget* VaultClaimPage::_stageOne(QWidget* parent) {
  auto* stage = new QWidget(parent);
  auto* column = new QVBoxLayout(stage);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::xs);
  column->addWidget(vault::fieldLabel(QStringLiteral("STAGE 1 — CLAIM KEY"), stage));
  auto* row = new QHBoxLayout;
  row->setSpacing(space::xs);
  _key = secretField(QStringLiteral("vault_claim_key"),
                     QStringLiteral("Claim key (MOXW-XXXX-XXXX-XXXX)"), stage);
  row->addWidget(_key, 1);
  _eye = iconButton(stage, QStringLiteral("visibility_off"), QStringLiteral("vault_claim_key_eye"),
                    QStringLiteral("Show the key"));
  connect(_eye, &QPushButton::clicked, this, [this] {
    // Read before the mode is switched, so it tells the state being left. The first click finds
    // the key masked: the text becomes readable, the icon turns to "visibility" and the tooltip
    // offers to hide it.
    const bool hidden = _key->echoMode() == QLineEdit::Password;
    _key->setEchoMode(hidden ? QLineEdit::Normal : QLineEdit::Password);
    _eye->setIcon(
        Theme::icon(hidden ? QStringLiteral("visibility") : QStringLiteral("visibility_off"), 24,
                    colors::textSecondary));
    _eye->setToolTip(hidden ? QStringLiteral("Hide the key") : QStringLiteral("Show the key"));
  });
  row->addWidget(_eye);
  column->addLayout(row);
  _keyError = ui::fieldError(QStringLiteral("vault_claim_key_error"), stage);
  column->addWidget(_keyError);
  _claimNow = new BusyButton(QStringLiteral("key"), QStringLiteral("Claim Now"),
                             QStringLiteral("vault_claim_now"), stage);
  connect(_claimNow, &QPushButton::clicked, this, &VaultClaimPage::claimWithKey);
  // Return takes the same path as the button, which is why claimWithKey tests the busy flag itself
  // rather than relying on the button's state.
  connect(_key, &QLineEdit::returnPressed, this, &VaultClaimPage::claimWithKey);
  column->addWidget(_claimNow);
  // Remembered so that _refresh can move the error banner to the end of this column, below Claim
  // Now.
  _stageColumns[0] = column;
  column->addWidget(_error);
  return stage;
}

void VaultClaimPage::claimWithKey() {
  if (_screen->claimBusy()) return;
  const QString problem = InheritanceLogic::claimKeyCheck(_key->text());
  // Called with an empty problem as well, so that the message of an earlier attempt goes away once
  // the key passes.
  ui::showFieldError(_keyError, problem);
  if (!problem.isEmpty()) return;
  // The outcome is not awaited here: it shows when the screen signals a change and _refresh reads
  // claimResult and claimError.
  _screen->claimStage1(_key->text().trimmed());
}

QWidget* VaultClaimPage::_stageTwo(QWidget* parent) {
  auto* stage = new QWidget(parent);
  auto* column = new QVBoxLayout(stage);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::xs);
  column->addWidget(vault::fieldLabel(QStringLiteral("STAGE 2 — FAMILY KEY PATH"), stage));

  // The search part.
  _searchPart = new QWidget(stage);
  auto* search = new QVBoxLayout(_searchPart);
  search->setContentsMargins(0, 0, 0, 0);
  search->setSpacing(space::xs);
  auto* row = new QHBoxLayout;
  row->setSpacing(space::xs);
  _search = new QLineEdit(_searchPart);
  _search->setObjectName(QStringLiteral("vault_search_name"));
  _search->setPlaceholderText(QStringLiteral("Beneficiary name to search"));
  row->addWidget(_search, 1);
  _searchGo = new QStackedWidget(_searchPart);
  auto* go = iconButton(_searchGo, QStringLiteral("search"), QStringLiteral("vault_search"),
                        QStringLiteral("Search"));
  // The order of the two pages matters: _refresh picks the button as index 0 and the spinner as
  // index 1.
  _searchGo->addWidget(go);
  auto* spinner = new BusyIndicator(_searchGo);
  spinner->setObjectName(QStringLiteral("vault_searching"));
  _searchGo->addWidget(spinner);
  // Held at the button's size, so the name input beside it keeps its width when the spinner takes
  // over.
  _searchGo->setFixedSize(go->sizeHint());
  row->addWidget(_searchGo);
  search->addLayout(row);
  const auto runSearch = [this] {
    // The spinner covers the button during a search, but Return in the name input still arrives
    // here. Without this test a second search would start while the first is waiting.
    if (!_logic->searching()) _logic->search(_search->text());
  };
  connect(go, &QPushButton::clicked, this, runSearch);
  connect(_search, &QLineEdit::returnPressed, this, runSearch);
  _searchError = ui::fieldError(QStringLiteral("vault_search_error"), _searchPart);
  search->addWidget(_searchError);
  _resultsTitle =
      textLabel(QStringLiteral("Select a vault to claim:"), TextRole::secondary, _searchPart);
  search->addWidget(_resultsTitle);
  _resultList = new QVBoxLayout;
  _resultList->setSpacing(space::xs);
  search->addLayout(_resultList);
  column->addWidget(_searchPart);

  // The claim part.
  _claimPart = new QWidget(stage);
  auto* claim = new QVBoxLayout(_claimPart);
  claim->setContentsMargins(0, 0, 0, 0);
  claim->setSpacing(space::xs);
  auto* chosen = new Card(_claimPart);
  chosen->setObjectName(QStringLiteral("vault_selected"));
  auto* chosenRow = new QHBoxLayout;
  chosenRow->setSpacing(space::sm);
  chosenRow->addWidget(Theme::iconLabel(QStringLiteral("lock_open"), 24, colors::gold, chosen), 0,
                       Qt::AlignTop);
  auto* chosenText = new QVBoxLayout;
  chosenText->setSpacing(space::xxs);
  _selectedAmount = textLabel(QString(), TextRole::bodyStrong, chosen);
  _selectedAmount->setObjectName(QStringLiteral("vault_selected_amount"));
  chosenText->addWidget(_selectedAmount);
  _selectedStatement = textLabel(QString(), TextRole::secondary, chosen);
  _selectedStatement->setObjectName(QStringLiteral("vault_selected_statement"));
  _selectedStatement->setWordWrap(true);
  chosenText->addWidget(_selectedStatement);
  chosenRow->addLayout(chosenText, 1);
  auto* change = new QPushButton(QStringLiteral("Change"), chosen);
  change->setObjectName(QStringLiteral("vault_selected_change"));
  Theme::setRole(change, ButtonRole::text);
  // Drops only the selection. The results stay in the logic, so the search part returns with its
  // earlier cards.
  connect(change, &QPushButton::clicked, _logic, &VaultClaimLogic::change);
  chosenRow->addWidget(change, 0, Qt::AlignTop);
  chosen->body()->addLayout(chosenRow);
  claim->addWidget(chosen);

  const std::array<QString, 3> hints{QStringLiteral("Family verification phrase 1"),
                                     QStringLiteral("Family verification phrase 2 (optional)"),
                                     QStringLiteral("Family verification phrase 3 (optional)")};
  // The index doubles as the Field value, while the object names count from one: i = 0 is phrase1
  // and is named vault_claim_phrase_1.
  for (std::size_t i = 0; i < _phrases.size(); ++i) {
    _phrases[i] =
        secretField(QStringLiteral("vault_claim_phrase_%1").arg(i + 1), hints[i], _claimPart);
    claim->addWidget(_phrases[i]);
    const auto field = static_cast<Field>(i);
    // textEdited reports the user's typing only, so a draft put in with setText does not come back
    // as an edit.
    connect(_phrases[i], &QLineEdit::textEdited, _logic,
            [this, field](const QString& text) { _logic->setText(field, text); });
    connect(_phrases[i], &QLineEdit::returnPressed, _logic, [this] { _logic->requestReview(); });
    // Only the first phrase is required, so it alone gets a message line; fieldError has nothing
    // to say about the other two.
    if (i == 0) {
      _messages[0] = ui::fieldError(QStringLiteral("vault_claim_phrase_1_error"), _claimPart);
      claim->addWidget(_messages[0]);
    }
  }
  _statement =
      new vault::LinesEdit(QStringLiteral("vault_claim_statement"),
                           QStringLiteral("Your statement to the justice council"), 3, _claimPart);
  // Unlike textEdited, textChanged also fires when a loaded draft is put in. The logic has stored
  // that draft by then, so setText sees equal text and returns without saving it again.
  connect(_statement, &QPlainTextEdit::textChanged, _logic,
          [this] { _logic->setText(VaultClaimLogic::statement, _statement->toPlainText()); });
  connect(_statement, &vault::LinesEdit::submitted, _logic, [this] { _logic->requestReview(); });
  claim->addWidget(_statement);
  _messages[1] = ui::fieldError(QStringLiteral("vault_claim_statement_error"), _claimPart);
  claim->addWidget(_messages[1]);
  _review = new BusyButton(QStringLiteral("gavel"), QStringLiteral("Request Council Review"),
                           QStringLiteral("vault_request_review"), _claimPart);
  connect(_review, &QPushButton::clicked, _logic, [this] { _logic->requestReview(); });
  claim->addWidget(_review);
  column->addWidget(_claimPart);
  // The counterpart of _stageColumns[0]: a refused council review moves the error banner here,
  // below the review button.
  _stageColumns[1] = column;
  return stage;
}

bool VaultClaimPage::sideBySide() const {
  return _stages->direction() == QBoxLayout::LeftToRight;
}

void VaultClaimPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The width counted is what remains after a space::lg margin on both sides, capped at kMaxWidth.
  // Widening the window beyond that cap therefore changes nothing, and kSideBySide must not exceed
  // kMaxWidth or the stages would never stand side by side.
  const bool wide = std::min(width() - 2 * space::lg, kMaxWidth) >= kSideBySide;
  _stages->setDirection(wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
}

void VaultClaimPage::_refresh() {
  const bool busy = _screen->claimBusy();
  _result->setText(_screen->claimResult());
  // A refused key shows under Claim Now, a refused council review under its button (moved
  // before its text is set: a widget that changes parent is hidden).
  QVBoxLayout* under = _stageColumns[_screen->claimStage() == 2 ? 1 : 0];
  // A negative index means the banner is not in the wanted column. Moving it only then avoids
  // taking it out and hiding it at every refresh, and this method runs at each keystroke in the
  // claim part.
  if (under->indexOf(_error) < 0) {
    for (QVBoxLayout* other : _stageColumns) other->removeWidget(_error);
    under->addWidget(_error);
  }
  _error->setText(_screen->claimError());
  // Both buttons follow the same flag, because a claim by key and a council review exclude each
  // other while one is running.
  _claimNow->setBusy(busy);
  _review->setBusy(busy);

  _searchGo->setCurrentIndex(_logic->searching() ? 1 : 0);
  ui::showFieldError(_searchError, _logic->searchError());
  _showResults();
  const auto& selected = _logic->selected();
  _searchPart->setVisible(!selected);
  _claimPart->setVisible(selected.has_value());
  // The optional is empty while searching, so it may be read only inside this branch. The labels
  // keep their old text meanwhile, unseen in the hidden claim part.
  if (selected) {
    _selectedAmount->setText(vault::formatMoxSeeds(vault::whole(*selected, "amount_seeds")));
    const QString statement = vault::text(*selected, "public_statement");
    _selectedStatement->setText(statement);
    // A vault without a public statement would otherwise leave an empty line under its amount.
    _selectedStatement->setVisible(!statement.isEmpty());
  }
  ui::showFieldError(_messages[0], _logic->fieldError(VaultClaimLogic::phrase1));
  ui::showFieldError(_messages[1], _logic->fieldError(VaultClaimLogic::statement));
}

void VaultClaimPage::_showResults() {
  const auto& results = _logic->results();
  _resultsTitle->setVisible(!results.empty());
  // Refreshes come far more often than new results, at each typed character for one, so the cards
  // are rebuilt only when the list differs. A click on a card also ends up here through select and
  // changed(); as the results are the same, the clicked card is left in place during its own
  // signal. The count confirms that the layout really holds one card for each result.
  if (results == _shownResults && _resultList->count() == static_cast<int>(results.size())) return;
  _shownResults = results;
  clearLayout(_resultList);
  for (std::size_t i = 0; i < results.size(); ++i) {
    const Json& r = results[i];
    auto* card = cardButton(QStringLiteral("vault_result_%1").arg(i), _searchPart, 56);
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(space::md, space::sm, space::md, space::sm);
    row->setSpacing(space::sm);
    auto* lock = Theme::iconLabel(QStringLiteral("lock"), 22, colors::gold, card);
    passClicks(lock);
    row->addWidget(lock);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(space::xxs);
    auto* amount = textLabel(vault::formatMoxSeeds(vault::whole(r, "amount_seeds")),
                             TextRole::bodyStrong, card);
    passClicks(amount);
    texts->addWidget(amount);
    const QString statement = vault::text(r, "public_statement");
    if (!statement.isEmpty()) {
      auto* said = textLabel(statement, TextRole::secondary, card);
      said->setWordWrap(true);
      passClicks(said);
      texts->addWidget(said);
    }
    row->addLayout(texts, 1);
    auto* chevron = Theme::iconLabel(QStringLiteral("chevron_right"), 22, colors::textFaint, card);
    passClicks(chevron);
    row->addWidget(chevron);
    // Captured by value, as the position in the logic's results. It stays right because a changed
    // list replaces the cards, and select ignores an index out of range: with three results it
    // takes 0 to 2.
    const int index = static_cast<int>(i);
    connect(card, &QPushButton::clicked, _logic, [this, index] { _logic->select(index); });
    _resultList->addWidget(card);
  }
}

}  // namespace mox::screens
