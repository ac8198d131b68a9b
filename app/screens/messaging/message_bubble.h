#pragma once
// One message of a conversation as a bubble: own messages on the right in gold tint, the peer's
// on the left; the content by kind (text, the lock text of a message not yet opened, picture,
// voice note, video, file); the age and, for own messages, the delivery tick; the reaction chips.
// A bubble holds no state: the conversation draws it again when its message changes.

#include <QByteArray>
#include <QFrame>
#include <QString>
#include <QTimer>
#include <QWidget>

class QLabel;

#include "messaging/contact_records.h"

namespace mox::screens {

// A picture or video face that answers a click.
class MediaTile : public QFrame {
  Q_OBJECT
 public:
  MediaTile(const QString& objectName, QSize size, QWidget* parent = nullptr);
  void click() { Q_EMIT clicked(); }

 Q_SIGNALS:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
};

class MessageBubble : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kThumbnail = 200;
  static constexpr std::chrono::milliseconds kLongPress{500};

  MessageBubble(const sdk::LocalMessage& message, const QString& ownId, qint64 nowMs,
                QWidget* parent = nullptr);

  const QString& messageId() const { return _messageId; }
  bool own() const { return _own; }

 Q_SIGNALS:
  void openImageFile(const QString& path);
  void openImageBytes(const QByteArray& bytes);
  void openVideo(const QString& path);
  // A long press (or the context menu): the reaction picker for this message.
  void pickReaction(const QString& messageId);
  // A tap on a chip: the own reaction goes when it was there, else it is added.
  void toggleReaction(const QString& messageId, const QString& emoji);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  QWidget* _content(const sdk::LocalMessage& message);
  QWidget* _picture(const sdk::LocalMessage& message);
  QWidget* _reactionBar(const sdk::LocalMessage& message, const QString& ownId);

  QString _messageId;
  bool _own = false;
  QLabel* _text = nullptr;
  int _textWidth = 0;
  QTimer _press;
};

}  // namespace mox::screens
