/*
 * Turns pushed notices and newly recorded transfers and messages into sounds, system notifications
 * and banner requests. wire() connects the sources: raw notices from the relay go to onNotice,
 * which plays a cue and words the banners for exchange, justice, guardian, group and issuance
 * events, while the intake's signals lead to coroutines that notify the system first and ask for
 * the banner afterwards. An issuance banner carries the epoch IDs that claim() takes, and
 * claimFinished reports the outcome. The coroutines hold a lifeline token and check it after their
 * wait, before using the dispatcher again.
 */
#include "shell/inbound_dispatcher.h"

#include <QPointer>

#include <cmath>

#include "messaging/palm_name_engine.h"
#include "platform/diag.h"
#include "relay/relay_connector.h"
#include "requests/wallet_requests.h"
#include "shell/main_shell_logic.h"
#include "ui_kit/format.h"
#include "voice/mox_notification_service.h"

namespace mox::screens {
namespace {

using json::Json;
using Kind = BannerRequest::Kind;
using Tone = BannerRequest::Tone;

// Transfers from this sender ID are titled "MOX Shield" instead of with a name drawn from the ID.
const QString kShield = QStringLiteral("MOX-SHIELD");

// A missing or null field reads as empty text, for which callers use a default or skip the notice.
// A value of another kind throws, and onNotice catches it.
QString textOf(const Json& notice, const char* key) {
  const Json* value = json::find(notice, key);
  if (!value || value->is_null()) return {};
  if (!value->is_string()) throw std::invalid_argument(std::string(key) + " is not text");
  return QString::fromStdString(value->get<std::string>());
}

// A number field that may arrive as an integer or a floating value; absent reads as 0.
double numberOf(const Json& notice, const char* key) {
  const Json* value = json::find(notice, key);
  if (!value || value->is_null()) return 0;
  if (!value->is_number()) throw std::invalid_argument(std::string(key) + " is not a number");
  return value->get<double>();
}

// Converts at 1,000,000 seeds to the coin, so 2.5 coins become 2,500,000 seeds. Rounding instead
// of truncating keeps a product that lands just below a whole number from losing a seed.
qint64 seedsFromCoins(double coins) {
  return static_cast<qint64>(std::llround(coins * 1'000'000.0));
}

// No value means the notice makes no sound, as with ISSUANCE_AVAILABLE or an unknown type. New
// posts and replies in an enclave share one cue.
std::optional<sdk::MoxVoice> cueFor(const std::string& type) {
  if (type == "MOX_TRANSFER_RECEIVED") return sdk::MoxVoice::transferReceived;
  if (type == "MESSAGE_INCOMING") return sdk::MoxVoice::message;
  if (type == "GROUP_MESSAGE_INCOMING") return sdk::MoxVoice::groupMessage;
  if (type == "ENCLAVE_NEW_POST" || type == "ENCLAVE_NEW_REPLY") return sdk::MoxVoice::enclave;
  if (type == "EXCHANGE_ORDER_FILLED_NOTIFY") return sdk::MoxVoice::exchangeFilled;
  return std::nullopt;
}

BannerRequest notice(QString title, QString text, QString icon, Tone tone) {
  BannerRequest b;
  b.kind = Kind::notice;
  b.title = std::move(title);
  b.text = std::move(text);
  b.icon = std::move(icon);
  b.tone = tone;
  return b;
}

}  // namespace

// The dispatcher skips playCue, notifyTransfer or notifyMessage when it is empty, so leaving one
// out mutes that output without stopping the banners.
DispatchServices DispatchServices::real() {
  DispatchServices s;
  s.playCue = [](sdk::MoxVoice cue) { sdk::MoxVoiceService::play(cue); };
  s.notifyTransfer = [](qint64 seeds, QString sender, QString hash) {
    return sdk::MoxNotificationService::showTransferReceived(seeds, std::move(sender),
                                                             std::move(hash));
  };
  s.notifyMessage = [](QString sender, QString body) {
    return sdk::MoxNotificationService::showMessageReceived(std::move(sender), std::move(body));
  };
  s.claimIssuance = [](QStringList epochs) {
    return sdk::WalletRequests::claimIssuance(std::move(epochs));
  };
  return s;
}

// The shell is also the QObject parent and deletes the dispatcher with itself, which is why _shell
// can be a plain pointer.
InboundDispatcher::InboundDispatcher(MainShellLogic* shell, DispatchServices services)
    : QObject(shell), _shell(shell), _services(std::move(services)) {}

void InboundDispatcher::wire() {
  // Old connections go first: without this, a second call would have each notice handled twice,
  // with two cues and two banners.
  for (const auto& connection : _connections) disconnect(connection);
  _connections.clear();
  _connections.push_back(connect(&sdk::RelayConnector::streams(),
                                 &sdk::RelayStreams::incomingMessages, this,
                                 &InboundDispatcher::onNotice));
  auto& intake = sdk::InboundIntake::events();
  // The signal passes a reference, but the coroutine takes its argument by value, so the copy in
  // its frame outlasts the signal's return.
  _connections.push_back(connect(&intake, &sdk::IntakeEvents::transferRecorded, this,
                                 [this](const sdk::ReceivedTransfer& t) { onTransferRecorded(t); }));
  _connections.push_back(connect(&intake, &sdk::IntakeEvents::messageFiled, this,
                                 [this](const sdk::FiledMessage& m) { onMessageFiled(m); }));
}

void InboundDispatcher::_announce(BannerRequest request) {
  Q_EMIT banner(request);
}

void InboundDispatcher::onNotice(const Json& frame) {
  const std::string type = json::getString(frame, "type");
  // The cue depends on the type alone and plays before the fields below are read, so a notice
  // skipped for a bad field has already sounded.
  if (auto cue = cueFor(type); cue && _services.playCue) _services.playCue(*cue);
  // A field of the wrong kind ends this notice only.
  try {
    if (type == "EXCHANGE_ESCROW_LOCKED") {
      // mox_amount counts coins and needs converting, unlike claim_amount and amount_seeds further
      // down, which are taken as seeds and only rounded.
      const qint64 seeds = seedsFromCoins(numberOf(frame, "mox_amount"));
      if (seeds > 0) {
        _announce(notice(QStringLiteral("MOX Shield"),
                         QStringLiteral("–") + coinText(seeds) + QStringLiteral(" locked"),
                         QStringLiteral("shield"), Tone::neutral));
      }
      // Outside the amount check, so a lock that arrives without an amount shows no banner but
      // still refreshes the balance.
      _shell->refreshBalance();
    } else if (type == "EXCHANGE_ORDER_FILLED_NOTIFY") {
      const qint64 seeds = seedsFromCoins(numberOf(frame, "mox_amount"));
      QString what = textOf(frame, "asking_description");
      if (what.isEmpty()) what = QStringLiteral("your order");
      _announce(notice(QStringLiteral("MOX Shield"),
                       coinText(seeds) + QStringLiteral(" ready — deliver: ") + what,
                       QStringLiteral("local_shipping"), Tone::positive));
    } else if (type == "JUSTICE_JUROR_INVITE") {
      const QString caseId = textOf(frame, "case_id");
      if (caseId.isEmpty()) return;
      const auto claim = static_cast<qint64>(std::llround(numberOf(frame, "claim_amount")));
      _announce(notice(QStringLiteral("Justice Council"),
                       QStringLiteral("Jury duty — ") + jurorClaim(claim) +
                           QStringLiteral(" case awaits"),
                       QStringLiteral("gavel"), Tone::duty));
    } else if (type == "GUARDIAN_INVITE") {
      const QString citizen = textOf(frame, "citizen_id");
      if (citizen.isEmpty()) return;
      _announce(notice(QStringLiteral("Guardian Request"),
                       shortNoticeId(citizen) + QStringLiteral(" nominated you as guardian"),
                       QStringLiteral("shield"), Tone::duty));
    } else if (type == "GUARDIAN_APPROVAL_REQUEST") {
      const QString citizen = textOf(frame, "citizen_id");
      if (citizen.isEmpty()) return;
      BannerRequest request =
          notice(QStringLiteral("Guardian Recovery"),
                 shortNoticeId(citizen) + QStringLiteral(" needs your approval to recover account"),
                 QStringLiteral("lock_open"), Tone::duty);
      request.approvalFor = citizen;
      _announce(request);
    } else if (type == "GUARDIAN_RECOVERY_COMPLETE") {
      _announce(notice(QStringLiteral("Recovery Approved"),
                       QStringLiteral("Your account has been restored on this device"),
                       QStringLiteral("check_circle"), Tone::positive));
    } else if (type == "GROUP_INVITE") {
      QString group = textOf(frame, "group_name");
      if (group.isEmpty()) group = QStringLiteral("a group");
      _announce(notice(QStringLiteral("Group Invite"),
                       shortNoticeId(textOf(frame, "invited_by")) +
                           QStringLiteral(" added you to ") + group,
                       QStringLiteral("group"), Tone::positive));
    } else if (type == "ISSUANCE_AVAILABLE") {
      const auto seeds = static_cast<qint64>(std::llround(numberOf(frame, "amount_seeds")));
      QStringList epochs;
      // IDs that are not strings are dropped without failing the notice. If none remain, or the
      // amount is not positive, there is no banner, since a tap on it would have nothing to claim.
      if (const Json* list = json::find(frame, "epoch_ids"); list && list->is_array()) {
        for (const auto& id : *list) {
          if (id.is_string()) epochs << QString::fromStdString(id.get<std::string>());
        }
      }
      if (seeds <= 0 || epochs.isEmpty()) return;
      BannerRequest b;
      b.kind = Kind::issuance;
      b.text = issuanceAmount(seeds);
      b.icon = QStringLiteral("account_balance");
      b.epochIds = epochs;
      _announce(b);
    }
    // Transfers and direct messages are announced once the intake has filed them; calls and
    // everything else pass without a banner.
  } catch (const std::exception& e) {
    platform::diagLine(QStringLiteral("[SHELL] notice ") + QString::fromStdString(type) +
                       QStringLiteral(" skipped: ") + QString::fromUtf8(e.what()));
  }
}

QCoro::Task<void> InboundDispatcher::onTransferRecorded(sdk::ReceivedTransfer t) {
  const auto alive = _lifeline.token();
  _shell->refreshBalance();
  // Copied into the coroutine's frame, so the callable stays alive during the wait even if the
  // dispatcher and its _services are destroyed.
  auto notify = _services.notifyTransfer;
  if (notify) co_await notify(t.amountSeeds, t.senderId, t.txHash);
  if (!alive) co_return;
  const QString amount = QStringLiteral("+") + coinText(t.amountSeeds);
  if (t.senderId == kShield) {
    // A refund comes from the same sender as other shield transfers and is told apart by its
    // source alone; it adds "(escrow refunded)" after the amount.
    const bool refund = t.source == QLatin1String("exchange_refund");
    _announce(notice(QStringLiteral("MOX Shield"),
                     refund ? amount + QStringLiteral(" (escrow refunded)") : amount,
                     QStringLiteral("shield"), Tone::positive));
    co_return;
  }
  _announce(notice(displayName(t.senderId), amount, QString(), Tone::positive));
}

QCoro::Task<void> InboundDispatcher::onMessageFiled(sdk::FiledMessage m) {
  const auto alive = _lifeline.token();
  _shell->countUnread();
  QString body;
  // The encrypted flag is tested first, so such a message is never quoted even if it carries text.
  // Anything that is not plain text shows its type in brackets: contentType "image" gives
  // "[image]", and a text message without text gives "[text]".
  if (m.encrypted) {
    body = QStringLiteral("🔒 Encrypted message");
  } else if (m.contentType == QLatin1String("text") && !m.text.isEmpty()) {
    body = m.text;
  } else {
    body = QStringLiteral("[") + m.contentType + QStringLiteral("]");
  }
  auto notify = _services.notifyMessage;
  if (notify) co_await notify(m.senderId, body);
  if (!alive) co_return;
  BannerRequest b;
  b.kind = Kind::message;
  b.title = displayName(m.senderId);
  b.text = body;
  b.icon = QStringLiteral("chat_bubble");
  b.peerId = m.senderId;
  _announce(b);
}

QCoro::Task<void> InboundDispatcher::claim(QStringList epochIds) {
  const auto alive = _lifeline.token();
  auto claimIssuance = _services.claimIssuance;
  // Stays empty when the request throws, so an exception and a request that yields no reply end in
  // the same failure branch below.
  std::optional<Json> reply;
  try {
    reply = co_await claimIssuance(epochIds);
  } catch (const std::exception& e) {
    platform::diagLine(QStringLiteral("[SHELL] issuance claim failed: ") +
                       QString::fromUtf8(e.what()));
  }
  if (!alive) co_return;
  qint64 credited = 0;
  if (reply) {
    if (const Json* value = json::find(*reply, "credited_seeds"); value && value->is_number()) {
      // The conversion drops fractions: 0.9 becomes 0 and counts as nothing credited.
      credited = static_cast<qint64>(value->get<double>());
    }
  }
  // The credited amount decides the outcome, not the presence of an error. A reply with
  // credited_seeds 0 is reported as failed with its own "error" text, or with "Claim failed" when
  // that is empty.
  if (credited < 1) {
    QString error = reply ? QString::fromStdString(json::getString(*reply, "error")) : QString();
    if (error.isEmpty()) error = QStringLiteral("Claim failed");
    Q_EMIT claimFinished(false, error);
    co_return;
  }
  Q_EMIT claimFinished(true, issuanceAmount(credited) + QStringLiteral(" claimed from MOX Network"));
}

QString InboundDispatcher::coinText(qint64 seeds) {
  return ui::fmt::moxAmount(seeds);
}

QString InboundDispatcher::truncateId(const QString& id) {
  return ui::fmt::idHub(id);
}

QString InboundDispatcher::shortNoticeId(const QString& id) {
  return ui::fmt::shortenMiddle(id, 18, 10, 4);
}

QString InboundDispatcher::displayName(const QString& id) {
  const QString name = sdk::PalmNameEngine::fallbackName(id);
  // An empty name and the ID handed back unchanged both count as having no palm name, and the
  // shortened ID is shown instead.
  return name.isEmpty() || name == id ? truncateId(id) : name;
}

QString InboundDispatcher::jurorClaim(qint64 seeds) {
  // The bound is inclusive: exactly one coin reads "1.00 MOX", while one seed less is given in
  // seeds.
  if (seeds >= ui::fmt::kSeedsPerCoin) {
    return QString::number(ui::fmt::coinsFromSeeds(seeds), 'f', 2) + QStringLiteral(" MOX");
  }
  return QString::number(seeds) + QStringLiteral(" seeds");
}

QString InboundDispatcher::issuanceAmount(qint64 seeds) {
  // The remainder test keeps decimals off whole coins: three times kSeedsPerCoin gives "3 MOX",
  // two and a half times gives "2.50 MOX".
  if (seeds % ui::fmt::kSeedsPerCoin == 0) {
    return QString::number(seeds / ui::fmt::kSeedsPerCoin) + QStringLiteral(" MOX");
  }
  return QString::number(ui::fmt::coinsFromSeeds(seeds), 'f', 2) + QStringLiteral(" MOX");
}

}  // namespace mox::screens
