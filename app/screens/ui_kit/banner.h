#pragma once
// Banners: short announcements at the top of an area (a transfer arrived, a message, a jury
// invitation). Each has an accent bar along its left edge, an icon, a first line and a second
// line, goes away by itself after its time, and when clicked goes away at once and reports the
// click. Up to two show at once; they stack from the top down and close ranks when one goes.
// A host with a layout moves its page down under the banners while they show, so that they
// cover nothing; on a host without one they lie over its top.
//
// Texts are plain text: they usually come from the network.

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QString>
#include <QTimer>

#include <chrono>
#include <vector>

namespace mox::ui {

// A label that shows at most `lines` lines of its text and ends a cut text with "…".
class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ElidedLabel(int lines, QWidget* parent = nullptr);
  void setFullText(const QString& text);
  QString fullText() const { return _full; }
  // While the text is cut, the whole text is the tool-tip (and none while it shows whole).
  void setTipWhenCut(bool on);
  // Where a one-line text is cut: at its end (the default) or, for a file name whose ending
  // says what it is, in its middle.
  void setElideMode(Qt::TextElideMode mode);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // The text as shown at `width` and the number of lines it takes.
  int _layout(int width, QString* shown) const;
  void _elide();
  int _lines;
  QString _full;
  bool _tipWhenCut = false;
  Qt::TextElideMode _mode = Qt::ElideRight;
};

class Banner : public QFrame {
  Q_OBJECT
 public:
  struct Options {
    QString objectName = QStringLiteral("banner");
    QString icon;
    QColor accent;
    QColor background;
    QString headline;
    QColor headlineColor;
    QString body;
    int bodyLines = 1;
    // A chevron at the right end says the banner leads somewhere.
    bool chevron = false;
    std::chrono::milliseconds duration{4000};
  };

  // Shows a banner at the top of `host`, under those already showing there.
  static Banner* show(QWidget* host, const Options& options);
  // The banners showing over `host`, top first.
  static std::vector<Banner*> showing(QWidget* host);

  QString headline() const;
  QString body() const;

  // Largest width of a banner; narrower hosts get their width less the side margins.
  static constexpr int kMaxWidth = 560;
  // Banners showing at once over one host; a new one makes the oldest go.
  static constexpr size_t kMaxShowing = 2;

 Q_SIGNALS:
  // After the banner was removed by a click.
  void tapped();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  Banner(QWidget* host, const Options& options);
  static void _restack(QWidget* host);
  void _dismiss(bool tapped);

  QWidget* _host;
  QColor _accent;
  QColor _background;
  QLabel* _headline = nullptr;
  ElidedLabel* _body = nullptr;
  QTimer _timer;
  bool _gone = false;
};

}  // namespace mox::ui
