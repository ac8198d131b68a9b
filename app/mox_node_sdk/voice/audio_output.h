#pragma once
// One sound at a time through the system's audio output. Playing stops whatever was playing.
// Without an audio device nothing is started at all (the media backend misbehaves when asked to
// play into nothing), and every failure stays silent: sound is never essential here.

#include <QString>

#include <memory>

namespace mox::sdk {

class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  // True when the machine has somewhere to send sound.
  virtual bool canPlay() const = 0;
  virtual void stop() = 0;
  // Plays the file at `path` from its start.
  virtual void play(const QString& path) = 0;
};

// The real output: one media player, created on the first play.
std::unique_ptr<AudioOutput> makeSystemAudioOutput();

}  // namespace mox::sdk
