#pragma once
// The two sheets of the community articles: the reader of one article, and the form that
// publishes a new one.

#include <QPointer>
#include <QWidget>

#include <functional>

#include "academy/academy_logic.h"
#include "common/json/json.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace mox::ui {
class BusyIndicator;
}

namespace mox::screens {

// The thumb and the count of an article's upvotes, both gold when the citizen upvoted it.
QPushButton* upvoteChip(qint64 count, bool upvoted, const QString& objectName);
// The category as a small label.
QWidget* categoryTag(const QString& key);

// One article as it stood when the reader opened: title, category, author, date, the upvote
// chip and the body (or "No content available."). It does not change afterwards; the list
// behind it does. Drag its top edge to make it taller or shorter.
class ArticleReader : public QWidget {
  Q_OBJECT
 public:
  static constexpr double kOpenShare = 0.85;
  static constexpr double kMinShare = 0.40;
  static constexpr double kMaxShare = 0.95;

  struct Shown {
    json::Json article;
    QString author;
    bool alreadyUpvoted = false;
  };
  ArticleReader(Shown shown, std::function<void()> onUpvote, QWidget* parent = nullptr);

  double share() const { return _share; }
  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return false; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  int _hostHeight() const;

  std::function<void()> _onUpvote;
  double _share = kOpenShare;
  bool _dragging = false;
  int _dragStartY = 0;
  double _dragStartShare = kOpenShare;
};

// The publishing form. Ctrl+Enter publishes from either field; Enter in the title moves on to
// the body. Its input is dropped when the sheet closes.
class PublishArticleForm : public QWidget {
  Q_OBJECT
 public:
  explicit PublishArticleForm(PublishArticleLogic* logic, QWidget* parent = nullptr);

  PublishArticleLogic* logic() const { return _logic; }
  QLineEdit* titleField() const { return _title; }
  QPlainTextEdit* bodyField() const { return _body; }
  QPushButton* publishButton() const { return _publish; }
  // The error as shown, wherever it sits (under the title, under the body, or above the
  // button).
  QString shownError() const;

 Q_SIGNALS:
  void publishRequested();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _redraw();
  void _count();

  PublishArticleLogic* _logic;
  QLineEdit* _title = nullptr;
  QLabel* _titleCount = nullptr;
  QLabel* _titleError = nullptr;
  QComboBox* _category = nullptr;
  QPlainTextEdit* _body = nullptr;
  QLabel* _bodyCount = nullptr;
  QLabel* _bodyError = nullptr;
  QLabel* _error = nullptr;
  QPushButton* _publish = nullptr;
  ui::BusyIndicator* _busy = nullptr;
};

}  // namespace mox::screens
