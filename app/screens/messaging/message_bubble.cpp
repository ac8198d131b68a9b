/*
 * Builds one message as a tree of widgets in the constructor: a frame around the content for its
 * type, a line with the age and perhaps a tick, and a row of chips when there are reactions. User
 * actions leave as signals carrying the message id, a path or bytes; the message itself is not
 * changed here. Text is sized in two steps: _content measures it, and resizeEvent turns that
 * measure into a minimum width once the bubble knows its own width.
 */
#include "messaging/message_bubble.h"

#include <QContextMenuEvent>
#include <QMouseEvent>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include "messaging/audio_player.h"
#include "messaging/message_view.h"
#include "platform/image/picture_limit.h"
#include "ui_kit/banner.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using namespace mox::ui;
using sdk::LocalMessage;

namespace {

constexpr int kMaxBubbleWidth = 440;
// Kept free on the side opposite the bubble; resizeEvent takes the same amount off the room for
// text.
constexpr int kFarMargin = 56;
const QColor kOwnBubble{0x3A, 0x30, 0x0C};

// A square, rounded, cropped-to-fill thumbnail of `image`.
QPixmap thumbnail(const QImage& image, int side) {
  // Scaled until the shorter side fills the square, then centred so that the overhang is cut off
  // equally. An 800x400 picture at side 200 becomes 400x200 and is drawn from x = -100, which
  // shows its middle 200 pixels.
  const QImage scaled =
      image.scaled(side, side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
  QPixmap out(side, side);
  // A new pixmap has undefined contents, and the clip leaves the corners unpainted, so they must
  // be cleared first.
  out.fill(Qt::transparent);
  QPainter p(&out);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  clip.addRoundedRect(0, 0, side, side, radius::small, radius::small);
  p.setClipPath(clip);
  p.drawImage(QPoint((side - scaled.width()) / 2, (side - scaled.height()) / 2), scaled);
  return out;
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);  // text from the network is never markup
  return label;
}

}  // namespace

MediaTile::MediaTile(const QString& objectName, QSize size, QWidget* parent) : QFrame(parent) {
  setObjectName(objectName);
  setFixedSize(size);
  setCursor(Qt::PointingHandCursor);
  // The rule names the object, so the background and radius do not spread to the labels placed
  // inside the tile.
  setStyleSheet(QStringLiteral("#%1 { background: %2; border-radius: %3px; }")
                    .arg(objectName, Theme::css(colors::backdrop))
                    .arg(radius::small));
}

void MediaTile::mouseReleaseEvent(QMouseEvent* event) {
  // The release must fall inside the tile, so pressing and then sliding off cancels the click.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    Q_EMIT clicked();
  }
  // The base class ignores the event, which passes it on to the bubble, where the release stops
  // the long-press timer that the same press started.
  QFrame::mouseReleaseEvent(event);
}

MessageBubble::MessageBubble(const LocalMessage& message, const QString& ownId, qint64 nowMs,
                             QWidget* parent)
    : QWidget(parent), _messageId(message.id), _own(message.fromQuendalId == ownId) {
  setObjectName(QStringLiteral("bubble_") + message.id);
  // One press may fire once: mousePressEvent starts the timer, and a release or the context menu
  // stops it. Only a press held for the full 500 ms reaches the signal.
  _press.setSingleShot(true);
  _press.setInterval(kLongPress);
  connect(&_press, &QTimer::timeout, this, [this] { Q_EMIT pickReaction(_messageId); });

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(space::md, space::xxs, space::md, space::xxs);
  row->setSpacing(0);
  auto* column = new QVBoxLayout;
  column->setSpacing(space::xxs);
  const Qt::Alignment side = _own ? Qt::AlignRight : Qt::AlignLeft;

  auto* frame = new QFrame(this);
  frame->setObjectName(QStringLiteral("bubbleFrame"));
  frame->setMaximumWidth(kMaxBubbleWidth);
  frame->setStyleSheet(QStringLiteral("#bubbleFrame { background: %1; border-radius: %2px; %3 }")
                           .arg(Theme::css(_own ? kOwnBubble : colors::raised))
                           .arg(radius::control)
                           .arg(_own ? QStringLiteral("border: 1px solid rgba(245, 197, 24, 60);")
                                     : QString()));
  auto* inside = new QVBoxLayout(frame);
  const int pad = message.contentType == QLatin1String("text") ? space::sm : space::xxs;
  // The top margin is 2 pixels smaller than the others for text; the narrow pad of the other kinds
  // fails the condition and stays equal on all four sides.
  inside->setContentsMargins(pad, pad - (pad > space::xxs ? 2 : 0), pad, pad);
  inside->addWidget(_content(message));
  column->addWidget(frame, 0, side);

  auto* meta = new QHBoxLayout;
  meta->setSpacing(space::xxs);
  auto* age = plainLabel(chat::relativeTime(message.sentAt, nowMs), this);
  age->setObjectName(QStringLiteral("bubbleTime"));
  Theme::setRole(age, TextRole::caption);
  if (_own) meta->addStretch();
  meta->addWidget(age);
  if (_own) {
    // A status that statusTick does not know gives no value, and then no mark is drawn at all.
    if (const auto tick = chat::statusTick(message.status)) {
      auto* mark = Theme::iconLabel(tick->icon, 14, tick->color, this);
      mark->setObjectName(QStringLiteral("bubbleTick"));
      mark->setToolTip(message.status);
      meta->addWidget(mark);
    }
  } else {
    meta->addStretch();
  }
  column->addLayout(meta);
  if (!message.reactions.isEmpty()) column->addWidget(_reactionBar(message, ownId), 0, side);

  // The spacing and the stretch come before the column for an own message, which pushes it right,
  // and after it for the peer's, which keeps it left.
  if (_own) row->addSpacing(kFarMargin);
  if (_own) row->addStretch();
  row->addLayout(column);
  if (!_own) row->addStretch();
  if (!_own) row->addSpacing(kFarMargin);
  // A text's width follows the bubble's (resizeEvent): were the bubble held at least as wide as
  // the text it once had room for, a window made narrower could never shrink it again, and the
  // thread would run past the window's right edge.
  if (_text) setMinimumWidth(2 * space::md + kFarMargin + 2 * space::sm + 40);
}

