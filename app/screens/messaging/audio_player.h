#pragma once
// The inline player of a voice or audio message, and the panel that stands in for the compose
// bar in recording mode. This edition records no voice: the panel says so and offers to close.

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "messaging/media_playback.h"

class QLabel;
class QPushButton;
class QSlider;

namespace mox::screens {

class AudioPlayerWidget : public QWidget {
  Q_OBJECT
 public:
  // `audioPath`: the local file, when one exists; looked for once, here.
  AudioPlayerWidget(std::optional<QString> audioPath, bool isOwn,
                    std::unique_ptr<AudioPlayback> player = makeAudioPlayback(),
                    QWidget* parent = nullptr);

  bool fileExists() const { return _fileExists; }
  bool playing() const { return _playing; }
  qint64 position() const { return _position; }
  qint64 duration() const { return _duration; }
  QString timeText() const;
  QSlider* slider() const { return _slider; }

 private:
  // "m:ss": whole minutes unpadded, seconds as two digits.
  static QString _fmt(qint64 ms);
  // Pauses while playing, else plays the file.
  void _togglePlay();
  void _refresh();

  std::optional<QString> _audioPath;
  std::unique_ptr<AudioPlayback> _player;
  bool _playing = false;
  bool _fileExists = false;
  qint64 _position = 0;
  qint64 _duration = 0;
  QPushButton* _button = nullptr;
  QSlider* _slider = nullptr;
  QLabel* _time = nullptr;
};

class VoiceRecorderWidget : public QWidget {
  Q_OBJECT
 public:
  // `onSend` takes a finished recording (its file) and its length in bytes; never called on
  // this edition, which cannot record.
  using OnSend = std::function<void(const QString& file, qint64 size)>;
  VoiceRecorderWidget(OnSend onSend, std::function<void()> onCancel, QWidget* parent = nullptr);

  bool unsupported() const { return _unsupported; }

 private:
  void _initRecorder();

  OnSend _onSend;
  std::function<void()> _onCancel;
  bool _unsupported = false;
};

}  // namespace mox::screens
