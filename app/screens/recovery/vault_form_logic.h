#pragma once
// The new vault form: the beneficiary, the amount, when the vault opens (a number of years or a
// day of the citizen's choosing), an optional public statement and personal note, and up to
// three family phrases with hints. Creating one makes a fresh claim key, seals the name and the
// note under it, and sends the node only hashes and sealed texts; once the node holds the vault
// the key is shown once, then the drafts go. The key lives in memory only, never in a store or
// a log.
//
// Unsent input is kept as drafts: the phrases in the secure store, everything else in the
// settings.

#include <QDate>
#include <QObject>
#include <QString>

#include <array>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "platform/lifeline.h"

#include "recovery/vault_services.h"

namespace mox::screens {

class VaultFormLogic : public QObject {
  Q_OBJECT
 public:
  enum Field {
    name,
    amount,
    statement,
    note,
    phrase1,
    hint1,
    phrase2,
    hint2,
    phrase3,
    hint3,
  };
  static constexpr int kFields = 10;
  static constexpr std::array<int, 5> kYearChoices{1, 3, 5, 10, 20};
  static constexpr int kDefaultYears = 5;
  // Sent for a vault released on a chosen day.
  static constexpr int kCustomDatePublishYears = 10;

  VaultFormLogic(QString citizenId, qint64 availableSeeds,
                 VaultServices services = VaultServices::real(), QObject* parent = nullptr);

  // Shows the key of a created vault; its task ends when the citizen has closed the dialog.
  void setRevealKey(std::function<QCoro::Task<void>(QString claimKey, QString name)> reveal) {
    _revealKey = std::move(reveal);
  }
  // Reads the drafts one after another and fills the fields that have one.
  QCoro::Task<void> loadDrafts();

  static QString draftKey(Field field);
  static bool isSecret(Field field);
  static bool isPhrase(Field field) { return isSecret(field); }

  QString text(Field field) const { return _texts[static_cast<std::size_t>(field)]; }
  // The citizen changed a field: its draft follows.
  void setText(Field field, const QString& text);

  qint64 availableSeeds() const { return _available; }
  // "Available: 12.500000 MOX", the field's hint.
  QString amountHint() const;
  int releaseYears() const { return _releaseYears; }
  const std::optional<QDate>& customDate() const { return _customDate; }
  void chooseYears(int years);
  void chooseCustomDate(const QDate& day);
  // Removes the chosen day; no number of years is chosen then.
  void clearCustomDate();
  // "Release: 5 Mar 2031".
  QString customDateText() const;
  // The date picker's first, initial and last days, counted from `today`.
  static QDate firstPickable(const QDate& today) { return today.addDays(1); }
  static QDate initialPick(const QDate& today) { return today.addDays(365); }
  static QDate lastPickable() { return QDate(2150, 1, 1); }

  bool familyExpanded() const { return _familyExpanded; }
  void toggleFamily();

  // The messages under the name and amount fields, and the form's own error.
  QString fieldError(Field field) const;
  const QString& formError() const { return _formError; }
  bool submitting() const { return _submitting; }

  // "" for an amount that may be sent, else the check's message.
  static QString amountCheck(const QString& text);
  // The typed coins in seeds, half away from zero; 0 when it does not parse.
  static qint64 seedsOf(const QString& text);
  // Local midnight at the start of the release day, in seconds.
  static qint64 releaseTimestamp(const std::optional<QDate>& customDate, int years);
  // The fields of the creation request, in the node's order.
  Json requestFields(const QString& claimKey, const SealedTexts& sealed, qint64 seeds,
                     qint64 releaseDate) const;

  QCoro::Task<void> submit();

 Q_SIGNALS:
  void changed();
  // A field's text was set by the form (a draft), not typed.
  void textLoaded(mox::screens::VaultFormLogic::Field field, const QString& text);
  // The vault exists and its key was shown: the sheet may close.
  void completed();

 private:
  QString _citizenId;
  qint64 _available;
  VaultServices _services;
  std::function<QCoro::Task<void>(QString, QString)> _revealKey;
  std::array<QString, kFields> _texts;
  std::array<bool, kFields> _edited{};
  int _releaseYears = kDefaultYears;
  std::optional<QDate> _customDate;
  bool _familyExpanded = false;
  bool _checked = false;
  QString _formError;
  bool _submitting = false;
  // Last, so that it ends first: work that resumes afterwards touches nothing.
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens
