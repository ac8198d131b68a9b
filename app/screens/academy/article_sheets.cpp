/*
 * Builds two sheets, one for reading an article and one for writing one. The reader fills its
 * labels once, during construction, and reports an upvote through a callback without touching the
 * count on its chip. Its height is a share of the enclosing ModalLayer: dragging changes the
 * share, and the layout reads it back through sizeHint(). The form passes the category to its
 * PublishArticleLogic as it is picked, keeps title and body in its own widgets and announces
 * publishRequested for its owner to act on. Errors and the busy state travel the other way: the
 * logic emits changed and the form redraws itself from it.
 */
#include "academy/article_sheets.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTextCursor>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "ui_kit/busy_indicator.h"
#include "ui_kit/format.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using namespace mox::ui;
using json::Json;

namespace {

// An empty result matters to the reader, which shows its placeholder when the body comes back
// empty.
QString textOf(const Json& record, const char* key) {
  return QString::fromStdString(json::getString(record, key));
}

QLabel* fieldLabel(const QString& words, QWidget* parent) {
  auto* l = textLabel(words, TextRole::bodyStrong, parent);
  return l;
}

// Starts empty; _count() writes the figures at the end of the form's constructor and after each
// edit.
QLabel* counter(const QString& objectName, QWidget* parent) {
  auto* l = textLabel(QString(), TextRole::caption, parent);
  l->setObjectName(objectName);
  l->setAlignment(Qt::AlignRight);
  return l;
}

// A picker styled like the fields around it, with the theme's chevron drawn at its right end.
class Picker : public QComboBox {
 public:
  // The 36 pixel right padding keeps the chosen text clear of the chevron, and the style's own
  // arrow is switched off so that only the one from paintEvent() shows. The chained arg() calls
  // depend on their order: each fills the lowest markers still open, so the three colours take %1
  // to %3, the radius %4 and the last two colours %5 and %6.
  explicit Picker(QWidget* parent) : QComboBox(parent) {
    setStyleSheet(QStringLiteral("QComboBox { background: %1; color: %2; border: 1px solid %3;"
                                 " border-radius: %4px; padding: 8px 36px 8px 12px;"
                                 " min-height: 24px; }"
                                 "QComboBox:focus { border: 2px solid %5; }"
                                 "QComboBox::drop-down { border: none; width: 32px; }"
                                 "QComboBox::down-arrow { image: none; }"
                                 "QComboBox QAbstractItemView { background: %1; color: %2;"
                                 " border: 1px solid %3; selection-background-color: %6;"
                                 " outline: none; }")
                      .arg(Theme::css(colors::raised), Theme::css(colors::text),
                           Theme::css(colors::border))
                      .arg(radius::control)
                      .arg(Theme::css(colors::teal), Theme::css(colors::pressed)));
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    // The base class paints first, so the chevron lies on top of the field's background.
    QComboBox::paintEvent(event);
    // The chevron is a ligature of the icon font; in an ordinary font the word "expand_more"
    // itself would be drawn.
    if (!Theme::iconsAvailable()) return;
    QPainter painter(this);
    painter.setFont(Theme::iconFont(22));
    painter.setPen(isEnabled() ? colors::textSecondary : colors::textFaint);
    // The box stays inside the right padding: in a picker 300 pixels wide it runs from 266 to 294,
    // leaving 6 pixels before the edge.
    painter.drawText(QRect(width() - 34, 0, 28, height()), Qt::AlignCenter,
                     QStringLiteral("expand_more"));
  }
};

}  // namespace

