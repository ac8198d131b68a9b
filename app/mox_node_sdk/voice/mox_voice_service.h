#pragma once
// Short spoken cues when something arrives (a message, a transfer, a payment request). Off until
// the citizen turns them on; the choice is kept in the settings. One player for the app: a new
// cue cuts off the one before.

#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

#include "platform/owned_state.h"

namespace mox::sdk {
namespace voice_service_detail {
struct State;
}  // namespace voice_service_detail
}  // namespace mox::sdk

extern template class mox::platform::Owned<mox::sdk::voice_service_detail::State>;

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
  // The state behind these functions (the choice and the player); the start-up owns one.
  using Instance = platform::Owned<voice_service_detail::State>;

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

  // Plays through `output` instead of the system's, for the life of the services' state.
  static void useOutput(std::unique_ptr<AudioOutput> output);
};

}  // namespace mox::sdk