// Chooses the widget by content type; a type that matches none of the branches is shown as text.
// Only that last branch sets _text, so a null _text tells the constructor and resizeEvent that
// there is no text width to manage.
QWidget* MessageBubble::_content(const LocalMessage& message) {
  const QString& type = message.contentType;
  if (type == QLatin1String("image")) return _picture(message);
  if (type == QLatin1String("voice") || type == QLatin1String("audio")) {
    // A path with no file behind it is handed over as no value, so the audio widget never gets a
    // path that was missing at this moment.
    return new AudioPlayerWidget(chat::existingFile(message.decryptedContent), _own,
                                 makeAudioPlayback(), this);
  }
  if (type == QLatin1String("video")) {
    auto* button = new MediaTile(QStringLiteral("bubbleVideo"), QSize(kThumbnail, 140), this);
    auto* layout = new QVBoxLayout(button);
    layout->addStretch();
    auto* icons = new QHBoxLayout;
    icons->addStretch();
    icons->addWidget(Theme::iconLabel(QStringLiteral("videocam"), 28, colors::textSecondary,
                                      button));
    icons->addWidget(Theme::iconLabel(QStringLiteral("play_circle"), 40, colors::text, button));
    icons->addStretch();
    layout->addLayout(icons);
    layout->addStretch();
    // Copied into the handler, because the message is only a reference and may be gone by the time
    // of the click. With no path the tile is still drawn, but a click emits nothing.
    const QString path = message.decryptedContent.value_or(QString());
    connect(button, &MediaTile::clicked, this, [this, path] {
      if (!path.isEmpty()) Q_EMIT openVideo(path);
    });
    return button;
  }
  if (type == QLatin1String("file")) {
    auto* box = new QWidget(this);
    box->setObjectName(QStringLiteral("bubbleFile"));
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(space::xs, space::xs, space::sm, space::xs);
    layout->setSpacing(space::xs);
    layout->addWidget(Theme::iconLabel(QStringLiteral("description"), 28, colors::gold, box));
    auto* name = new ElidedLabel(2, box);
    name->setObjectName(QStringLiteral("bubbleFileName"));
    // A file name must be shown literally, even when it looks like markup.
    name->setTextFormat(Qt::PlainText);
    name->setFullText(chat::fileName(message.decryptedContent));
    name->setMinimumWidth(160);
    name->setMinimumHeight(2 * name->fontMetrics().lineSpacing() + 4);
    layout->addWidget(name, 1);
    return box;
  }
  const auto shown = chat::bubbleText(message);
  auto* text = plainLabel(shown.text, this);
  text->setObjectName(QStringLiteral("bubbleText"));
  text->setWordWrap(true);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QColor color = _own ? colors::gold : colors::text;
  QFont font = Theme::font(type::body);
  if (shown.locked) {
    font.setItalic(true);
    color.setAlphaF(0.6f);
  }
  text->setFont(font);
  // A wrapped label asks for little width: it gets what its text needs, up to the room the
  // bubble has (set as the bubble is sized).
  _text = text;
  // The width of the text on one line, with 4 pixels to spare. It is measured with the very font
  // the label got, after the italic is set, since a different font would give a different width.
  _textWidth = QFontMetrics(font).horizontalAdvance(shown.text) + 4;
  text->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(Theme::css(color)));
  return text;
}