// The chip comes back without a parent, so the caller has to put it in a layout or parent it. Its
// look is fixed here from the arguments; a later change of state needs a new chip or new styling.
QPushButton* upvoteChip(qint64 count, bool upvoted, const QString& objectName) {
  const QColor ink = upvoted ? colors::gold : colors::textSecondary;
  auto* chip = new QPushButton(QString::number(count));
  chip->setObjectName(objectName);
  // The style sheet below does not read this property, so setting it later recolours nothing.
  chip->setProperty("upvoted", upvoted);
  chip->setIcon(Theme::icon(QStringLiteral("thumb_up"), 16, ink));
  chip->setIconSize(QSize(16, 16));
  chip->setCursor(Qt::PointingHandCursor);
  chip->setToolTip(upvoted ? QStringLiteral("You upvoted this article")
                           : QStringLiteral("Upvote this article"));
  chip->setAccessibleName(chip->toolTip());
  // The rules are bound to the object name, so renaming the chip afterwards would lose the whole
  // style.
  chip->setStyleSheet(
      QStringLiteral("QPushButton#%1 { min-height: 0; padding: 4px 10px; border-radius: 14px;"
                     " background: %2; color: %3; border: 1px solid %4; font-weight: 700; }"
                     "QPushButton#%1:hover { background: %5; }"
                     "QPushButton#%1[focusRing=\"true\"] { border: 2px solid %6; }")
          .arg(objectName, Theme::css(upvoted ? colors::goldTint : colors::raised),
               Theme::css(ink),
               Theme::css(upvoted ? QColor(colors::gold.red(), colors::gold.green(),
                                           colors::gold.blue(), 120)
                                  : colors::border),
               Theme::css(colors::pressed), Theme::css(colors::teal)));
  return chip;
}

QWidget* categoryTag(const QString& key) {
  auto* tag = new Chip(AcademyLogic::categoryLabel(key), colors::teal);
  tag->setObjectName(QStringLiteral("academy_category_tag"));
  return tag;
}

// ---- the reader

ArticleReader::ArticleReader(Shown shown, std::function<void()> onUpvote, QWidget* parent)
    : QWidget(parent), _onUpvote(std::move(onUpvote)) {
  setObjectName(QStringLiteral("academy_reader"));
  // This refers into the constructor's own parameter, which is gone once the constructor returns;
  // the click handler below must not capture it.
  const Json& a = shown.article;
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::sm);

  auto* title = textLabel(textOf(a, "title"), TextRole::title, this);
  title->setObjectName(QStringLiteral("academy_reader_title"));
  title->setWordWrap(true);
  title->setToolTip(QStringLiteral("Drag to make the reader taller or shorter"));
  column->addWidget(title);

  auto* meta = new QHBoxLayout;
  meta->setSpacing(space::xs);
  // A record without a category is shown as "general".
  meta->addWidget(categoryTag(QString::fromStdString(json::getString(a, "category", "general"))),
                  0, Qt::AlignVCenter);
  auto* author = textLabel(shown.author, TextRole::mono, this);
  author->setObjectName(QStringLiteral("academy_reader_author"));
  meta->addWidget(author, 0, Qt::AlignVCenter);
  auto* date = textLabel(AcademyLogic::dateText(json::getInt(a, "created_at")),
                         TextRole::caption, this);
  date->setObjectName(QStringLiteral("academy_reader_date"));
  meta->addWidget(date, 0, Qt::AlignVCenter);
  meta->addStretch(1);
  auto* chip = upvoteChip(json::getInt(a, "upvote_count"), shown.alreadyUpvoted,
                          QStringLiteral("academy_reader_upvote"));
  // Only an article not yet upvoted when the reader opened takes an upvote here.
  if (!shown.alreadyUpvoted) {
    connect(chip, &QPushButton::clicked, this, [this, chip] {
      // Disabled before the callback runs, so one reader reports at most one upvote. Nothing in
      // this class enables the chip again or raises its count.
      chip->setEnabled(false);
      if (_onUpvote) _onUpvote();
    });
  }
  meta->addWidget(chip, 0, Qt::AlignVCenter);
  // The chip and the tag were made without a parent; adding the row to the reader's own layout
  // makes them its children.
  column->addLayout(meta);
  column->addWidget(divider(this));

  const QString bodyText = textOf(a, "body");
  auto* body = new QLabel(bodyText.isEmpty() ? QStringLiteral("No content available.") : bodyText);
  body->setObjectName(QStringLiteral("academy_reader_body"));
  // A label left to itself guesses whether its text is rich text. Article text comes from its
  // writer, so it is forced to plain and any tags in it appear as typed.
  body->setTextFormat(Qt::PlainText);
  body->setWordWrap(true);
  body->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  body->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  Theme::setRole(body, bodyText.isEmpty() ? TextRole::secondary : TextRole::body);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("academy_reader_scroll"));
  // The holder follows the viewport's width, which is what makes the body wrap; with the
  // horizontal bar off, a holder wider than the viewport would have its right side cut from view.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* holder = new QWidget;
  auto* inner = new QVBoxLayout(holder);
  inner->setContentsMargins(0, 0, space::xs, 0);
  inner->addWidget(body);
  // Takes the spare height, so a short article stays at the top.
  inner->addStretch(1);
  scroll->setWidget(holder);
  // The sheet's own surface shows behind the text.
  scroll->viewport()->setAutoFillBackground(false);
  // This has to come after setWidget(), which turns background filling on for the widget it is
  // given.
  holder->setAutoFillBackground(false);
  // Only the scroll area stretches, so a taller sheet gives its extra height to the text and not
  // to the title or the row below it.
  column->addWidget(scroll, 1);
}

