#pragma once
// The shapes a screen's content takes while it is not simply showing data: waiting (a centred
// spinner with an optional line), empty (an icon, a title and a hint), failed (an error banner
// with an optional retry). StateStack switches one area of a screen between them and the
// content, so every screen waits, fails and stays empty the same way.
//
// Every text here is plain text: messages often come from the network.

#include <QFrame>
#include <QStackedWidget>
#include <QString>

class QLabel;
class QPushButton;

namespace mox::ui {

class BusyIndicator;

// A red-tinted card with an icon, the message and, when a retry label is set, a button.
class ErrorBanner : public QFrame {
  Q_OBJECT
 public:
  explicit ErrorBanner(QWidget* parent = nullptr);

  void setTitle(const QString& title);
  void setMessage(const QString& message);
  // Empty: no button.
  void setRetryLabel(const QString& label);
  QString message() const;
  QPushButton* retryButton() const { return _retry; }

 Q_SIGNALS:
  void retry();

 private:
  QLabel* _title = nullptr;
  QLabel* _message = nullptr;
  QPushButton* _retry = nullptr;
};

class BusyView : public QWidget {
  Q_OBJECT
 public:
  explicit BusyView(QWidget* parent = nullptr);
  void setText(const QString& text);
  BusyIndicator* indicator() const { return _indicator; }

 private:
  BusyIndicator* _indicator = nullptr;
  QLabel* _text = nullptr;
};

class EmptyView : public QWidget {
  Q_OBJECT
 public:
  explicit EmptyView(QWidget* parent = nullptr);
  // The hint's line breaks hold while each of its lines fits the view; when one does not, the
  // hint flows as one paragraph, so no word is left alone on a line of its own.
  void set(const QString& icon, const QString& title, const QString& hint);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _fitHint();

  QLabel* _icon = nullptr;
  QLabel* _title = nullptr;
  QLabel* _hint = nullptr;
  QString _hintText;
};

class StateStack : public QStackedWidget {
  Q_OBJECT
 public:
  enum class State { loading, empty, error, content };
  explicit StateStack(QWidget* parent = nullptr);

  // The widget shown in the content state (owned by the stack).
  void setContent(QWidget* content);
  void showLoading(const QString& text = {});
  void showEmpty(const QString& icon, const QString& title, const QString& hint = {});
  void showError(const QString& title, const QString& message,
                 const QString& retryLabel = QStringLiteral("Retry"));
  void showContent();
  State state() const { return _state; }

  BusyView* busyView() const { return _busy; }
  EmptyView* emptyView() const { return _empty; }
  ErrorBanner* errorBanner() const { return _error; }

 Q_SIGNALS:
  void retry();

 private:
  BusyView* _busy = nullptr;
  EmptyView* _empty = nullptr;
  QWidget* _errorPage = nullptr;
  ErrorBanner* _error = nullptr;
  QWidget* _content = nullptr;
  State _state = State::loading;
};

}  // namespace mox::ui
