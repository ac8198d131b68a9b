#pragma once
// Paying another citizen: the send form's fields and checks, the one send it runs (confirm,
// session, spendable balance, the transfer with its nonce heal, the records of a confirmed
// transfer) and what a scanned or typed MOX code fills in.
//
// The node's confirmation is recorded on the device (balance, history, contact, paid request id)
// even when the page has closed meanwhile; only what the page shows stops with the page.

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "messaging/contact_records.h"
#include "platform/lifeline.h"

namespace mox::screens {

// What the page that opens the send page knows; 0 for a balance it does not know.
struct SendInputs {
  QString ownId;
  qint64 balanceSeeds = 0;
  qint64 lockedSeeds = 0;
  QString recipientId;
  std::optional<double> amountCoins;
  QString memo;
  QString requestId;
  // Coins held for the citizen's open exchange listings: part of the balance, not spendable.
  qint64 escrowSeeds = 0;
};

// What the confirmation dialog shows.
struct SendConfirmation {
  QString amountText;  // "1.5 MOX": the seeds that will be sent, in coins
  QString recipientName;
  QString recipientId;
  QString memo;
};

struct SendServices {
  // Asks the citizen; true for "Confirm & Send".
  std::function<QCoro::Task<bool>(SendConfirmation)> confirm;
  std::function<bool()> isConnected;
  std::function<QCoro::Task<void>()> connect;
  std::function<QCoro::Task<void>(std::chrono::milliseconds)> sleep;
  std::function<void(bool)> suppressReconnect;
  std::function<QCoro::Task<std::optional<json::Json>>(QString citizenId)> queryBalance;
  // The transfer with its nonce heal; a confirmed one is recorded (balance, history, paid id)
  // before it returns. `mayRetry` says whether the heal may send again.
  std::function<QCoro::Task<json::Json>(QString from, QString to, qint64 seeds, QString memo,
                                        QString requestId, std::function<bool()> mayRetry)>
      transfer;
  // The balance after a confirmation that did not carry it.
  std::function<QCoro::Task<void>(qint64 seeds)> recordBalance;
  std::function<QCoro::Task<void>(QString name, QString citizenId)> recordContact;
  std::function<QCoro::Task<std::vector<sdk::Contact>>()> contacts;
  std::function<QStringList()> usedRequestIds;
  std::function<void(bool)> externalActivityOpen;
  std::function<void(QString key, QString text)> saveDraft;
  std::function<QString(QString key)> loadDraft;
  std::function<void(QStringList keys)> clearDrafts;
  std::function<QString(QString citizenId)> displayName;

  static SendServices real();
};

class SendLogic : public QObject {
  Q_OBJECT
 public:
  static constexpr int kMemoLimit = 80;
  static constexpr int kSessionWaits = 20;
  static constexpr std::chrono::milliseconds kSessionWait{1'000};
  static inline const QString kRecipientDraft = QStringLiteral("draft_send_recipient_id");
  static inline const QString kAmountDraft = QStringLiteral("draft_send_amount");
  static inline const QString kNoteDraft = QStringLiteral("draft_send_note");

  struct FieldErrors {
    QString recipient;
    QString amount;
    bool ok() const { return recipient.isEmpty() && amount.isEmpty(); }
  };
  struct Notice {
    QString text;
    int ms = 0;
    bool success = false;
  };

  SendLogic(SendInputs inputs, SendServices services = SendServices::real(),
            QObject* parent = nullptr);

  // The page asks through its own dialog.
  void setConfirm(std::function<QCoro::Task<bool>(SendConfirmation)> confirm) {
    _services.confirm = std::move(confirm);
  }
  bool hasConfirm() const { return static_cast<bool>(_services.confirm); }

  const SendInputs& inputs() const { return _inputs; }
  QString recipient() const { return _recipient; }
  QString amount() const { return _amount; }
  QString memo() const { return _memo; }
  QString requestId() const { return _requestId; }
  bool requestInForce() const { return !_requestId.isEmpty(); }
  qint64 previewSeeds() const { return _previewSeeds; }
  bool sending() const { return _sending; }
  QString error() const { return _error; }
  const FieldErrors& fieldErrors() const { return _fieldErrors; }
  bool done() const { return _done; }
  QString sentHash() const { return _sentHash; }
  qint64 sentSeeds() const { return _sentSeeds; }
  QString sentTo() const { return _sentTo; }
  QString confirmedBy() const { return _confirmedBy; }
  // Whether the opener knew the balance: otherwise the node's figure is the only check.
  bool balanceKnown() const {
    return _inputs.balanceSeeds > 0 || _inputs.lockedSeeds > 0 || _inputs.escrowSeeds > 0;
  }
  qint64 availableSeeds() const;

  // ---- texts
  // A typed amount in seeds (× 1,000,000, rounded half away from zero); nothing for text that
  // is not a finite decimal number or does not fit a seed count.
  static std::optional<qint64> parseSeeds(const QString& text);
  // "1.5 MOX", "2.0 MOX": the shortest decimal form with at least one digit after the point.
  static QString confirmAmount(qint64 seeds);
  // "" for 0, else "1,500,000 Seeds".
  static QString seedsText(qint64 seeds);
  // Where locked coins are, for the refusal's second line: "MOX Vault" unless exchange escrow
  // is (also) known to hold some.
  static QString lockedPlace(qint64 vaultSeeds, qint64 escrowSeeds);

  // ---- the fields (the citizen's edits save drafts; filled ones do not)
  void setRecipient(const QString& text, bool typed = true);
  void setAmount(const QString& text, bool typed = true);
  void setMemo(const QString& text);
  void loadDrafts();
  FieldErrors validate() const;

  // ---- actions
  QCoro::Task<void> send();
  // The clipboard's text, trimmed, as the recipient; nothing for no text.
  void paste(const QString& clipboardText);
  void pickContact(const QString& citizenId);
  QCoro::Task<std::optional<std::vector<sdk::Contact>>> loadContacts();
  // A code the scanner read (or the code entry page returned).
  void applyScannedCode(const QString& code);
  void setExternalActivityOpen(bool open);

 Q_SIGNALS:
  void changed();
  // The logic filled fields itself (prefill, draft, scan, paste, pick): the form shows them.
  void fieldsFilled();
  void notice(const SendLogic::Notice& notice);

 private:
  void _fail(const QString& error);
  void _complete(const json::Json& answer, const QString& recipient, qint64 seeds);

  SendInputs _inputs;
  SendServices _services;
  QString _recipient;
  QString _amount;
  QString _memo;
  QString _requestId;
  qint64 _previewSeeds = 0;
  bool _sending = false;
  QString _error;
  FieldErrors _fieldErrors;
  bool _done = false;
  QString _sentHash;
  qint64 _sentSeeds = 0;
  QString _sentTo;
  QString _confirmedBy;
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens
