/*
 * Holds the state of a payment form and runs the payment as one coroutine. Typing, drafts, pasted
 * text, picked contacts and scanned codes all end in the same few text fields, and parseSeeds()
 * turns the amount text into the whole seeds that the checks and the transfer use. send()
 * validates those fields, asks for confirmation, waits for a session, compares the amount with the
 * node's balance and transfers, then ends in _complete() or _fail(). The relay, wallet, contacts
 * and drafts are reached through the SendServices callbacks. The coroutine can outlive the object,
 * so after a suspension members may be touched only while the lifeline token is alive.
 */
#include "wallet/send_logic.h"

#include <QPointer>
#include <QRegularExpression>

#include <cmath>
#include <exception>
#include <utility>

#include <qcoro/qcorotimer.h>

#include "messaging/contacts_db.h"
#include "messaging/draft_manager.h"
#include "messaging/palm_name_engine.h"
#include "platform/diag.h"
#include "platform/preferences.h"
#include "relay/relay_connector.h"
#include "requests/wallet_requests.h"
#include "ui_kit/format.h"
#include "ui_kit/typed_number.h"
#include "ui_kit/node_words.h"
#include "wallet/payment_request_store.h"
#include "wallet/wallet_engine.h"

namespace mox::screens {

using json::Json;
using sdk::WalletRequests;

namespace {

QString textOf(const Json& map, const char* key) {
  return QString::fromStdString(json::getString(map, key));
}

// Gives nothing for a missing or non-finite number and for magnitudes from 9.2e18 up, just below
// the qint64 limit of about 9.22e18, because casting a double outside the range is undefined.
// Fractions are cut toward zero: 1.9 becomes 1.
std::optional<qint64> seedsField(const Json& map, const char* key) {
  auto value = json::optDouble(map, key);
  if (!value || !std::isfinite(*value) || std::fabs(*value) >= 9.2e18) return std::nullopt;
  return static_cast<qint64>(std::trunc(*value));
}

// Turns reconnection back on however the send ends, the page gone or not.
class ReconnectSuppressed {
 public:
  // An empty function makes the guard do nothing at both ends.
  explicit ReconnectSuppressed(std::function<void(bool)> set) : _set(std::move(set)) {
    if (_set) _set(true);
  }
  ~ReconnectSuppressed() {
    if (_set) _set(false);
  }
  // A copy would switch reconnection back on when it died, while the first guard was still meant
  // to hold it off.
  ReconnectSuppressed(const ReconnectSuppressed&) = delete;
  ReconnectSuppressed& operator=(const ReconnectSuppressed&) = delete;

 private:
  std::function<void(bool)> _set;
};

}  // namespace

// Leaves `confirm` empty, so setConfirm() has to supply it before send() runs. send() calls
// confirm, isConnected, connect, sleep, queryBalance and transfer without testing them;
// suppressReconnect, recordBalance, displayName and clearDrafts may be empty.
SendServices SendServices::real() {
  SendServices s;
  s.isConnected = [] { return sdk::RelayConnector::isConnected(); };
  // The coroutine lambdas here capture nothing. Captures live in the closure and not in the
  // coroutine frame, so a captured value would be valid after a suspension only if the closure
  // still existed.
  s.connect = []() -> QCoro::Task<void> {
    auto job = sdk::RelayConnector::connect();
    co_await std::move(job);
  };
  s.sleep = [](std::chrono::milliseconds ms) -> QCoro::Task<void> {
    auto pause = QCoro::sleepFor(ms);
    co_await std::move(pause);
  };
  s.suppressReconnect = [](bool on) { sdk::RelayConnector::setSuppressReconnect(on); };
  s.queryBalance = [](QString id) { return WalletRequests::queryBalanceFull(std::move(id)); };
  s.transfer = [](QString from, QString to, qint64 seeds, QString memo, QString requestId,
                  std::function<bool()> mayRetry) {
    return WalletRequests::transferWithNonceHeal(std::move(from), std::move(to), seeds,
                                                 std::move(memo), std::move(requestId),
                                                 std::move(mayRetry));
  };
  // The new balance is stored before listeners are told, so one that reads the store on the
  // notification finds the updated figure.
  s.recordBalance = [](qint64 seeds) -> QCoro::Task<void> {
    auto job = sdk::WalletEngine::updateBalance(static_cast<double>(seeds));
    co_await std::move(job);
    sdk::RelayConnector::notifySeedsChanged(seeds);
  };
  s.recordContact = [](QString name, QString id) {
    return sdk::ContactsDb::recordInteraction(std::move(name), std::move(id));
  };
  s.contacts = [] { return sdk::ContactsDb::getContacts(); };
  s.usedRequestIds = [] {
    return platform::Preferences::getStringList(WalletRequests::kUsedRequestIdsPreference);
  };
  s.externalActivityOpen = [](bool open) { sdk::RelayConnector::setExternalActivityOpen(open); };
  s.saveDraft = [](QString key, QString text) { sdk::DraftManager::save(key, text); };
  s.loadDraft = [](QString key) { return sdk::DraftManager::load(key); };
  s.clearDrafts = [](QStringList keys) { sdk::DraftManager::clearAll(keys); };
  s.displayName = [](QString id) { return sdk::PalmNameEngine::fallbackName(id); };
  return s;
}

// A prefilled amount is written with six decimals, one seed being 0.000001 coin: 1.5 becomes
// "1.500000". Zero or negative amounts leave the field empty. The preview is set directly because
// nothing can be connected to changed() yet.
SendLogic::SendLogic(SendInputs inputs, SendServices services, QObject* parent)
    : QObject(parent), _inputs(std::move(inputs)), _services(std::move(services)) {
  _recipient = _inputs.recipientId;
  if (_inputs.amountCoins && *_inputs.amountCoins > 0) {
    _amount = QString::number(*_inputs.amountCoins, 'f', 6);
  }
  _memo = _inputs.memo.left(kMemoLimit);
  _requestId = _inputs.requestId;
  _previewSeeds = parseSeeds(_amount).value_or(0);
}

// Vault and escrow coins both count as part of the balance. If they exceed it, as with 5,000,000
// held against 4,000,000 and 2,000,000, the result is 0 and not -1,000,000.
qint64 SendLogic::availableSeeds() const {
  return std::max<qint64>(0, _inputs.balanceSeeds - _inputs.lockedSeeds - _inputs.escrowSeeds);
}

// With both figures at 0 the answer is still the vault, which covers a node that reports locked
// coins the opener did not know about.
QString SendLogic::lockedPlace(qint64 vaultSeeds, qint64 escrowSeeds) {
  if (escrowSeeds > 0 && vaultSeeds > 0) {
    return QStringLiteral("MOX Vault and MOX Shield (exchange)");
  }
  return escrowSeeds > 0 ? QStringLiteral("MOX Shield (exchange)") : QStringLiteral("MOX Vault");
}

std::optional<qint64> SendLogic::parseSeeds(const QString& text) {
  return ui::fmt::typedSeeds(text);
}

// Works from the seeds and not the typed text, so the dialog shows the rounded amount that is
// really sent. A whole number left without a point gets ".0" back.
QString SendLogic::confirmAmount(qint64 seeds) {
  QString text = ui::fmt::trimZeros(QString::number(ui::fmt::coinsFromSeeds(seeds), 'f', 6));
  if (!text.contains(QLatin1Char('.'))) text += QStringLiteral(".0");
  return text + QStringLiteral(" MOX");
}

QString SendLogic::seedsText(qint64 seeds) {
  return seeds == 0 ? QString() : ui::fmt::seedCount(seeds);
}

// Equal text returns before the draft is written, so a form that echoes a filled value back leaves
// the stored draft alone.
void SendLogic::setRecipient(const QString& text, bool typed) {
  if (_recipient == text) return;
  _recipient = text;
  if (typed && _services.saveDraft) _services.saveDraft(kRecipientDraft, text);
}

// The draft follows the text, but changed() follows the seeds: going from "1.5" to "1.50" saves a
// draft and emits nothing, as both are 1,500,000 seeds. Text that does not parse counts as 0.
void SendLogic::setAmount(const QString& text, bool typed) {
  if (_amount != text) {
    _amount = text;
    if (typed && _services.saveDraft) _services.saveDraft(kAmountDraft, text);
  }
  const qint64 preview = parseSeeds(text).value_or(0);
  if (preview != _previewSeeds) {
    _previewSeeds = preview;
    Q_EMIT changed();
  }
}

void SendLogic::setMemo(const QString& text) {
  _memo = text.left(kMemoLimit);
}

// Values given by the opener win over drafts, field by field. The test looks at the inputs and not
// at the current fields, so a call after the citizen has edited would overwrite those edits.
void SendLogic::loadDrafts() {
  if (!_services.loadDraft) return;
  bool filled = false;
  if (_inputs.recipientId.isEmpty()) {
    const QString draft = _services.loadDraft(kRecipientDraft);
    if (!draft.isEmpty()) {
      _recipient = draft;
      filled = true;
    }
  }
  if (!(_inputs.amountCoins && *_inputs.amountCoins > 0)) {
    const QString draft = _services.loadDraft(kAmountDraft);
    if (!draft.isEmpty()) {
      _amount = draft;
      _previewSeeds = parseSeeds(draft).value_or(0);
      filled = true;
    }
  }
  if (filled) {
    Q_EMIT fieldsFilled();
    Q_EMIT changed();
  }
}

// Recipient and amount are checked independently, so both errors can show at once. The balance
// limit is inclusive, and it is skipped when the opener knew no balance; send() then relies on the
// node's figure.
SendLogic::FieldErrors SendLogic::validate() const {
  FieldErrors errors;
  const QString recipient = _recipient.trimmed();
  if (recipient.isEmpty()) {
    errors.recipient = QStringLiteral("Enter recipient Quendal ID");
  } else if (!recipient.startsWith(QLatin1String("MOX-"))) {
    errors.recipient = QStringLiteral("ID must start with MOX-");
  } else if (recipient == _inputs.ownId) {
    errors.recipient = QStringLiteral("Cannot send to yourself");
  }
  // Checked in seeds: a typed amount that rounds to nothing would send nothing.
  const auto seeds = parseSeeds(_amount);
  // For example "0.0000004" is 0.4 of a seed, rounds to 0 and is refused here.
  if (!seeds || *seeds < 1) {
    errors.amount = QStringLiteral("Enter a valid amount");
  } else if (balanceKnown() && *seeds > availableSeeds()) {
    errors.amount = QStringLiteral("Exceeds available balance (") +
                    ui::fmt::moxAmount(availableSeeds()) + QStringLiteral(")");
  }
  return errors;
}

// Clearing `_sending` is what lets send() be started again. It writes members, so a coroutine must
// check its token before calling it.
void SendLogic::_fail(const QString& error) {
  _error = error;
  _sending = false;
  Q_EMIT changed();
}

QCoro::Task<void> SendLogic::send() {
  if (_sending || _done) co_return;
  _fieldErrors = validate();
  Q_EMIT changed();
  if (!_fieldErrors.ok()) co_return;

  // Taken before the first suspension, while the object certainly exists.
  const auto alive = _lifeline.token();
  // Copies: the records of a confirmed transfer are written even after the page has gone.
  const SendServices services = _services;
  const QString ownId = _inputs.ownId;
  const QString recipient = _recipient.trimmed();
  // Relies on validate() having just accepted the amount; otherwise the optional could be empty.
  const qint64 seeds = *parseSeeds(_amount);
  const QString memo = _memo.trimmed();
  const QString requestId = _requestId;
  const qint64 openerLocked = _inputs.lockedSeeds + _inputs.escrowSeeds;
  const qint64 openerSpendable = _inputs.balanceSeeds - openerLocked;
  const QString lockedIn = lockedPlace(_inputs.lockedSeeds, _inputs.escrowSeeds);
  const QString name = services.displayName ? services.displayName(recipient) : QString();

  SendConfirmation confirmation{confirmAmount(seeds), name, recipient, memo};
  auto asking = services.confirm(std::move(confirmation));
  const bool confirmed = co_await std::move(asking);
  // `_sending` is not set yet, so declining leaves the form as it was, with no error.
  if (!alive || !confirmed) co_return;

  _sending = true;
  _error.clear();
  Q_EMIT changed();
  // Declared outside the try block, so it covers the early returns and the failure handling below
  // as well.
  ReconnectSuppressed suppressed(services.suppressReconnect);
  std::exception_ptr failure;
  try {
    if (!services.isConnected()) {
      auto connecting = services.connect();
      co_await std::move(connecting);
    }
    // connect() returning is not taken as proof of a session, so this polls for up to 20 pauses of
    // one second. After that the balance query is tried anyway. The token is not consulted here: a
    // confirmed send carries on without its page.
    for (int i = 0; i < kSessionWaits && !services.isConnected(); ++i) {
      auto pause = services.sleep(kSessionWait);
      co_await std::move(pause);
    }

    auto querying = services.queryBalance(ownId);
    const std::optional<Json> balance = co_await std::move(querying);
    qint64 spendable = 0;
    qint64 locked = openerLocked;
    if (balance) {
      // Prefers the node's spendable figure, then its total, then 0. An answer holding only
      // "seeds": 5000000 gives 5,000,000.
      spendable = seedsField(*balance, "spendable_seeds")
                      .value_or(seedsField(*balance, "seeds").value_or(0));
      locked = seedsField(*balance, "locked_seeds").value_or(openerLocked);
    }
    // No answer, no usable figure and a reported zero all arrive here below 1 and take the
    // opener's figure instead. If the opener knew nothing either, that is 0 and the check below
    // refuses the send.
    if (spendable < 1) spendable = openerSpendable;
    if (seeds > spendable) {
      QString text = QStringLiteral("Insufficient spendable balance — you can send ") +
                     ui::fmt::moxAmount(spendable);
      if (locked > 0) {
        text += QLatin1Char('\n') + ui::fmt::moxAmount(locked) + QStringLiteral(" is locked in ") +
                lockedIn;
      }
      if (alive) _fail(text);
      co_return;
    }

    // The heal sends again only while the citizen still sees the page.
    std::function<bool()> mayRetry = [alive] { return static_cast<bool>(alive); };
    auto transferring = services.transfer(ownId, recipient, seeds, memo, requestId, mayRetry);
    const Json answer = co_await std::move(transferring);

    if (json::getBool(answer, "success")) {
      // A confirmation without the new balance gets one worked out from the spendable figure:
      // 5,000,000 less 1,500,000 sent records 3,500,000.
      if (!seedsField(answer, "new_balance_sender") && services.recordBalance) {
        auto recording = services.recordBalance(std::max<qint64>(0, spendable - seeds));
        co_await std::move(recording);
      }
      // The coins have moved by now, so a contact that cannot be saved must not reach the outer
      // catch, which would report the transfer as failed. It leaves only a diagnostic line.
      std::exception_ptr contactFailure;
      try {
        auto recording = services.recordContact(name, recipient);
        co_await std::move(recording);
      } catch (...) {
        contactFailure = std::current_exception();
      }
      if (contactFailure) platform::diagLine(QStringLiteral("[SEND] contact not recorded"));
      // The records above need only the local copies; from here on members are written.
      if (!alive) co_return;
      if (services.clearDrafts) services.clearDrafts({kRecipientDraft, kAmountDraft, kNoteDraft});
      _complete(answer, recipient, seeds);
      co_return;
    }
    if (!alive) co_return;
    const QString error = textOf(answer, "error");
    if (error == QLatin1String("PAYMENT_REQUEST_ALREADY_PAID")) {
      _fail(QStringLiteral("This payment request has already been fulfilled. No MOX was "
                           "deducted."));
    } else if (error == QLatin1String("RECIPIENT_NOT_FOUND")) {
      _fail(QStringLiteral("Recipient is not an enrolled citizen on this network.\n"
                           "No MOX has been deducted."));
    } else if (error == QLatin1String("INVALID_RECIPIENT")) {
      _fail(QStringLiteral("Cannot send to yourself"));
    } else {
      _fail(error.isEmpty() ? QStringLiteral("Transfer failed") : ui::nodeWords(error));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // With the page gone the failure is dropped, since there is nowhere to show it.
  if (failure && alive) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      _fail(QString::fromUtf8(e.what()));
    } catch (...) {
      _fail(QStringLiteral("Transfer failed"));
    }
  }
}

// `_done` is never reset, so later calls to send() return at once. The recipient and seeds are the
// values captured when the send began, so edits made meanwhile do not alter what is shown as sent.
void SendLogic::_complete(const Json& answer, const QString& recipient, qint64 seeds) {
  _sending = false;
  _done = true;
  _sentHash = textOf(answer, "tx_hash");
  _sentSeeds = seeds;
  _sentTo = recipient;
  _confirmedBy = textOf(answer, "answered_by");
  Q_EMIT changed();
}

void SendLogic::paste(const QString& clipboardText) {
  const QString text = clipboardText.trimmed();
  if (text.isEmpty()) return;
  _recipient = text;
  Q_EMIT fieldsFilled();
}

// Counts as typing, so the choice is saved as a draft, unlike pasted text.
void SendLogic::pickContact(const QString& citizenId) {
  setRecipient(citizenId, true);
  Q_EMIT fieldsFilled();
}

// An empty optional means the read failed, while an empty list means there are no contacts. No
// member is used after the await.
QCoro::Task<std::optional<std::vector<sdk::Contact>>> SendLogic::loadContacts() {
  std::optional<std::vector<sdk::Contact>> list;
  try {
    auto job = _services.contacts();
    list = co_await std::move(job);
  } catch (const std::exception& e) {
    platform::diagLine(QStringLiteral("[SEND] contacts not read: ") + QString::fromUtf8(e.what()));
  }
  co_return list;
}

void SendLogic::setExternalActivityOpen(bool open) {
  if (_services.externalActivityOpen) _services.externalActivityOpen(open);
}

// Both refusals come before the first assignment, so a rejected code leaves the form untouched.
// Accepted values are set directly and save no drafts.
void SendLogic::applyScannedCode(const QString& scanned) {
  const QString code = scanned.trimmed();
  if (code.startsWith(QLatin1String("moxreq://"))) {
    const Json link = sdk::PaymentRequestStore::parseLink(code);
    const QString id = textOf(link, "quendal_id");
    if (id.isEmpty() || !id.startsWith(QLatin1String("MOX-"))) {
      Q_EMIT notice({QStringLiteral("Invalid MOX QR code"), 4000, false});
      return;
    }
    const QString req = textOf(link, "req");
    QStringList used;
    try {
      if (_services.usedRequestIds) used = _services.usedRequestIds();
    } catch (const std::exception&) {
      used.clear();  // an unreadable list lets the node decide
    }
    if (!req.isEmpty() && used.contains(req)) {
      Q_EMIT notice({QStringLiteral("This payment request has already been fulfilled."), 4000,
                     true});
      return;
    }
    _recipient = id;
    // Eighteen digits stay below the qint64 limit, so toLongLong() cannot overflow. The link
    // carries seeds: "1500000" fills in "1.500000". A missing, malformed or zero amount keeps what
    // the field already held.
    static const QRegularExpression whole(QStringLiteral("^\\d{1,18}$"));
    const QString amount = textOf(link, "amount");
    if (whole.match(amount).hasMatch() && amount.toLongLong() > 0) {
      _amount = QString::number(ui::fmt::coinsFromSeeds(amount.toLongLong()), 'f', 6);
      _previewSeeds = parseSeeds(_amount).value_or(0);
    }
    const QString memo = textOf(link, "memo");
    if (!memo.isEmpty()) _memo = memo.left(kMemoLimit);
    // Assigned even when empty, so a link without a request drops the id of an earlier scan.
    _requestId = req;
    _error.clear();
    Q_EMIT fieldsFilled();
    Q_EMIT changed();
    Q_EMIT notice({req.isEmpty() ? QStringLiteral("Address scanned")
                                 : QStringLiteral("Payment request scanned — form filled"),
                   3000, true});
    return;
  }
  if (code.startsWith(QLatin1String("MOX-"))) {
    _recipient = code;
    // A bare ID belongs to no request; keeping the old id would tie this payment to the earlier
    // one. Amount and memo stay as they are.
    _requestId.clear();
    _error.clear();
    Q_EMIT fieldsFilled();
    Q_EMIT changed();
    Q_EMIT notice({QStringLiteral("Quendal ID scanned"), 2000, true});
  }
  // Anything else (a sign-in link) is not a payment.
}

}  // namespace mox::screens
