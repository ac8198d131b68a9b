#pragma once
// Playback of the files of a conversation: voice notes and audio in their bubbles, videos on
// their own page. The widgets talk to these interfaces; the real ones sit on Qt Multimedia and
// tests hand in scripted ones. Without a sound device nothing is started (the media backend
// misbehaves when asked to play into nothing): the player says so instead.

#include <QObject>
#include <QString>

#include <memory>

class QWidget;

namespace mox::screens {

class AudioPlayback : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // Plays the file at `path`; after a pause, play is asked again with the same file.
  virtual void play(const QString& path) = 0;
  virtual void pause() = 0;
  virtual void seek(qint64 positionMs) = 0;

 Q_SIGNALS:
  void playingChanged(bool playing);
  void durationChanged(qint64 ms);
  void positionChanged(qint64 ms);
  void completed();
  // Playback cannot happen (no sound device, an unreadable file): a short reason.
  void failed(const QString& reason);
};

class VideoPlayback : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // Where the picture is drawn; owned by the caller's layout once placed.
  virtual QWidget* surface() = 0;
  // Opens the file; `ready` or `failed` follows.
  virtual void open(const QString& path) = 0;
  virtual void play() = 0;
  virtual void pause() = 0;
  virtual bool playing() const = 0;

 Q_SIGNALS:
  void ready();
  void failed();
  void playingChanged(bool playing);
};

std::unique_ptr<AudioPlayback> makeAudioPlayback();
std::unique_ptr<VideoPlayback> makeVideoPlayback();

}  // namespace mox::screens