// Climbs the parents to the nearest ModalLayer. It is looked up afresh on each call, so a resized
// window counts from the next call on; a reader outside such a layer works with 720.
int ArticleReader::_hostHeight() const {
  const QWidget* host = parentWidget();
  while (host && !qobject_cast<const ModalLayer*>(host)) host = host->parentWidget();
  return host ? host->height() : 720;
}

// In a layer 800 pixels high the opening share of 0.85 gives 680 - 70 = 610. The floor of 160
// matters in low windows: at 500 pixels and a share of 0.40 the sum would be 130.
QSize ArticleReader::sizeHint() const {
  // The sheet adds its handle and margins (about 70 pixels) around this.
  return {480, std::max(160, static_cast<int>(_hostHeight() * _share) - 70)};
}

void ArticleReader::mousePressEvent(QMouseEvent* event) {
  // The band above the divider is the grip, as a sheet's handle is.
  if (event->button() == Qt::LeftButton && event->position().y() < 64) {
    _dragging = true;
    // Measured on the screen and not in the widget, because the reader itself moves and resizes
    // under the pointer during the drag.
    _dragStartY = qRound(event->globalPosition().y());
    _dragStartShare = _share;
    // Accepting the press keeps the following moves and the release coming to this widget, even
    // when the pointer leaves it.
    event->accept();
    return;
  }
  QWidget::mousePressEvent(event);
}

void ArticleReader::mouseMoveEvent(QMouseEvent* event) {
  if (!_dragging) return QWidget::mouseMoveEvent(event);
  const int moved = qRound(event->globalPosition().y()) - _dragStartY;
  // Moving up makes the distance negative and the share larger. In a layer 800 pixels high,
  // dragging down 200 pixels from 0.85 gives 0.85 - 0.25 = 0.60. Each move is reckoned from where
  // the drag began, so rounding does not add up and pulling past a limit and back returns to the
  // same height. The cast keeps the division from being done in whole numbers.
  const double share = std::clamp(_dragStartShare - static_cast<double>(moved) / _hostHeight(),
                                  kMinShare, kMaxShare);
  // Smaller changes are skipped to spare a layout pass; they are not lost, since the next move is
  // again measured from the start of the drag.
  if (std::abs(share - _share) > 0.001) {
    _share = share;
    // Tells the enclosing layout that sizeHint() has a new answer; without it the new share would
    // not show.
    updateGeometry();
  }
}

void ArticleReader::mouseReleaseEvent(QMouseEvent* event) {
  // The release of whichever button ends the drag; the share reached stays.
  _dragging = false;
  QWidget::mouseReleaseEvent(event);
}

// ---- the publishing form

