/*
 * Drives a vault claim made with family phrases: it finds unclaimed vaults by a beneficiary's
 * name, holds the one picked, and sends the phrases and statement to the council through
 * InheritanceLogic. Typed text is saved as a draft at each change and read back by loadDrafts,
 * which gives way to anything typed meanwhile. State changes are announced by changed(), on which
 * a view redraws itself from the accessors. After a wait, the lifeline token is tested before
 * members are touched again.
 */
#include "recovery/vault_claim_logic.h"

#include "keys/inheritance_crypto.h"
#include "recovery/vault_format.h"

namespace mox::screens {

namespace {
std::size_t at(VaultClaimLogic::Field field) {
  return static_cast<std::size_t>(field);
}
}  // namespace

VaultClaimLogic::VaultClaimLogic(InheritanceLogic* screen, QObject* parent)
    : QObject(parent), _screen(screen), _services(screen->services()) {
  // Relays the screen's changes, so a listener of this object alone also hears when the busy flag
  // or the banners move.
  connect(screen, &InheritanceLogic::changed, this, &VaultClaimLogic::changed);
}

QString VaultClaimLogic::draftKey(Field field) {
  switch (field) {
    case phrase1:
      return QStringLiteral("draft_claim_family_keyword");
    case phrase2:
      return QStringLiteral("draft_claim_family_keyword_2");
    case phrase3:
      return QStringLiteral("draft_claim_family_keyword_3");
    case statement:
      return QStringLiteral("draft_claim_statement");
  }
  return {};
}

QCoro::Task<void> VaultClaimLogic::loadDrafts() {
  const auto alive = _lifeline.token();
  for (int i = 0; i < kFields; ++i) {
    const auto field = static_cast<Field>(i);
    auto reading = _services.loadDraftOf(draftKey(field), isSecret(field));
    const QString draft = co_await std::move(reading);
    if (!alive) co_return;
    // Text typed while the read was under way wins, even if it has since been emptied, because
    // setText has marked the field as edited.
    if (draft.isEmpty() || _edited[at(field)]) continue;
    // Stored before the signal: an input that echoes the loaded text into setText then meets an
    // equal value and is not marked as edited.
    _texts[at(field)] = draft;
    Q_EMIT textLoaded(field, draft);
  }
  Q_EMIT changed();
}

QCoro::Task<void> VaultClaimLogic::search(QString text) {
  const QString name = text.trimmed();
  if (name.isEmpty()) co_return;
  const auto alive = _lifeline.token();
  _searching = true;
  _searchError.clear();
  _results.clear();
  _selected.reset();
  Q_EMIT changed();
  try {
    co_await _services.connectFirst();
    if (!alive) co_return;
    // The same hash a vault keeps of its beneficiary's name: trimmed, in lower case.
    auto searching = _services.searchUnclaimed(sdk::InheritanceCrypto::hashBeneficiaryName(name));
    std::vector<Json> results = co_await std::move(searching);
    if (!alive) co_return;
    _results.clear();
    for (auto& r : results) {
      if (r.is_object()) _results.push_back(std::move(r));
    }
    _searching = false;
    if (_results.empty()) _searchError = QStringLiteral("No unclaimed vaults found for that name");
  } catch (const std::exception& e) {
    if (!alive) co_return;
    _searching = false;
    _searchError = QString::fromUtf8(e.what());
  }
  Q_EMIT changed();
}

void VaultClaimLogic::select(int index) {
  if (index < 0 || index >= static_cast<int>(_results.size())) return;
  _selected = _results[static_cast<std::size_t>(index)];
  Q_EMIT changed();
}

void VaultClaimLogic::change() {
  _selected.reset();
  Q_EMIT changed();
}

void VaultClaimLogic::setText(Field field, const QString& text) {
  if (_texts[at(field)] == text) return;
  _texts[at(field)] = text;
  _edited[at(field)] = true;
  _services.saveDraftOf(draftKey(field), text, isSecret(field));
  Q_EMIT changed();
}

QString VaultClaimLogic::fieldError(Field field) const {
  if (!_checked) return {};
  if (field == phrase1 && text(phrase1).trimmed().isEmpty()) {
    return QStringLiteral("Enter at least one family phrase");
  }
  if (field == statement && text(statement).trimmed().isEmpty()) {
    return QStringLiteral("Enter a statement");
  }
  return {};
}

QCoro::Task<void> VaultClaimLogic::requestReview() {
  if (!_screen || !_selected || busy()) co_return;
  // Set before the checks, since fieldError stays silent until a request was tried. It is not
  // reset, so the messages then follow the text as it is typed.
  _checked = true;
  if (!fieldError(phrase1).isEmpty() || !fieldError(statement).isEmpty()) {
    Q_EMIT changed();
    co_return;
  }
  const auto alive = _lifeline.token();
  // Copied into the coroutine's frame, so the drafts can still be cleared if this object goes away
  // during the claim.
  const VaultServices services = _services;
  const QStringList phrases{text(phrase1).trimmed(), text(phrase2).trimmed(),
                            text(phrase3).trimmed()};
  auto claiming = _screen->claimStage2(vault::text(*_selected, "allocation_id"), phrases,
                                       text(statement).trimmed());
  const bool convened = co_await std::move(claiming);
  if (!convened) co_return;
  // The council has the claim: what was typed for it need not wait any longer.
  services.clearDrafts({draftKey(statement)});
  services.clearSecretDrafts({draftKey(phrase1), draftKey(phrase2), draftKey(phrase3)});
  if (alive) Q_EMIT changed();
}

}  // namespace mox::screens
