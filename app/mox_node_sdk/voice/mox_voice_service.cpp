/*
 * Plays a short clip for an event when the stored preference allows it. init() loads the
 * preference into the owned state and setEnabled() changes both; play() reads only the state, so
 * cues stay silent until one of the two has switched them on. The enum value picks a row in a
 * fixed table, which gives the clip's file name and path.
 */
#include "voice/mox_voice_service.h"

#include <QCoreApplication>
#include <QFileInfo>

#include "platform/diag.h"
#include "platform/owned_state_impl.h"
#include "platform/preferences.h"
#include "voice/audio_output.h"

namespace mox::sdk::voice_service_detail {
struct State {
  bool enabled = false;
  std::unique_ptr<AudioOutput> output;  // made on the first cue
};
}  // namespace mox::sdk::voice_service_detail

template class mox::platform::Owned<mox::sdk::voice_service_detail::State>;

namespace mox::sdk {
namespace {

using platform::Preferences;

// Holds the enumerator's name for toString() and the clip's base name for fileOf().
struct Cue {
  const char* name;
  const char* file;
};

// In the enumeration's order.
constexpr Cue kCues[] = {
    {"message", "msg_inbox"},
    {"exchangeOrder", "exchange_order"},
    {"exchangeFilled", "exchange_filled"},
    {"transferReceived", "transfer_received"},
    {"paymentRequest", "payment_request"},
    {"operatorPayout", "operator_payout"},
    {"governanceVote", "governance_vote"},
    {"groupMessage", "group_message"},
    {"enclave", "enclave"},
    {"contactOnline", "contact_online"},
    {"nodeServing", "node_serving"},
};

const Cue& cueOf(MoxVoice cue) {
  // The value is used directly as an index, so a new enumerator needs its row at the same
  // position: transferReceived is 3 and finds "transfer_received".
  return kCues[static_cast<int>(cue)];
}

voice_service_detail::State& state() {
  return MoxVoiceService::Instance::current();
}

AudioOutput& output() {
  auto& player = state().output;
  // Created on demand, so no output object exists while cues are off; one set by useOutput() is
  // kept.
  if (!player) player = makeSystemAudioOutput();
  return *player;
}

// The settings file exists but cannot be read: treat the stored choice as unknown.
bool settingsUnreadable() {
  const QFileInfo file(Preferences::filePath());
  // A file that does not exist yet is not an error; init() then falls back to the default, off.
  return file.exists() && !file.isReadable();
}

}  // namespace

QCoro::Task<void> MoxVoiceService::init() {
  if (settingsUnreadable()) {
    platform::diag(QStringLiteral("VOICE"), QStringLiteral("settings unreadable; cues stay off"));
    co_return;
  }
  state().enabled = Preferences::getBool(kEnabledPreference, false);
  co_return;
}

QCoro::Task<void> MoxVoiceService::setEnabled(bool on) {
  // Set before the sample is played, because play() returns at once while the flag is false.
  state().enabled = on;
  Preferences::setBool(kEnabledPreference, on);
  if (on) co_await play(MoxVoice::message);
}

QCoro::Task<void> MoxVoiceService::play(MoxVoice cue) {
  if (!state().enabled) co_return;
  AudioOutput& out = output();
  // No device: start nothing, not even a stop, so the media backend is never touched.
  if (!out.canPlay()) co_return;
  out.stop();
  out.play(assetPath(cue));
  co_return;
}

bool MoxVoiceService::enabled() {
  return state().enabled;
}

QString MoxVoiceService::fileOf(MoxVoice cue) {
  return QString::fromUtf8(cueOf(cue).file);
}

QString MoxVoiceService::assetPath(MoxVoice cue) {
  return QCoreApplication::applicationDirPath() + QStringLiteral("/assets/voice/") + fileOf(cue) +
         QStringLiteral(".mp3");
}

QString MoxVoiceService::toString(MoxVoice cue) {
  return QStringLiteral("MoxVoice.") + QString::fromUtf8(cueOf(cue).name);
}

void MoxVoiceService::useOutput(std::unique_ptr<AudioOutput> output) {
  // The previous output is destroyed here; after a nullptr the next cue creates the system output
  // again.
  state().output = std::move(output);
}

}  // namespace mox::sdk