QWidget* MessageBubble::_picture(const LocalMessage& message) {
  const auto source = chat::pictureSource(message);
  QImage image;
  std::optional<QString> tooLarge;
  // The file is preferred over the bytes, and either one is checked before it is decoded. With
  // neither, the image stays null and tooLarge stays unset.
  if (!source.file.isEmpty()) {
    tooLarge = platform::image::pictureFileRefusal(source.file);
    if (!tooLarge) image = platform::image::readPictureFile(source.file);
  } else if (!source.bytes.isEmpty()) {
    tooLarge = platform::image::pictureRefusal(source.bytes);
    if (!tooLarge) image = platform::image::readPicture(source.bytes);
  }
  // Covers a refused picture, an undecodable one and a missing one; tooLarge tells the first from
  // the other two and supplies the tooltip.
  if (image.isNull()) {
    auto* box = new QWidget(this);
    box->setObjectName(QStringLiteral("mediaError"));
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(space::sm, space::sm, space::sm, space::sm);
    layout->addWidget(Theme::iconLabel(QStringLiteral("broken_image"), 20, colors::textFaint, box));
    auto* text = plainLabel(
        tooLarge ? QStringLiteral("Image too large to show") : QStringLiteral("Image unavailable"),
        box);
    if (tooLarge) box->setToolTip(*tooLarge);
    Theme::setRole(text, TextRole::secondary);
    layout->addWidget(text);
    return box;
  }
  auto* button = new MediaTile(QStringLiteral("bubbleImage"), QSize(kThumbnail, kThumbnail), this);
  auto* face = new QLabel(button);
  face->setPixmap(thumbnail(image, kThumbnail));
  face->setGeometry(0, 0, kThumbnail, kThumbnail);
  // The label covers the whole tile, so the mouse has to pass through it for the tile to see the
  // release.
  face->setAttribute(Qt::WA_TransparentForMouseEvents);
  // The source is held by value and outlives the message. The click sends this source and not the
  // thumbnail, so a viewer can load the picture at its full size.
  connect(button, &MediaTile::clicked, this, [this, source] {
    if (!source.file.isEmpty()) {
      Q_EMIT openImageFile(source.file);
    } else {
      Q_EMIT openImageBytes(source.bytes);
    }
  });
  return button;
}

QWidget* MessageBubble::_reactionBar(const LocalMessage& message, const QString& ownId) {
  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("reactionBar"));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(space::xxs);
  // Each key is an emoji and its value holds the ids of those who reacted. With ownId among them
  // the chip is drawn in gold; the number of ids goes into the label.
  for (auto it = message.reactions.constBegin(); it != message.reactions.constEnd(); ++it) {
    const QString emoji = it.key();
    const bool mine = it.value().contains(ownId);
    auto* chip = new QPushButton(chat::reactionLabel(emoji, int(it.value().size())), bar);
    chip->setObjectName(QStringLiteral("reactionChip"));
    chip->setProperty("own", mine);
    chip->setCursor(Qt::PointingHandCursor);
    chip->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: 1px solid %2; "
                                       "border-radius: 12px; padding: 2px 8px; color: %3; }")
                            .arg(Theme::css(mine ? colors::goldTint : colors::surface),
                                 Theme::css(mine ? colors::gold : colors::border),
                                 Theme::css(colors::text)));
    connect(chip, &QPushButton::clicked, this,
            [this, emoji] { Q_EMIT toggleReaction(_messageId, emoji); });
    row->addWidget(chip);
  }
  return bar;
}

void MessageBubble::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (!_text) return;
  // The room is the bubble's width, at most 440, less the frame's text padding on both sides; the
  // row's margins and the far margin come off the widget's width first.
  const int room = std::min(kMaxBubbleWidth, width() - 2 * space::md - kFarMargin) - 2 * space::sm;
  // With a room of 300, a text of 120 gets 120 and one of 900 gets 300, where it wraps. The floor
  // of 40 matches the minimum width set in the constructor, at which the room is exactly 40.
  const int wanted = std::max(40, std::min(_textWidth, room));
  // Setting a minimum width makes the layout run again, so an unchanged value is left alone.
  if (_text->minimumWidth() != wanted) _text->setMinimumWidth(wanted);
}

void MessageBubble::mousePressEvent(QMouseEvent* event) {
  _press.start();
  QWidget::mousePressEvent(event);
}

void MessageBubble::mouseReleaseEvent(QMouseEvent* event) {
  _press.stop();
  QWidget::mouseReleaseEvent(event);
}

void MessageBubble::contextMenuEvent(QContextMenuEvent* event) {
  // The press that opens the menu can have started the timer; left running, it would ask for the
  // picker a second time.
  _press.stop();
  Q_EMIT pickReaction(_messageId);
  event->accept();
}

}  // namespace mox::screens