PublishArticleForm::PublishArticleForm(PublishArticleLogic* logic, QWidget* parent)
    : QWidget(parent), _logic(logic) {
  setObjectName(QStringLiteral("academy_publish_form"));
  // The form takes ownership: the logic is destroyed with it, so the caller must neither delete it
  // nor keep using it after the sheet closes. It must not be null.
  logic->setParent(this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::xs);

  auto* heading = textLabel(QStringLiteral("Write an Article"), TextRole::title, this);
  column->addWidget(heading);
  column->addWidget(textLabel(QStringLiteral("Published to the Mox relay network for all citizens"),
                              TextRole::secondary, this));
  auto* notice = new QLabel(
      QStringLiteral("Publishing requires an academy_article_bond Mox deposit (governance-set, "
                     "default 5 Mox). Your article stays on the network permanently."),
      this);
  notice->setObjectName(QStringLiteral("academy_publish_notice"));
  notice->setTextFormat(Qt::PlainText);
  notice->setWordWrap(true);
  notice->setStyleSheet(QStringLiteral("QLabel#academy_publish_notice { background: %1; color: %2;"
                                       " border: 1px solid %3; border-radius: %4px; padding: 8px; }")
                            .arg(Theme::css(colors::goldTint), Theme::css(colors::gold),
                                 Theme::css(QColor(colors::gold.red(), colors::gold.green(),
                                                   colors::gold.blue(), 90)))
                            .arg(radius::small));
  column->addWidget(notice);
  column->addSpacing(space::xs);

  auto* titleRow = new QHBoxLayout;
  titleRow->addWidget(fieldLabel(QStringLiteral("Title"), this));
  titleRow->addStretch(1);
  _titleCount = counter(QStringLiteral("academy_publish_title_count"), this);
  titleRow->addWidget(_titleCount);
  column->addLayout(titleRow);
  _title = new QLineEdit(this);
  _title->setObjectName(QStringLiteral("academy_publish_title"));
  _title->setMaxLength(PublishArticleLogic::kTitleLimit);
  _title->setAccessibleName(QStringLiteral("Title"));
  _title->installEventFilter(this);
  column->addWidget(_title);
  _titleError = fieldError(QStringLiteral("academy_publish_title_error"), this);
  column->addWidget(_titleError);

  column->addWidget(fieldLabel(QStringLiteral("Category"), this));
  _category = new Picker(this);
  _category->setObjectName(QStringLiteral("academy_publish_category"));
  _category->setAccessibleName(QStringLiteral("Category"));
  for (const auto& key : AcademyLogic::publishCategories()) {
    // The label is what the citizen sees; the key travels as the item's data and is what the logic
    // receives.
    _category->addItem(AcademyLogic::categoryLabel(key), key);
  }
  // Selected before the signal is connected, so filling the list and showing the logic's present
  // category does not write back to it.
  _category->setCurrentIndex(_category->findData(logic->category()));
  connect(_category, &QComboBox::currentIndexChanged, this, [this](int index) {
    _logic->setCategory(_category->itemData(index).toString());
  });
  column->addWidget(_category);

  auto* bodyRow = new QHBoxLayout;
  bodyRow->addWidget(fieldLabel(QStringLiteral("Article body"), this));
  bodyRow->addStretch(1);
  _bodyCount = counter(QStringLiteral("academy_publish_body_count"), this);
  bodyRow->addWidget(_bodyCount);
  column->addLayout(bodyRow);
  _body = new QPlainTextEdit(this);
  _body->setObjectName(QStringLiteral("academy_publish_body"));
  _body->setAccessibleName(QStringLiteral("Article body"));
  // Tab leaves the field, so the form can be walked through by keyboard; a tab character cannot be
  // typed.
  _body->setTabChangesFocus(true);
  _body->installEventFilter(this);
  // Eight lines high, giving up lines (down to three) where the window is too short for the
  // whole form.
  const int lineHeight = _body->fontMetrics().lineSpacing();
  _body->setMinimumHeight(lineHeight * 3 + 24);
  _body->setMaximumHeight(lineHeight * 8 + 24);
  _body->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  column->addWidget(_body);
  _bodyError = fieldError(QStringLiteral("academy_publish_body_error"), this);
  column->addWidget(_bodyError);

  _error = fieldError(QStringLiteral("academy_publish_error"), this);
  column->addWidget(_error);
  column->addSpacing(space::xs);

  _publish = new QPushButton(this);
  _publish->setObjectName(QStringLiteral("academy_publish_button"));
  _publish->setToolTip(QStringLiteral("Publish (Ctrl+Enter)"));
  Theme::setRole(_publish, ButtonRole::primary);
  // A layout inside the button centres the busy indicator where the button's text otherwise
  // stands; _redraw() shows one or the other.
  auto* inside = new QHBoxLayout(_publish);
  inside->setContentsMargins(0, 0, 0, 0);
  _busy = new BusyIndicator(_publish, 20, 2);
  _busy->setObjectName(QStringLiteral("academy_publish_busy"));
  _busy->setColor(colors::textOnAccent);
  inside->addWidget(_busy, 0, Qt::AlignCenter);
  connect(_publish, &QPushButton::clicked, this, &PublishArticleForm::publishRequested);
  column->addWidget(_publish);

  connect(_title, &QLineEdit::textChanged, this, &PublishArticleForm::_count);
  connect(_body, &QPlainTextEdit::textChanged, this, [this] {
    // The field has no limit of its own: text past it (a paste) is cut back.
    const QString text = _body->toPlainText();
    if (text.size() > PublishArticleLogic::kBodyLimit) {
      QTextCursor cursor = _body->textCursor();
      // The cursor's place is read before the text is replaced, since setPlainText() sends it back
      // to the start, and is capped so that it cannot point past the shortened text.
      const int at = std::min(cursor.position(), PublishArticleLogic::kBodyLimit);
      _body->setPlainText(text.left(PublishArticleLogic::kBodyLimit));
      cursor = _body->textCursor();
      cursor.setPosition(at);
      _body->setTextCursor(cursor);
      // setPlainText() has already emitted textChanged and run this handler once more with a text
      // that fits, so the counters are up to date.
      return;
    }
    _count();
  });
  connect(logic, &PublishArticleLogic::changed, this, &PublishArticleForm::_redraw);
  // Both functions use widgets from all over the form, so these first calls have to stay after the
  // last one is created. They fill the counters and give the button its text.
  _count();
  _redraw();
}

