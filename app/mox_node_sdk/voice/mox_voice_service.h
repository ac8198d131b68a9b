#pragma once
// Short spoken cues when something arrives (a message, a transfer, a payment request). Off until
// the citizen turns them on; the choice is kept in the settings. One player for the process:
// a new cue cuts off the one before. Process-wide state, static members only.

#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

namespace mox::sdk {

class AudioOutput;

enum class MoxVoice {
  message,
  exchangeOrder,
  exchangeFilled,
  transferReceived,
  paymentRequest,
  operatorPayout,
  governanceVote,
  groupMessage,
  enclave,
  contactOnline,
  nodeServing,
};

class MoxVoiceService {
 public:
  static inline const QString kEnabledPreference = QStringLiteral("voice_notifications_enabled");

  MoxVoiceService() = delete;

  // Reads the stored choice; an unreadable settings store leaves cues off.
  static QCoro::Task<void> init();
  // Switches cues on or off at once, stores the choice (a failure to store is ignored) and,
  // when switched on, plays the message cue as a sample.
  static QCoro::Task<void> setEnabled(bool on);
  // Speaks `cue` while cues are on; nothing otherwise. Failures are ignored.
  static QCoro::Task<void> play(MoxVoice cue);
  static bool enabled();

  // The clip's file name without extension ("msg_inbox"), and its full path beside the app.
  static QString fileOf(MoxVoice cue);
  static QString assetPath(MoxVoice cue);
  // "MoxVoice.transferReceived".
  static QString toString(MoxVoice cue);

  static void setOutputForTests(std::unique_ptr<AudioOutput> output);
  static void resetForTests();
};

}  // namespace mox::sdk
