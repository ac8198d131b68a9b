// Voice cues through a scripted audio output: off until switched on, a sample when switched on,
// one cue at a time, and nothing at all on a machine without an audio device.

#include <QFileInfo>

#include <gtest/gtest.h>

#include "platform/preferences.h"
#include "support/qt_coro_test.h"
#include "voice/audio_output.h"
#include "voice/mox_voice_service.h"

namespace mox::sdk {
namespace {

using mox::testing::runTask;
using platform::Preferences;

// Stands in for the sound device and writes down each call in order, so a test can compare the
// whole sequence as one text. play() logs just the file name, which keeps the expectations
// independent of the folder the assets sit in.
struct FakeOutput : AudioOutput {
  bool canPlay() const override { return device; }
  void stop() override { calls->push_back("stop"); }
  void play(const QString& path) override {
    calls->push_back("play " + QFileInfo(path).fileName());
  }
  bool device = true;
  // Shared rather than owned outright, so the fixture holds the same log after the output itself
  // has moved into the service.
  std::shared_ptr<QStringList> calls = std::make_shared<QStringList>();
};

class VoiceTest : public mox::testing::AppDataFixture {
 protected:
  void SetUp() override {
    AppDataFixture::SetUp();
    auto output = std::make_unique<FakeOutput>();
    // Both handles are taken before the move, which leaves the local output empty. From then on
    // the service owns the object, and the raw pointer is good only while the service keeps it.
    fake = output.get();
    calls = output->calls;
    MoxVoiceService::useOutput(std::move(output));
  }
  FakeOutput* fake = nullptr;
  std::shared_ptr<QStringList> calls;
};

TEST_F(VoiceTest, SilentUntilSwitchedOnThenOneCueAtATime) {
  runTask(MoxVoiceService::init());
  EXPECT_FALSE(MoxVoiceService::enabled());
  runTask(MoxVoiceService::play(MoxVoice::transferReceived));
  EXPECT_TRUE(calls->isEmpty());

  runTask(MoxVoiceService::setEnabled(true));
  EXPECT_TRUE(Preferences::getBool("voice_notifications_enabled"));
  // No cue was asked for here: switching on plays the message sample by itself.
  EXPECT_EQ(calls->join(", "), "stop, play msg_inbox.mp3");

  calls->clear();
  runTask(MoxVoiceService::play(MoxVoice::transferReceived));
  runTask(MoxVoiceService::play(MoxVoice::groupMessage));
  // Each cue stops the one before it.
  EXPECT_EQ(calls->join(", "), "stop, play transfer_received.mp3, stop, play group_message.mp3");

  calls->clear();
  runTask(MoxVoiceService::setEnabled(false));
  runTask(MoxVoiceService::play(MoxVoice::message));
  EXPECT_TRUE(calls->isEmpty());
  // The fallback is true, so reading false proves that the choice was stored and not merely
  // absent.
  EXPECT_FALSE(Preferences::getBool("voice_notifications_enabled", true));
}

TEST_F(VoiceTest, TheStoredChoiceHoldsAtStartAndNoDeviceMeansNoPlayer) {
  // Stored before init(), so the switch has to come from the preference and not from setEnabled().
  Preferences::setBool("voice_notifications_enabled", true);
  runTask(MoxVoiceService::init());
  EXPECT_TRUE(MoxVoiceService::enabled());
  // Flipped after init(), so the service has to ask for the device when a cue is due, not just
  // once at start.
  fake->device = false;
  runTask(MoxVoiceService::play(MoxVoice::message));
  EXPECT_TRUE(calls->isEmpty()) << "the player is not even stopped without a device";
}

TEST_F(VoiceTest, CueTable) {
  const std::pair<MoxVoice, const char*> rows[] = {
      {MoxVoice::message, "msg_inbox"},
      {MoxVoice::exchangeOrder, "exchange_order"},
      {MoxVoice::exchangeFilled, "exchange_filled"},
      {MoxVoice::transferReceived, "transfer_received"},
      {MoxVoice::paymentRequest, "payment_request"},
      {MoxVoice::operatorPayout, "operator_payout"},
      {MoxVoice::governanceVote, "governance_vote"},
      {MoxVoice::groupMessage, "group_message"},
      {MoxVoice::enclave, "enclave"},
      {MoxVoice::contactOnline, "contact_online"},
      {MoxVoice::nodeServing, "node_serving"},
  };
  // Each row is checked twice: the bare name, and the path with its folder and .mp3 ending.
  for (const auto& [cue, file] : rows) {
    EXPECT_EQ(MoxVoiceService::fileOf(cue), file);
    EXPECT_TRUE(
        MoxVoiceService::assetPath(cue).endsWith(QStringLiteral("/assets/voice/") + file + ".mp3"));
  }
  EXPECT_EQ(MoxVoiceService::toString(MoxVoice::transferReceived), "MoxVoice.transferReceived");
}

}  // namespace
}  // namespace mox::sdk
