/*
 * Plays one local sound file at a time through Qt Multimedia and quietly does nothing without an
 * audio device or the file.
 */
#include "voice/audio_output.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QFileInfo>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QUrl>

namespace mox::sdk {
namespace {

class SystemAudioOutput final : public AudioOutput {
 public:
  bool canPlay() const override { return !QMediaDevices::audioOutputs().isEmpty(); }

  void stop() override {
    if (_player) _player->stop();
  }

  void play(const QString& path) override {
    // This check comes before the stop, so a missing file leaves the sound now playing
    // undisturbed.
    if (!canPlay() || !QFileInfo::exists(path)) return;
    if (!_player) {
      _player = std::make_unique<QMediaPlayer>();
      _output = std::make_unique<QAudioOutput>();
      _player->setAudioOutput(_output.get());
    }
    _player->stop();
    _player->setSource(QUrl::fromLocalFile(path));
    _player->play();
  }

 private:
  // Members are destroyed in reverse order: the player goes first, while the output it points to
  // still exists.
  std::unique_ptr<QAudioOutput> _output;
  std::unique_ptr<QMediaPlayer> _player;
};

}  // namespace

std::unique_ptr<AudioOutput> makeSystemAudioOutput() {
  return std::make_unique<SystemAudioOutput>();
}

}  // namespace mox::sdk