// Tests isHidden() and not isVisible(), so an error is also found while the form itself is not on
// screen.
QString PublishArticleForm::shownError() const {
  for (const QLabel* line : {_titleError, _bodyError, _error}) {
    if (!line->isHidden() && !line->text().isEmpty()) return line->text();
  }
  return {};
}

void PublishArticleForm::_count() {
  // Lengths are in UTF-16 units, the same measure that maxLength and the body's cut use; an emoji
  // outside the basic plane counts as 2.
  _titleCount->setText(QStringLiteral("%1/%2").arg(_title->text().size()).arg(
      PublishArticleLogic::kTitleLimit));
  _bodyCount->setText(QStringLiteral("%1/%2")
                          .arg(fmt::groupDigits(_body->toPlainText().size()),
                               fmt::groupDigits(PublishArticleLogic::kBodyLimit)));
}

void PublishArticleForm::_redraw() {
  // The field is found by comparing the whole message, so these two texts must match the logic's
  // wording exactly. A message reworded there alone would appear above the button instead.
  const QString error = _logic->error();
  // Each check's message sits under the field it is about; the node's answers above the button.
  const bool aboutTitle = error == QLatin1String("Title is required");
  const bool aboutBody = error == QLatin1String("Article body must be at least 50 characters");
  // All three lines are set on each pass; the empty string clears a message left from an earlier
  // attempt.
  showFieldError(_titleError, aboutTitle ? error : QString());
  showFieldError(_bodyError, aboutBody ? error : QString());
  showFieldError(_error, aboutTitle || aboutBody ? QString() : error);
  const bool busy = _logic->publishing();
  _publish->setEnabled(!busy);
  _publish->setText(busy ? QString() : QStringLiteral("Publish Article"));
  _busy->setVisible(busy);
  _title->setEnabled(!busy);
  // Read-only and not disabled, so the text can still be scrolled and selected while it is being
  // published.
  _body->setReadOnly(busy);
  _category->setEnabled(!busy);
}

bool PublishArticleForm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && (watched == _title || watched == _body)) {
    auto* key = static_cast<QKeyEvent*>(event);
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    // Tested before the plain Enter below, so that Ctrl+Enter in the title publishes and does not
    // just move on. Other modifiers may be held as well.
    if (enter && key->modifiers().testFlag(Qt::ControlModifier)) {
      Q_EMIT publishRequested();
      // Swallows the key, so the body does not also receive a line break.
      return true;
    }
    if (enter && watched == _title) {
      _body->setFocus(Qt::TabFocusReason);
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace mox::screens
