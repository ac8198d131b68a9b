/*
 * Drives Qt Multimedia behind the two playback interfaces and turns the player's state changes
 * into their signals. The audio side builds its QMediaPlayer on the first play and keeps it for
 * later plays, pauses and seeks. The video side has its player from construction, and one flag
 * makes sure that a load is answered once, by ready or by failed. Both ask for a sound device
 * before they create an audio output.
 */
#include "messaging/media_playback.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QFileInfo>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QPointer>
#include <QUrl>
#include <QVideoWidget>

namespace mox::screens {
namespace {

bool hasSound() {
  return !QMediaDevices::audioOutputs().isEmpty();
}

class QtAudioPlayback final : public AudioPlayback {
 public:
  void play(const QString& path) override {
    // Asked on each play, so a device connected after a failure is found by the next attempt.
    if (!hasSound()) {
      Q_EMIT failed(QStringLiteral("No sound device"));
      return;
    }
    if (!_player) _create();
    // The same path leaves the source alone, so a play after a pause goes on from where the player
    // stands.
    if (_source != path) {
      _source = path;
      _player->setSource(QUrl::fromLocalFile(path));
    }
    _player->play();
  }
  void pause() override {
    if (_player) _player->pause();
  }
  void seek(qint64 positionMs) override {
    if (_player) _player->setPosition(positionMs);
    // Reported from the request itself, so listeners get the new position even while no player
    // exists.
    Q_EMIT positionChanged(positionMs);
  }

 private:
  // Made on the first play: a bubble that is never played costs no media pipeline.
  void _create() {
    _player = new QMediaPlayer(this);
    _output = new QAudioOutput(this);
    _player->setAudioOutput(_output);
    connect(_player, &QMediaPlayer::playbackStateChanged, this,
            [this](QMediaPlayer::PlaybackState s) {
              Q_EMIT playingChanged(s == QMediaPlayer::PlayingState);
            });
    connect(_player, &QMediaPlayer::durationChanged, this, &AudioPlayback::durationChanged);
    connect(_player, &QMediaPlayer::positionChanged, this, &AudioPlayback::positionChanged);
    connect(_player, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus s) {
      if (s == QMediaPlayer::EndOfMedia) Q_EMIT completed();
      if (s == QMediaPlayer::InvalidMedia) Q_EMIT failed(QStringLiteral("Cannot play this file"));
    });
  }

  QMediaPlayer* _player = nullptr;
  QAudioOutput* _output = nullptr;
  QString _source;
};

class QtVideoPlayback final : public VideoPlayback {
 public:
  QtVideoPlayback() {
    _player = new QMediaPlayer(this);
    connect(_player, &QMediaPlayer::playbackStateChanged, this,
            [this](QMediaPlayer::PlaybackState s) {
              Q_EMIT playingChanged(s == QMediaPlayer::PlayingState);
            });
    connect(_player, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus s) {
      // Loading can be reported more than once, and a bad file can bring both InvalidMedia and
      // errorOccurred; the first outcome sets the flag and the later ones are dropped.
      if (s == QMediaPlayer::LoadedMedia && !_announced) {
        _announced = true;
        Q_EMIT ready();
      }
      if (s == QMediaPlayer::InvalidMedia && !_announced) {
        _announced = true;
        Q_EMIT failed();
      }
    });
    connect(_player, &QMediaPlayer::errorOccurred, this, [this] {
      if (_announced) return;
      _announced = true;
      Q_EMIT failed();
    });
  }
  // Playback stops before its output goes. If a parent widget has already deleted the surface, the
  // QPointer is null and the delete does nothing; otherwise the surface is freed here.
  ~QtVideoPlayback() override {
    _player->stop();
    delete _surface;
  }
  QWidget* surface() override {
    if (!_surface) {
      _surface = new QVideoWidget;
      _player->setVideoOutput(_surface);
    }
    return _surface;
  }
  void open(const QString& path) override {
    if (!QFileInfo(path).isFile()) {
      // Said after the caller has connected, as a real load would be.
      QMetaObject::invokeMethod(this, [this] {
        if (_announced) return;
        _announced = true;
        Q_EMIT failed();
      }, Qt::QueuedConnection);
      return;
    }
    // Without a device the file is still opened, only with no audio output attached.
    if (hasSound() && !_output) {
      _output = new QAudioOutput(this);
      _player->setAudioOutput(_output);
    }
    _player->setSource(QUrl::fromLocalFile(path));
  }
  void play() override { _player->play(); }
  void pause() override { _player->pause(); }
  bool playing() const override {
    return _player->playbackState() == QMediaPlayer::PlayingState;
  }

 private:
  QMediaPlayer* _player = nullptr;
  QAudioOutput* _output = nullptr;
  QPointer<QVideoWidget> _surface;
  bool _announced = false;
};

}  // namespace

std::unique_ptr<AudioPlayback> makeAudioPlayback() {
  return std::make_unique<QtAudioPlayback>();
}

std::unique_ptr<VideoPlayback> makeVideoPlayback() {
  return std::make_unique<QtVideoPlayback>();
}

}  // namespace mox::screens
