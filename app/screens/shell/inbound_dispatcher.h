#pragma once
// What the shell makes of the notices the node pushes while it lives: a voice cue for each, and
// for those the citizen should see, a banner (and for a received transfer or a direct message a
// system notification). Filing what arrived is the intake's work (InboundIntake): the dispatcher
// announces a transfer or a message once the intake has recorded it, so a repeated transfer is
// never announced twice.
//
// The dispatcher decides and words; the shell draws the banners it asks for.

#include <QColor>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "intake/inbound_intake.h"
#include "platform/lifeline.h"
#include "voice/mox_voice_service.h"

namespace mox::screens {

class MainShellLogic;

struct BannerRequest {
  enum class Kind { message, issuance, notice };
  // How a notice banner is tinted: good news, something held or waiting, a duty.
  enum class Tone { positive, neutral, duty };
  Kind kind = Kind::notice;
  // message: the sender's name; notice: who or what it is from ("From " + title).
  QString title;
  // message: the body; notice: the first line; issuance: the amount ("3 MOX").
  QString text;
  QString icon;
  Tone tone = Tone::positive;
  QStringList epochIds;
  // message: the sender's ID, whose conversation a tap opens.
  QString peerId;
  // notice: the citizen whose recovery waits for this guardian's approval, which a tap opens.
  QString approvalFor;
};

struct DispatchServices {
  std::function<void(sdk::MoxVoice)> playCue;
  std::function<QCoro::Task<void>(qint64 seeds, QString senderId, QString txHash)>
      notifyTransfer;
  std::function<QCoro::Task<void>(QString senderId, QString body)> notifyMessage;
  std::function<QCoro::Task<std::optional<json::Json>>(QStringList epochIds)> claimIssuance;

  static DispatchServices real();
};

class InboundDispatcher : public QObject {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds kMessageBannerTime{4'000};
  static constexpr std::chrono::milliseconds kIssuanceBannerTime{10'000};
  static constexpr std::chrono::milliseconds kNoticeBannerTime{5'000};
  static constexpr std::chrono::milliseconds kClaimNoticeTime{3'000};

  explicit InboundDispatcher(MainShellLogic* shell, DispatchServices services = DispatchServices::real());

  // Listens to the notices and the intake (again from scratch when called again).
  void wire();

  void onNotice(const json::Json& notice);
  QCoro::Task<void> onTransferRecorded(sdk::ReceivedTransfer transfer);
  QCoro::Task<void> onMessageFiled(sdk::FiledMessage message);
  // The issuance banner's tap: claims the epochs and reports the outcome.
  QCoro::Task<void> claim(QStringList epochIds);

  // ---- texts
  // 2 decimals from 1 coin up, else 6, and " MOX".
  static QString coinText(qint64 seeds);
  // Over 18 characters: the first 12, "…" and the last 6.
  static QString truncateId(const QString& id);
  // Over 18 characters: the first 10, "…" and the last 4.
  static QString shortNoticeId(const QString& id);
  // The citizen's palm name, else the shortened ID.
  static QString displayName(const QString& id);
  // A jury case's claim: "2.50 MOX" from 1 coin up, else "750 seeds".
  static QString jurorClaim(qint64 seeds);
  // An issuance amount: a whole number of coins without decimals, else 2; and " MOX".
  static QString issuanceAmount(qint64 seeds);

 Q_SIGNALS:
  void banner(const mox::screens::BannerRequest& request);
  // The claim's outcome, for a short message at the bottom of the window.
  void claimFinished(bool credited, const QString& text);

 private:
  void _announce(BannerRequest request);

  MainShellLogic* _shell;
  DispatchServices _services;
  std::vector<QMetaObject::Connection> _connections;
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens

Q_DECLARE_METATYPE(mox::screens::BannerRequest)
