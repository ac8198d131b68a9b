/*
 * Shows a voice message with play, seek and time, and a notice in place of a recorder. The button
 * and the slider only send commands to the AudioPlayback; its signals come back to set the playing
 * flag, duration and position, and each then calls _refresh to redraw the controls. A message
 * without an audio file gets a short notice and none of this wiring.
 */
#include "messaging/audio_player.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using namespace mox::ui;

namespace {
const QColor kOwnTint{0x1E, 0x4E, 0x8C};
const QColor kPeerTint{0x12, 0x2C, 0x52};
}  // namespace

// Takes over the player. The path is optional, and without one the widget shows the unavailable
// notice.
AudioPlayerWidget::AudioPlayerWidget(std::optional<QString> audioPath, bool isOwn,
                                     std::unique_ptr<AudioPlayback> player, QWidget* parent)
    : QWidget(parent), _audioPath(std::move(audioPath)), _player(std::move(player)) {
  setObjectName(QStringLiteral("audioPlayer"));
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral("#audioPlayer { background: %1; border-radius: %2px; }")
                    .arg(Theme::css(isOwn ? kOwnTint : kPeerTint))
                    .arg(radius::control));
  // Looked up once, here: a file that arrives later does not turn the notice into a player. A
  // folder at that path counts as missing.
  if (_audioPath) _fileExists = QFileInfo(*_audioPath).isFile();
  setMinimumWidth(200);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(space::xs, space::xs, space::sm, space::xs);
  row->setSpacing(space::xs);
  if (!_fileExists) {
    row->addWidget(Theme::iconLabel(QStringLiteral("mic_off"), 22, colors::textFaint, this));
    auto* text = new QLabel(QStringLiteral("Audio unavailable"), this);
    text->setObjectName(QStringLiteral("audioUnavailable"));
    Theme::setRole(text, TextRole::secondary);
    row->addWidget(text, 1);
    // Leaves before any control is built or any player signal is connected, which is why _refresh
    // and timeText test their pointers first.
    return;
  }
  _button = iconButton(this, QStringLiteral("play_arrow"), QStringLiteral("audioPlay"),
                       QStringLiteral("Play"), 28);
  connect(_button, &QPushButton::clicked, this, [this] { _togglePlay(); });
  row->addWidget(_button);
  auto* column = new QVBoxLayout;
  column->setSpacing(0);
  _slider = new QSlider(Qt::Horizontal, this);
  _slider->setObjectName(QStringLiteral("audioSlider"));
  // The slider's range is in milliseconds, so its value goes to seek unchanged.
  connect(_slider, &QSlider::sliderMoved, this, [this](int value) {
    if (_player) _player->seek(value);
  });
  _time = new QLabel(this);
  _time->setObjectName(QStringLiteral("audioTime"));
  Theme::setRole(_time, TextRole::caption);
  column->addWidget(_slider);
  column->addWidget(_time);
  row->addLayout(column, 1);

  // The flag follows what the player reports, not the click, so the icon changes only once
  // playback has really started or stopped.
  connect(_player.get(), &AudioPlayback::playingChanged, this, [this](bool on) {
    _playing = on;
    _refresh();
  });
  connect(_player.get(), &AudioPlayback::durationChanged, this, [this](qint64 ms) {
    _duration = ms;
    _refresh();
  });
  connect(_player.get(), &AudioPlayback::positionChanged, this, [this](qint64 ms) {
    _position = ms;
    _refresh();
  });
  // Puts the slider and the time back to the start when the recording ends, while the known
  // duration stays.
  connect(_player.get(), &AudioPlayback::completed, this, [this] {
    _playing = false;
    _position = 0;
    _refresh();
  });
  // The reason must be written after _refresh, which would otherwise overwrite it with the times.
  // It stays until the next refresh.
  connect(_player.get(), &AudioPlayback::failed, this, [this](const QString& reason) {
    _playing = false;
    _refresh();
    _time->setText(reason);
  });
  _refresh();
}

// Cuts to whole seconds and pads them to two digits: 65000 ms gives 65 s, shown as 1:05. Negative
// input reads 0:00, and minutes run past 59, so an hour is 60:00.
QString AudioPlayerWidget::_fmt(qint64 ms) {
  const qint64 seconds = std::max<qint64>(ms, 0) / 1000;
  return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString AudioPlayerWidget::timeText() const {
  return _time ? _time->text() : QString();
}

// Sends the command and leaves _playing alone; playingChanged updates it.
void AudioPlayerWidget::_togglePlay() {
  if (!_fileExists || !_audioPath) return;
  if (_playing) {
    _player->pause();
  } else {
    _player->play(*_audioPath);
  }
}

void AudioPlayerWidget::_refresh() {
  if (!_button) return;
  _button->setIcon(Theme::icon(_playing ? QStringLiteral("pause") : QStringLiteral("play_arrow"),
                               28, colors::text));
  _button->setToolTip(_playing ? QStringLiteral("Pause") : QStringLiteral("Play"));
  // QSlider works in int, so a longer duration is capped at INT_MAX. While the duration is still 0
  // the top is 1, which keeps the range from being empty.
  const int top = _duration < 1 ? 1 : int(std::min<qint64>(_duration, INT_MAX));
  // While the handle is held down, setValue can itself emit sliderMoved. Without the blocker a
  // position report during a drag would come back as a seek.
  const QSignalBlocker quiet(_slider);
  // The range goes first because setValue clamps to the range in force: with an old top of 1, a
  // position of 5000 would end up at 1.
  _slider->setRange(0, top);
  _slider->setValue(int(std::clamp<qint64>(_position, 0, top)));
  _time->setText(_fmt(_position) + QStringLiteral(" / ") + _fmt(_duration));
}

// Only shows the notice and a Close button. Closing calls onCancel when one was given; the widget
// does not hide itself, so that is left to the callback.
VoiceRecorderWidget::VoiceRecorderWidget(OnSend onSend, std::function<void()> onCancel,
                                         QWidget* parent)
    : QWidget(parent), _onSend(std::move(onSend)), _onCancel(std::move(onCancel)) {
  setObjectName(QStringLiteral("voiceRecorder"));
  _initRecorder();
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(space::md, space::xs, space::xs, space::xs);
  row->setSpacing(space::sm);
  row->addWidget(Theme::iconLabel(QStringLiteral("mic_off"), 22, colors::textFaint, this));
  auto* text = new QLabel(QStringLiteral("Voice messages are available on mobile only"), this);
  text->setObjectName(QStringLiteral("voiceRecorderText"));
  text->setWordWrap(true);
  Theme::setRole(text, TextRole::secondary);
  row->addWidget(text, 1);
  auto* close = new QPushButton(QStringLiteral("Close"), this);
  close->setObjectName(QStringLiteral("voiceRecorderClose"));
  Theme::setRole(close, ButtonRole::text);
  connect(close, &QPushButton::clicked, this, [this] {
    if (_onCancel) _onCancel();
  });
  row->addWidget(close);
}

void VoiceRecorderWidget::_initRecorder() {
  // No microphone capture on the desktop.
  _unsupported = true;
}

}  // namespace mox::screens
