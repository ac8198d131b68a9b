/*
 * Holds the state of the new vault form, keeps its drafts and turns the input into one creation
 * request. setText and the choice methods change the state and emit changed, on which a view reads
 * everything again. submit runs in a fixed order: check, make a key, seal, connect, create, show
 * the key, clear the drafts. Both coroutines take a lifeline token before their first wait and
 * test it before they touch members again, because the form may be closed in the meantime.
 */
#include "recovery/vault_form_logic.h"

#include <QDateTime>

#include <cmath>
#include <limits>

#include "keys/inheritance_crypto.h"
#include "recovery/vault_format.h"
#include "ui_kit/format.h"
#include "ui_kit/typed_number.h"

namespace mox::screens {

namespace {

using Field = VaultFormLogic::Field;

// The enumerators count from 0, so a field is also its index in _texts and _edited.
std::size_t at(Field field) {
  return static_cast<std::size_t>(field);
}

QString coinsSix(qint64 seeds) {
  return ui::fmt::moxSixDecimals(seeds);
}

std::optional<double> parsed(const QString& text) {
  return ui::fmt::typedNumber(text);
}

}  // namespace

VaultFormLogic::VaultFormLogic(QString citizenId, qint64 availableSeeds, VaultServices services,
                               QObject* parent)
    : QObject(parent),
      _citizenId(std::move(citizenId)),
      _available(availableSeeds),
      _services(std::move(services)) {}

// These names are the keys under which drafts are stored, so a changed name no longer finds its
// old draft. The form sheet also cuts the first 12 characters, "draft_vault_", to build its object
// names.
QString VaultFormLogic::draftKey(Field field) {
  switch (field) {
    case name:
      return QStringLiteral("draft_vault_beneficiary_name");
    case amount:
      return QStringLiteral("draft_vault_amount");
    case statement:
      return QStringLiteral("draft_vault_public_statement");
    case note:
      return QStringLiteral("draft_vault_personal_note");
    case phrase1:
      return QStringLiteral("draft_vault_family_key_1");
    case hint1:
      return QStringLiteral("draft_vault_family_key_1_hint");
    case phrase2:
      return QStringLiteral("draft_vault_family_key_2");
    case hint2:
      return QStringLiteral("draft_vault_family_key_2_hint");
    case phrase3:
      return QStringLiteral("draft_vault_family_key_3");
    case hint3:
      return QStringLiteral("draft_vault_family_key_3_hint");
  }
  return {};
}

// Reading, saving and clearing must all follow this one answer, or a draft would be looked for in
// a store it was never put in. Hints count as not secret.
bool VaultFormLogic::isSecret(Field field) {
  return field == phrase1 || field == phrase2 || field == phrase3;
}

// Reads all drafts into a local array first and applies them in a second loop without a wait, so
// the edited flags are tested at the moment the texts are filled in.
QCoro::Task<void> VaultFormLogic::loadDrafts() {
  const auto alive = _lifeline.token();
  std::array<QString, kFields> drafts;
  for (int i = 0; i < kFields; ++i) {
    const auto field = static_cast<Field>(i);
    auto reading = _services.loadDraftOf(draftKey(field), isSecret(field));
    drafts[at(field)] = co_await std::move(reading);
    if (!alive) co_return;
  }
  for (int i = 0; i < kFields; ++i) {
    const auto field = static_cast<Field>(i);
    // What the citizen typed while the drafts were read stays.
    if (drafts[at(field)].isEmpty() || _edited[at(field)]) continue;
    // Stored before the signal goes out. A multi-line input reports the new text back through
    // setText, which then finds it equal and returns; otherwise the draft would count as typed and
    // be saved again.
    _texts[at(field)] = drafts[at(field)];
    Q_EMIT textLoaded(field, drafts[at(field)]);
  }
  Q_EMIT changed();
}

void VaultFormLogic::setText(Field field, const QString& text) {
  if (_texts[at(field)] == text) return;
  _texts[at(field)] = text;
  // Never reset, so a field the citizen typed in and emptied again is not refilled by a late
  // draft.
  _edited[at(field)] = true;
  _services.saveDraftOf(draftKey(field), text, isSecret(field));
  Q_EMIT changed();
}

QString VaultFormLogic::amountHint() const {
  return QStringLiteral("Available: ") + coinsSix(_available);
}

// Years and a chosen day exclude each other: this drops the day, and chooseCustomDate sets the
// years to 0.
void VaultFormLogic::chooseYears(int years) {
  _releaseYears = years;
  _customDate.reset();
  Q_EMIT changed();
}

void VaultFormLogic::chooseCustomDate(const QDate& day) {
  if (!day.isValid()) return;
  _customDate = day;
  _releaseYears = 0;
  Q_EMIT changed();
}

void VaultFormLogic::clearCustomDate() {
  // The years stay at 0 from chooseCustomDate, so submit asks for a release date until something
  // is chosen again.
  _customDate.reset();
  Q_EMIT changed();
}

QString VaultFormLogic::customDateText() const {
  return _customDate ? QStringLiteral("Release: ") + ui::fmt::dayMonthYear(*_customDate)
                     : QString();
}

void VaultFormLogic::toggleFamily() {
  _familyExpanded = !_familyExpanded;
  Q_EMIT changed();
}

QString VaultFormLogic::fieldError(Field field) const {
  // Nothing is reported before the first submit. From then on the messages follow each change of
  // the text.
  if (!_checked) return {};
  if (field == name && text(name).trimmed().isEmpty()) {
    return QStringLiteral("Enter beneficiary name");
  }
  if (field == amount) return amountCheck(text(amount));
  return {};
}

QString VaultFormLogic::amountCheck(const QString& text) {
  if (text.trimmed().isEmpty()) return QStringLiteral("Enter amount");
  const auto value = parsed(text);
  if (!value || !std::isfinite(*value) || *value <= 0) return QStringLiteral("Invalid amount");
  return {};
}

// An amount such as 2e12 coins becomes the largest qint64, which submit then compares with the
// balance; -2e12 becomes 0, which it refuses as invalid.
qint64 VaultFormLogic::seedsOf(const QString& text) {
  const auto value = parsed(text);
  if (!value || !std::isfinite(*value)) return 0;
  // Far beyond any balance: kept finite so the conversion cannot overflow.
  if (std::abs(*value) > 1e12) return *value > 0 ? std::numeric_limits<qint64>::max() : 0;
  return ui::fmt::seedsFromCoins(*value);
}

qint64 VaultFormLogic::releaseTimestamp(const std::optional<QDate>& customDate, int years) {
  if (customDate) return QDateTime(*customDate, QTime(0, 0)).toSecsSinceEpoch();
  return sdk::InheritanceCrypto::releaseYearsToTimestamp(years);
}

// Only builds the JSON and sends nothing. The name is trimmed as in submit, where it is sealed. An
// empty statement is sent as null, whereas an empty note or phrase leaves its fields out.
Json VaultFormLogic::requestFields(const QString& claimKey, const SealedTexts& sealed, qint64 seeds,
                                   qint64 releaseDate) const {
  const QString beneficiary = text(name).trimmed();
  const QString publicStatement = text(statement).trimmed();
  Json fields = Json::object();
  fields["quendal_id"] = _citizenId.toStdString();
  fields["beneficiary_name_hash"] =
      sdk::InheritanceCrypto::hashBeneficiaryName(beneficiary).toStdString();
  fields["beneficiary_name_encrypted"] = sealed.name.toStdString();
  fields["amount_seeds"] = seeds;
  fields["release_date"] = releaseDate;
  fields["claim_key_hash"] = sdk::InheritanceCrypto::hashClaimKey(claimKey).toStdString();
  fields["public_statement"] =
      publicStatement.isEmpty() ? Json(nullptr) : Json(publicStatement.toStdString());
  // With 5 years chosen this is 5. With a chosen day the years are 0, and the constant 10 is sent.
  fields["publish_after_years"] = _releaseYears > 0 ? _releaseYears : kCustomDatePublishYears;
  if (!text(note).trimmed().isEmpty())
    fields["personal_note_encrypted"] = sealed.note.toStdString();
  const std::array<std::pair<Field, Field>, 3> family{
      {{phrase1, hint1}, {phrase2, hint2}, {phrase3, hint3}}};
  // A phrase keeps its own number even if earlier ones are empty: with only the third filled in,
  // the request has family_key_3_hash and no other. A hint without its phrase is not sent.
  for (std::size_t i = 0; i < family.size(); ++i) {
    const QString phrase = text(family[i].first).trimmed();
    if (phrase.isEmpty()) continue;
    const std::string prefix = "family_key_" + std::to_string(i + 1);
    fields[prefix + "_hash"] = sdk::InheritanceCrypto::hashFamilyKey(phrase).toStdString();
    const QString hint = text(family[i].second).trimmed();
    if (!hint.isEmpty()) fields[prefix + "_hint"] = hint.toStdString();
  }
  return fields;
}

QCoro::Task<void> VaultFormLogic::submit() {
  // The button and the Enter key in the fields both lead here, so a second call during a running
  // one must do nothing.
  if (_submitting) co_return;
  _checked = true;
  if (!fieldError(name).isEmpty() || !fieldError(amount).isEmpty()) {
    Q_EMIT changed();
    co_return;
  }
  const qint64 seeds = seedsOf(text(amount));
  // A positive amount that passed the field check can still round to 0 seeds, so the converted
  // value is tested too.
  if (seeds <= 0) {
    _formError = QStringLiteral("Enter a valid amount");
  } else if (seeds > _available) {
    _formError = QStringLiteral("Amount exceeds available balance (") + coinsSix(_available) +
                 QStringLiteral(")");
  } else if (!_customDate && _releaseYears == 0) {
    _formError = QStringLiteral("Choose a release date");
  } else {
    _formError.clear();
  }
  if (!_formError.isEmpty()) {
    Q_EMIT changed();
    co_return;
  }
  // Stays set after a success, so the same form cannot make a second vault. Only a refusal or an
  // exception unlocks it.
  _submitting = true;
  Q_EMIT changed();

  const auto alive = _lifeline.token();
  // Kept for the steps after the key was shown, which run even if the sheet went meanwhile.
  const VaultServices services = _services;
  QStringList plainDrafts;
  QStringList secretDrafts;
  for (int i = 0; i < kFields; ++i) {
    const auto field = static_cast<Field>(i);
    (isSecret(field) ? secretDrafts : plainDrafts) << draftKey(field);
  }
  try {
    // A new key for every attempt: one whose vault was not made is never used again.
    const QString claimKey = services.newClaimKey();
    const QString beneficiary = text(name).trimmed();
    auto sealing = services.seal(beneficiary, text(note).trimmed(), claimKey);
    const SealedTexts sealed = co_await std::move(sealing);
    if (!alive) co_return;
    const Json fields =
        requestFields(claimKey, sealed, seeds, releaseTimestamp(_customDate, _releaseYears));
    co_await services.connectFirst();
    if (!alive) co_return;
    auto creating = services.createAllocation(fields);
    const Json reply = co_await std::move(creating);
    // A sheet closed meanwhile shows nothing and keeps the drafts.
    if (!alive) co_return;
    // A refusal by the node keeps the drafts and frees the form for another try, which makes a new
    // key.
    if (!vault::succeeded(reply)) {
      _formError = vault::plainNodeText(vault::text(reply, "error"),
                                        QStringLiteral("Failed to create vault"));
      _submitting = false;
      Q_EMIT changed();
      co_return;
    }
    // Waits until the key dialog is closed. From here to the next lifeline test only local copies
    // are used, since the form may be gone.
    if (_revealKey) {
      auto revealing = _revealKey(claimKey, beneficiary);
      co_await std::move(revealing);
    }
    // The vault exists: its drafts go, whether or not the sheet is still there.
    services.clearDrafts(plainDrafts);
    auto clearing = services.clearSecretDrafts(secretDrafts);
    co_await std::move(clearing);
    if (!alive) co_return;
    Q_EMIT completed();
  } catch (const std::exception& e) {
    // An error after the form was closed has nowhere to be shown and ends here. Otherwise its text
    // becomes the form's error.
    if (!alive) co_return;
    _formError = QString::fromUtf8(e.what());
    _submitting = false;
    Q_EMIT changed();
  }
}

}  // namespace mox::screens
