/*
 * Draws the certification page and turns clicks and keys into calls on the logic object, which
 * holds the state. Each `changed` signal leads to _redraw, which empties the content column and
 * rebuilds the body for the current view from the logic's getters. The constructor connects the
 * signals first, draws once and then starts reading the status. Helpers at the top make the styled
 * boxes, chips and buttons that the _build methods put together. Between redraws the screen
 * remembers only what the next one needs, such as the view and column count last drawn and the
 * badge to animate.
 */
#include "academy/pioneer_screen.h"

#include <QEasingCurve>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QRadialGradient>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "academy/pioneer_guides.h"
#include "platform/background.h"
#include "ui_kit/busy_indicator.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/notice.h"
#include "ui_kit/pull_to_refresh.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using namespace mox::ui;
using json::Json;

namespace {

// Upper limit on the content's width, handed to centredScroll. The chooser may fill it; the other
// views are narrowed further to kReadingWidth.
constexpr int kMaxWidth = 1040;
// Cap on the body of every view except the chooser, so that lines of text stay short on a wide
// page.
constexpr int kReadingWidth = 720;
// From this page width the chooser lays its three cards side by side.
constexpr int kThreeColumnsFrom = 1000;
// Outer diameter of the ring at scale 1. The badge widget is 40 pixels larger, which leaves room
// for 18 pixels of glow on each side.
constexpr int kBadgeSize = 110;
// Below this page width resizeEvent switches to the small side margins.
constexpr int kNarrowBelow = 560;
// Used for every notice the logic sends, whatever its text, so a longer message gets no extra
// time.
constexpr auto kCopiedFor = std::chrono::seconds(2);

// A wrapped label's height depends on the width it is given, so the layouts around it must hand it
// its real width; _redraw's reading column is arranged for that.
QLabel* wrapped(const QString& text, TextRole role, QWidget* parent) {
  auto* l = textLabel(text, role, parent);
  l->setWordWrap(true);
  return l;
}

// Works on a copy, so the shared theme colour stays as it was. `a` runs from 0 to 255 and replaces
// the colour's own alpha instead of multiplying it: 30 is about 12% opaque, 120 about 47%.
QColor alpha(const QColor& color, int a) {
  QColor c = color;
  c.setAlpha(a);
  return c;
}

// The `#name` selector keeps the border and background on the one frame of that object name. A
// bare QFrame rule would also reach the labels inside, since QLabel is a QFrame. The caller must
// therefore give its widget the same name. The first arg call fills %1 to %3 together, and the
// second fills %4, the lowest marker left.
QString boxStyle(const QString& name, const QColor& background, const QColor& border) {
  return QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: %4px; }")
      .arg(name, Theme::css(background), Theme::css(border))
      .arg(radius::card);
}

// `name` serves as object name and as style selector, which keeps the two in step. `parent` may be
// null when the caller puts the card into a layout later, as the spec cards and the stats card do:
// the layout's widget then becomes the owner.
Card* box(const QString& name, QWidget* parent, const QColor& background = colors::surface,
          const QColor& border = colors::border) {
  auto* card = new Card(parent);
  card->setObjectName(name);
  card->setStyleSheet(boxStyle(name, background, border));
  return card;
}

// A chip with a code in a bold monospace face: gold when highlighted, dim grey otherwise.
QLabel* badgeChip(const QString& text, bool highlighted, QWidget* parent) {
  // Text colour, fill and border all derive from one base colour, at full strength, alpha 30 and
  // alpha 110, so a new highlight state needs only another base colour.
  auto* chip = new QLabel(text, parent);
  chip->setTextFormat(Qt::PlainText);
  chip->setFont(Theme::monoFont(type::small));
  const QColor color = highlighted ? colors::gold : colors::textFaint;
  chip->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border: 1px solid %3;"
                                     " border-radius: 6px; padding: 1px 6px; font-weight: 700; }")
                          .arg(Theme::css(color), Theme::css(alpha(color, 30)),
                               Theme::css(alpha(color, 110))));
  // Maximum makes the size hint the upper limit, so the chip hugs its text instead of stretching
  // across the column.
  chip->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  return chip;
}

// A label in small spaced dim letters over a bold value.
QWidget* statChip(const QString& label, const QString& value, QWidget* parent) {
  // The object name is fixed, so several chips on one page would share it; a lookup by name would
  // then return only one of them.
  auto* chip = new QFrame(parent);
  chip->setObjectName(QStringLiteral("pioneer_stat_chip"));
  chip->setStyleSheet(boxStyle(QStringLiteral("pioneer_stat_chip"), colors::raised, colors::border));
  auto* column = new QVBoxLayout(chip);
  column->setContentsMargins(space::sm, space::xs, space::sm, space::xs);
  column->setSpacing(2);
  auto* top = textLabel(label.toUpper(), TextRole::caption, chip);
  // The font is read back from the finished label, so the spacing is added to what the caption
  // role has set up instead of replacing it. 1.2 is in pixels because the spacing is absolute.
  QFont spaced = top->font();
  spaced.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
  top->setFont(spaced);
  column->addWidget(top);
  auto* number = textLabel(value, TextRole::title, chip);
  number->setObjectName(QStringLiteral("pioneer_stat_value"));
  column->addWidget(number);
  chip->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  return chip;
}

// A rounded pill with a glyph and a text in one status colour; on a narrow card its text wraps.
QWidget* pill(const QString& name, const QString& glyph, const QString& text, const QColor& color,
              QWidget* parent) {
  // `name` is the style selector too, and the label inside gets it with "_text" added, so both can
  // be found by name.
  auto* chip = new QFrame(parent);
  chip->setObjectName(name);
  chip->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3;"
                                     " border-radius: 12px; }")
                          .arg(name, Theme::css(alpha(color, 30)), Theme::css(alpha(color, 120))));
  auto* row = new QHBoxLayout(chip);
  row->setContentsMargins(space::xs, 3, space::sm, 3);
  row->setSpacing(space::xxs);
  row->addWidget(Theme::iconLabel(glyph, 14, color, chip), 0, Qt::AlignVCenter);
  auto* label = new QLabel(text, chip);
  label->setObjectName(name + QStringLiteral("_text"));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent;"
                                      " font-size: %2px; font-weight: 600; }")
                           .arg(Theme::css(color))
                           .arg(type::small));
  row->addWidget(label, 1);
  // Horizontally the pill never grows past its hint; vertically it is Preferred, not Fixed,
  // because the wrapped text needs more height when the card is narrow.
  chip->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
  return chip;
}

// A full-width button whose text wraps when the page is narrow.
QPushButton* wideButton(const QString& text, const QString& name, ButtonRole role, QWidget* parent) {
  // QPushButton does not wrap its own text, so the button stays textless and a word-wrapping label
  // in a layout inside it carries the text. The label then needs its colour set here to suit the
  // role.
  auto* b = new RowButton(parent);
  b->setObjectName(name);
  Theme::setRole(b, role);
  b->setMinimumHeight(44);
  auto* row = new QHBoxLayout(b);
  row->setContentsMargins(space::md, space::xs, space::md, space::xs);
  auto* label = new QLabel(text, b);
  label->setObjectName(name + QStringLiteral("_text"));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignCenter);
  label->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; font-weight: 600; }")
                           .arg(Theme::css(role == ButtonRole::primary ? colors::textOnAccent
                                                                       : colors::text)));
  // The label covers most of the button. Without this, the mouse presses landing on the text would
  // be the label's and not the button's.
  passClicks(label);
  row->addWidget(label, 1);
  return b;
}

// For short texts that fit on one line; wideButton is the variant whose text can wrap.
QPushButton* button(const QString& text, const QString& name, ButtonRole role, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  Theme::setRole(b, role);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

// The results' round badge: the track's glyph in a gold ring with a soft glow, drawn at a scale
// that the page animates from 0 with an overshoot.
class GrowingBadge : public QWidget {
  Q_OBJECT
  Q_PROPERTY(qreal scale READ scale WRITE setScale)

 public:
  // The fixed size is 150 by 150 and does not follow the scale. The layout around the badge
  // therefore stays still while the animation changes only what is painted.
  GrowingBadge(QString glyph, QWidget* parent) : QWidget(parent), _glyph(std::move(glyph)) {
    setObjectName(QStringLiteral("pioneer_badge"));
    setFixedSize(kBadgeSize + 40, kBadgeSize + 40);
  }
  qreal scale() const { return _scale; }
  // Called through the `scale` property on each animation step. update() only schedules a repaint,
  // so several steps between two frames are merged into one painting.
  void setScale(qreal scale) {
    _scale = scale;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Moving the origin to the centre before scaling makes the badge grow outwards from its
    // middle; scaled first, it would grow out of the top left corner. All shapes below are drawn
    // around (0, 0) for the same reason.
    p.translate(width() / 2.0, height() / 2.0);
    p.scale(_scale, _scale);
    const qreal r = kBadgeSize / 2.0;
    // With r = 55 the glow reaches a radius of 73. It keeps alpha 90 up to 0.6 of that, about 44,
    // and then fades to nothing at the rim. The disc drawn next covers the inner part, so what
    // shows as glow is the band from 55 to 73.
    QRadialGradient glow(QPointF(0, 0), r + 18);
    glow.setColorAt(0.6, alpha(colors::gold, 90));
    glow.setColorAt(1.0, alpha(colors::gold, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(QPointF(0, 0), r + 18, r + 18);
    p.setBrush(colors::goldTint);
    p.setPen(QPen(colors::gold, 4));
    // The 4 pixel pen straddles the outline: a radius of 53 plus half the pen gives 55, so the
    // ring's outer edge is exactly kBadgeSize across.
    p.drawEllipse(QPointF(0, 0), r - 2, r - 2);
    p.setFont(Theme::iconFont(52));
    p.setPen(colors::gold);
    p.drawText(QRectF(-r, -r, 2 * r, 2 * r), Qt::AlignCenter, _glyph);
  }

 private:
  QString _glyph;
  // Full size by default, so a badge rebuilt by a later redraw, with no new pass signalled,
  // appears complete and does not wait for an animation.
  qreal _scale = 1.0;
};

}  // namespace

// `logic` must not be null: it is used at once. The order matters, as the bar, scroll area and
// content column have to exist before the first _redraw, and the signals have to be connected
// before the status is read.
PioneerScreen::PioneerScreen(PioneerLogic* logic, QWidget* parent)
    : QWidget(parent), _logic(logic) {
  setObjectName(QStringLiteral("pioneer_page"));
  setFocusPolicy(Qt::StrongFocus);
  // The page takes ownership of the logic, which is destroyed together with it; the caller must
  // not delete it or give it to a second page.
  logic->setParent(this);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  _bar = new AppBar(_logic->title(), true, this);
  _bar->setObjectName(QStringLiteral("pioneer_bar"));
  // The returned bool is not used here. Closing goes through the logic's closeRequested signal,
  // which is passed on below as backRequested, so the arrow and the Escape key share one path.
  connect(_bar, &AppBar::backRequested, this, [this] { _logic->back(); });
  outer->addWidget(_bar);

  const auto page = centredScroll(this, QStringLiteral("pioneer_scroll"), kMaxWidth);
  _scroll = page.scroll;
  _centre = page.centre;
  _content = new QVBoxLayout(page.content);
  _content->setContentsMargins(0, space::md, 0, space::xl);
  _content->setSpacing(space::md);
  // The chooser can always be pulled down (or F5) to read the status again.
  _pull = new PullToRefresh(_scroll, this);
  _pull->setObjectName(QStringLiteral("pioneer_pull"));
  _pull->watch(_scroll);
  // Requests from other views are dropped: loadStatus puts up the loader, which would take a guide
  // or a running assessment off the page.
  connect(_pull, &PullToRefresh::refreshRequested, this, [this] {
    if (_logic->view() == PioneerView::choosing) {
      // A slot cannot await the coroutine, so the task is handed over to run by itself; its
      // outcome reaches the page through the `changed` signal.
      platform::Background::detach(_logic->loadStatus(), "PIONEER");
    }
  });
  outer->addWidget(_pull, 1);

  connect(_logic, &PioneerLogic::changed, this, &PioneerScreen::_redraw);
  connect(_logic, &PioneerLogic::closeRequested, this, &PioneerScreen::backRequested);
  connect(_logic, &PioneerLogic::notice, this,
          [this](const QString& text) { Notice::show(_host(), text, kCopiedFor); });
  // This needs the results page to be drawn already, because _buildResults is what sets _badge. A
  // signal that comes before that redraw, or while another view is shown, finds no badge and does
  // nothing.
  connect(_logic, &PioneerLogic::passedAssessment, this, [this] {
    if (!_badge) return;
    if (!_badgeAnim) {
      _badgeAnim = new QPropertyAnimation(this);
      // Must match the Q_PROPERTY name in GrowingBadge. The animation finds the property by this
      // string at run time, so a renamed property would still compile but no longer move.
      _badgeAnim->setPropertyName("scale");
      _badgeAnim->setDuration(600);
      _badgeAnim->setEasingCurve(QEasingCurve::OutElastic);
      _badgeAnim->setStartValue(0.0);
      _badgeAnim->setEndValue(1.0);
    }
    // One animation object is used again for each pass, while the badge is a new widget each time.
    // Qt refuses to change the target of a running animation, so the stop has to come first.
    _badgeAnim->stop();
    _badgeAnim->setTargetObject(_badge);
    _badgeAnim->start();
  });
  // Shows the logic's present view straight away, so the page is not blank while the status is on
  // its way.
  _redraw();
  platform::Background::detach(_logic->loadStatus(), "PIONEER");
}

// Notices go to the modal host where there is one; otherwise the page itself carries them, so the
// result is never null.
QWidget* PioneerScreen::_host() {
  QWidget* host = modalHostFor(this);
  return host ? host : this;
}

// Measures the whole page, not the content column: 999 pixels give one column, 1000 give three.
int PioneerScreen::_columns() const {
  return width() >= kThreeColumnsFrom ? 3 : 1;
}

void PioneerScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A narrow page keeps its width for the text rather than for the margins.
  const int side = width() < kNarrowBelow ? space::sm : space::lg;
  // The margins are set on each resize, which needs no redraw: at 559 pixels the sides get
  // space::sm, at 560 space::lg.
  _centre->setContentsMargins(side, space::xs, side, space::xl);
  // Rebuilding on each resize step would be wasteful, so it happens only when the width crosses
  // the column limit. The other views have no column count and follow the width through their
  // layouts.
  if (_logic->view() == PioneerView::choosing && _columns() != _drawnColumns) _redraw();
}

// Keys arrive here when the page has the focus or the focused child leaves them unhandled, which
// is why _redraw takes the focus at each change of view. Escape works in every view; the letters
// and Enter count only in the assessment.
void PioneerScreen::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    _logic->back();
    return;
  }
  if (_logic->view() == PioneerView::assessment) {
    const int key = event->key();
    if (key >= Qt::Key_A && key <= Qt::Key_D) {
      // Qt's codes for A to D are consecutive, so the offset gives the letter: Key_C is 2 past
      // Key_A, which makes "C" and looks up pioneer_option_C. An answer without text has no
      // button; the lookup then gives null and the key goes on to the base class.
      const QString letter(QChar('A' + (key - Qt::Key_A)));
      if (auto* option = findChild<QPushButton*>(QStringLiteral("pioneer_option_") + letter)) {
        // Going through click() gives the key the same path as the mouse, including the button's
        // refusal when it is disabled.
        option->click();
        return;
      }
    }
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      _logic->advance();
      return;
    }
  }
  QWidget::keyPressEvent(event);
}

// Rebuilds the whole body from the logic's state. It runs for each `changed`, even for one picked
// answer, so nothing may keep a pointer to a widget of the old body across it.
void PioneerScreen::_redraw() {
  const PioneerView view = _logic->view();
  const bool sameView = view == _drawnView;
  // Read before the column is emptied, since the scroll range belongs to the old content.
  const int scrolled = _scroll->verticalScrollBar()->value();
  _bar->setTitle(_logic->title());
  // Ends the pull indicator on any redraw; after a pull, the first `changed` from the logic is
  // what takes it away.
  _pull->setRefreshing(false);
  clearLayout(_content);
  // The old badge has gone with the old body. Only _buildResults sets the pointer again, and only
  // for a pass.
  _badge = nullptr;

  // Each builder returns a widget without a parent, and adding it to the content layout gives it
  // its owner. The switch names all five views; a new one must get a case here, or `body` stays
  // null and is used below.
  QWidget* body = nullptr;
  switch (view) {
    case PioneerView::loading: {
      body = new QWidget;
      body->setObjectName(QStringLiteral("pioneer_loading"));
      auto* column = new QVBoxLayout(body);
      column->setContentsMargins(0, space::xxl, 0, space::xxl);
      column->addWidget(new BusyIndicator(body), 0, Qt::AlignCenter);
      break;
    }
    case PioneerView::choosing:
      body = _buildChoosing();
      break;
    case PioneerView::guide:
      body = _buildGuide();
      break;
    case PioneerView::assessment:
      body = _buildAssessment();
      break;
    case PioneerView::results:
      body = _buildResults();
      break;
  }
  if (view == PioneerView::choosing) {
    _content->addWidget(body);
  } else {
    // A reading column, centred by stretches: a centring alignment would give it the width of
    // its hint and measure its wrapped texts' heights at another width than their own.
    body->setMaximumWidth(kReadingWidth);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    // The weights 1, 100 and 1 let the body take nearly all the width until its cap. In 500 pixels
    // it gets about 490; in 1000 its share of about 980 is cut to 720, and the stretches split the
    // remaining 280 into 140 on each side.
    row->addWidget(body, 100);
    row->addStretch(1);
    _content->addLayout(row);
  }
  _content->addStretch(1);
  _drawnView = view;
  // Within one view the reader keeps their place, for example when an answer is picked. A new view
  // starts at the top and takes the keyboard focus, without which the letter keys might not reach
  // the page.
  if (sameView) {
    _scroll->verticalScrollBar()->setValue(scrolled);
  } else {
    _scroll->verticalScrollBar()->setValue(0);
    setFocus();
  }
}

// Returns null when there is no error, so each caller tests the result before adding it. The text
// can be selected with the mouse, so the reader can copy it.
QWidget* PioneerScreen::_errorBox(QWidget* parent) {
  if (_logic->error().isEmpty()) return nullptr;
  auto* card = box(QStringLiteral("pioneer_error"), parent, colors::redTint, alpha(colors::red, 120));
  auto* row = new QHBoxLayout;
  row->addWidget(Theme::iconLabel(QStringLiteral("error_outline"), 20, colors::red), 0, Qt::AlignTop);
  auto* text = wrapped(_logic->error(), TextRole::body, card);
  text->setObjectName(QStringLiteral("pioneer_error_text"));
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row->addWidget(text, 1);
  card->body()->addLayout(row);
  return card;
}

// `objectName` has to be unique on the page, as it is also the style selector. The ID and the icon
// are children laid over the button, and both pass their clicks on so that the whole row copies.
QWidget* PioneerScreen::_idRow(const QString& objectName, const QString& noticeText,
                               QWidget* parent) {
  auto* row = new QPushButton(parent);
  row->setObjectName(objectName);
  row->setCursor(Qt::PointingHandCursor);
  row->setToolTip(QStringLiteral("Copy your Quendal ID"));
  row->setStyleSheet(QStringLiteral("QPushButton#%1 { background: %2; border: 1px solid %3;"
                                    " border-radius: %4px; min-height: 40px; text-align: left; }"
                                    "QPushButton#%1:hover { background: %5; }")
                         .arg(objectName, Theme::css(colors::raised), Theme::css(colors::border))
                         .arg(radius::control)
                         .arg(Theme::css(colors::pressed)));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(space::sm, space::xs, space::sm, space::xs);
  auto* id = textLabel(_logic->citizenId(), TextRole::mono, row);
  id->setWordWrap(true);
  passClicks(id);
  layout->addWidget(id, 1);
  auto* copy = Theme::iconLabel(QStringLiteral("content_copy"), 18, colors::textSecondary, row);
  passClicks(copy);
  layout->addWidget(copy);
  connect(row, &QPushButton::clicked, this,
          [this, noticeText] { _logic->copyCitizenId(noticeText); });
  return row;
}

// ---- chooser

QWidget* PioneerScreen::_buildChoosing() {
  auto* view = new QWidget;
  view->setObjectName(QStringLiteral("pioneer_choosing"));
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::md);
  // The error comes first here, as the chooser is where a status reading ends. The guide and the
  // assessment put it beneath their main button, next to the action it concerns.
  if (auto* error = _errorBox(view)) column->addWidget(error);

  auto* intro = box(QStringLiteral("pioneer_intro"), view, colors::goldTint, alpha(colors::gold, 90));
  intro->body()->addWidget(textLabel(QStringLiteral("MOX Certifications"), TextRole::title, intro));
  // The numbers in this text are plain words and follow no constant: the pass mark is written
  // again in _buildResults, and the three attempts are kMaxFailures in the logic.
  intro->body()->addWidget(wrapped(
      QStringLiteral("Earn your certification and become a recognised expert who can provide "
                     "services to the network. Pass any of the three 15-question assessments at "
                     "85% or above. Three attempts per 48 hours. Badges live permanently on your "
                     "record."),
      TextRole::body, intro));
  column->addWidget(intro);

  // Remembered for resizeEvent, which compares it with the present count. It must be set on each
  // build, or a resize would redraw too often or not at all.
  _drawnColumns = _columns();
  auto* grid = new QGridLayout;
  grid->setSpacing(space::md);
  int index = 0;
  // The index becomes the column in the wide layout and the row in the narrow one, so the tracks
  // keep their table order in both.
  for (const auto& track : PioneerLogic::tracks()) {
    auto* card = _buildSpecCard(track);
    if (_drawnColumns == 3) {
      grid->addWidget(card, 0, index);
    } else {
      grid->addWidget(card, index, 0);
    }
    ++index;
  }
  column->addLayout(grid);
  if (_logic->holdsAny()) column->addWidget(_buildPioneerStats());

  auto* home = button(QStringLiteral("Back to Home"), QStringLiteral("pioneer_back_home"),
                      ButtonRole::text, view);
  connect(home, &QPushButton::clicked, this, &PioneerScreen::backRequested);
  column->addWidget(home, 0, Qt::AlignHCenter);
  return view;
}

// The foot of the card shows one of three states, tested in this order: held, on cooldown, open. A
// held track thus reads "Certified" even with three failures counted. Two failures still offer the
// study guide; the third brings the cooldown pill.
QWidget* PioneerScreen::_buildSpecCard(const PioneerTrack& track) {
  const bool held = _logic->isCertified(track.key);
  const QString name = QStringLiteral("pioneer_card_") + track.key;
  auto* card = box(name, nullptr, colors::surface, held ? colors::gold : colors::border);
  auto* body = card->body();
  body->setSpacing(space::sm);

  auto* top = new QHBoxLayout;
  top->setSpacing(space::sm);
  auto* tile = new QLabel(card);
  tile->setFixedSize(44, 44);
  tile->setAlignment(Qt::AlignCenter);
  const QColor tint = held ? colors::gold : colors::teal;
  tile->setFont(Theme::iconFont(26));
  tile->setText(track.icon);
  tile->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: %3px; }")
                          .arg(Theme::css(tint), Theme::css(alpha(tint, 40)))
                          .arg(radius::small));
  top->addWidget(tile, 0, Qt::AlignTop);
  auto* names = new QVBoxLayout;
  names->setSpacing(space::xxs);
  names->addWidget(wrapped(track.label, TextRole::bodyStrong, card));
  names->addWidget(badgeChip(PioneerLogic::badgeCode(track.key), held, card), 0, Qt::AlignLeft);
  top->addLayout(names, 1);
  if (held) {
    top->addWidget(Theme::iconLabel(QStringLiteral("verified"), 24, colors::gold, card), 0,
                   Qt::AlignTop);
  }
  body->addLayout(top);
  // The stretch gives spare height to the description, which keeps the bottom row at the foot of
  // the card when a neighbour in the same grid row is taller.
  body->addWidget(wrapped(track.desc, TextRole::secondary, card), 1);

  auto* bottom = new QHBoxLayout;
  bottom->setSpacing(space::sm);
  if (held) {
    bottom->addWidget(pill(name + QStringLiteral("_certified"), QStringLiteral("check"),
                           QStringLiteral("Certified"), colors::green, card));
  } else if (_logic->isOnCooldown(track.key)) {
    // The "3" is part of the text and does not follow kMaxFailures, which decides when this branch
    // is taken.
    bottom->addWidget(pill(name + QStringLiteral("_cooldown"), QStringLiteral("timer"),
                           QStringLiteral("48hr cooldown — 3 attempts used"), colors::amber, card));
  } else {
    auto* study = button(QStringLiteral("Study Guide"), QStringLiteral("pioneer_study_") + track.key,
                         ButtonRole::primary, card);
    study->setIcon(Theme::icon(QStringLiteral("menu_book"), 18, colors::textOnAccent));
    // While the logic is busy the guide cannot be opened; the redraw after the work ends builds
    // the button enabled again.
    study->setEnabled(!_logic->busy());
    // The key is copied into the handler, since the click comes long after this call has returned.
    connect(study, &QPushButton::clicked, this, [this, key = track.key] { _logic->goGuide(key); });
    bottom->addWidget(study);
    const QString left = _logic->attemptsLeft(track.key);
    if (!left.isEmpty()) {
      auto* count = wrapped(left, TextRole::secondary, card);
      count->setObjectName(name + QStringLiteral("_left"));
      bottom->addWidget(count);
    }
  }
  bottom->addStretch(1);
  body->addLayout(bottom);
  return card;
}

// Added only when the logic's holdsAny is true. The card has no parent here and gets one from the
// chooser's column.
QWidget* PioneerScreen::_buildPioneerStats() {
  auto* card = box(QStringLiteral("pioneer_stats"), nullptr, colors::surface, alpha(colors::gold, 120));
  auto* heading = new QHBoxLayout;
  heading->addWidget(Theme::iconLabel(QStringLiteral("star"), 22, colors::gold, card));
  heading->addWidget(textLabel(QStringLiteral("Your Qualifications"), TextRole::title, card), 1);
  card->body()->addLayout(heading);
  card->body()->addWidget(wrapped(
      QStringLiteral("Your certifications are professional qualifications. Use them to offer paid "
                     "services to other citizens — you set the price. Advertise on the Exchange; "
                     "your badges and reputation build client trust."),
      TextRole::secondary, card));
  card->body()->addWidget(statChip(QStringLiteral("Certifications"),
                                   QString::number(_logic->heldCount()), card),
                          0, Qt::AlignLeft);
  card->body()->addWidget(_idRow(QStringLiteral("pioneer_copy_id"),
                                 QStringLiteral("Quendal ID copied — share it with new citizens"),
                                 card));
  return card;
}

// ---- guide

QWidget* PioneerScreen::_buildGuide() {
  const QString key = _logic->guideTrack();
  // Null for a key not in the table. The strip then shows a school glyph and the bare key, so
  // every use of `track` below needs its null test.
  const auto* track = PioneerLogic::track(key);
  const auto sections = academy::guideFor(key);
  auto* view = new QWidget;
  view->setObjectName(QStringLiteral("pioneer_guide"));
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::md);

  auto* strip = box(QStringLiteral("pioneer_guide_strip"), view, colors::tealTint, alpha(colors::teal, 90));
  auto* row = new QHBoxLayout;
  row->addWidget(Theme::iconLabel(track ? track->icon : QStringLiteral("school"), 26, colors::teal, strip));
  auto* name = wrapped(track ? track->label : key, TextRole::title, strip);
  name->setObjectName(QStringLiteral("pioneer_guide_name"));
  row->addWidget(name, 1);
  auto* count = textLabel(QStringLiteral("%1 topics").arg(sections.size()), TextRole::secondary, strip);
  count->setObjectName(QStringLiteral("pioneer_guide_count"));
  row->addWidget(count);
  strip->body()->addLayout(row);
  column->addWidget(strip);

  int number = 0;
  for (const auto& section : sections) {
    ++number;
    auto* topic = new QWidget(view);
    topic->setObjectName(QStringLiteral("pioneer_topic_%1").arg(number));
    auto* topicColumn = new QVBoxLayout(topic);
    topicColumn->setContentsMargins(0, 0, 0, 0);
    topicColumn->setSpacing(space::xs);
    auto* head = new QHBoxLayout;
    head->setSpacing(space::sm);
    auto* square = new QLabel(QString::number(number), topic);
    square->setFixedSize(28, 28);
    square->setAlignment(Qt::AlignCenter);
    square->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 6px;"
                                         " font-weight: 700; }")
                              .arg(Theme::css(colors::gold), Theme::css(colors::goldTint)));
    head->addWidget(square, 0, Qt::AlignTop);
    head->addWidget(wrapped(QString::fromUtf8(section.title), TextRole::bodyStrong, topic), 1);
    topicColumn->addLayout(head);
    auto* text = wrapped(QString::fromUtf8(section.body), TextRole::body, topic);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    topicColumn->addWidget(text);
    topicColumn->addWidget(divider(topic));
    column->addWidget(topic);
  }

  QPushButton* start = nullptr;
  // While a start is under way, a disabled button with a spinner stands in the same place under
  // the same name. It has no click handler, so a second start cannot be sent from it.
  if (_logic->busy()) {
    start = new QPushButton(view);
    start->setObjectName(QStringLiteral("pioneer_start"));
    Theme::setRole(start, ButtonRole::primary);
    start->setMinimumHeight(44);
    start->setEnabled(false);
    auto* spin = new QHBoxLayout(start);
    spin->addWidget(new BusyIndicator(start, 20, 2), 0, Qt::AlignCenter);
  } else {
    start = wideButton(_logic->startLabel(key), QStringLiteral("pioneer_start"),
                       ButtonRole::primary, view);
    start->setCursor(Qt::PointingHandCursor);
    connect(start, &QPushButton::clicked, this, [this, key] {
      platform::Background::detach(_logic->startAssessment(key), "PIONEER");
    });
  }
  column->addWidget(start);
  if (auto* error = _errorBox(view)) column->addWidget(error);
  auto* back = button(QStringLiteral("Back to Certifications"),
                      QStringLiteral("pioneer_back_to_certifications"), ButtonRole::text, view);
  connect(back, &QPushButton::clicked, this, [this] { _logic->goChoose(); });
  column->addWidget(back, 0, Qt::AlignHCenter);
  return view;
}

// ---- assessment

QWidget* PioneerScreen::_buildAssessment() {
  auto* view = new QWidget;
  view->setObjectName(QStringLiteral("pioneer_assessment"));
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::md);
  const auto& questions = _logic->questions();
  // This return has to come before the question is fetched below: with an empty list, index 0
  // would already be out of range. The way back is offered here because none of the usual controls
  // are built.
  if (questions.empty()) {
    column->addSpacing(space::xxl);
    auto* none = textLabel(QStringLiteral("No questions loaded"), TextRole::body, view);
    none->setObjectName(QStringLiteral("pioneer_no_questions"));
    column->addWidget(none, 0, Qt::AlignHCenter);
    auto* back = button(QStringLiteral("Back"), QStringLiteral("pioneer_assessment_back"),
                        ButtonRole::text, view);
    connect(back, &QPushButton::clicked, this, [this] { _logic->goChoose(); });
    column->addWidget(back, 0, Qt::AlignHCenter);
    return view;
  }
  const int i = _logic->current();
  const int n = static_cast<int>(questions.size());
  // Relies on the logic keeping current() between 0 and n - 1; the index is not checked here.
  const Json& q = questions[static_cast<std::size_t>(i)];

  auto* progress = new QProgressBar(view);
  progress->setObjectName(QStringLiteral("pioneer_progress"));
  progress->setRange(0, n);
  // Counts the question on show, not the answers given: the first of 15 fills 1/15, and the last
  // fills the bar before it is answered.
  progress->setValue(i + 1);
  progress->setTextVisible(false);
  progress->setFixedHeight(4);
  progress->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 2px; }"
                                         "QProgressBar::chunk { background: %2; border-radius: 2px; }")
                              .arg(Theme::css(colors::raised), Theme::css(colors::gold)));
  column->addWidget(progress);

  auto* line = new QHBoxLayout;
  auto* position = textLabel(QStringLiteral("Question %1 of %2").arg(i + 1).arg(n), TextRole::secondary, view);
  position->setObjectName(QStringLiteral("pioneer_position"));
  line->addWidget(position, 1);
  // The map holds one entry per question, so changing an answer leaves this count as it is.
  auto* answered = textLabel(QStringLiteral("%1 answered").arg(_logic->answers().size()),
                             TextRole::secondary, view);
  answered->setObjectName(QStringLiteral("pioneer_answered"));
  line->addWidget(answered);
  column->addLayout(line);

  auto* questionBox = box(QStringLiteral("pioneer_question"), view);
  auto* questionText =
      wrapped(QString::fromStdString(json::getString(q, "question")), TextRole::title, questionBox);
  questionText->setObjectName(QStringLiteral("pioneer_question_text"));
  questionBox->body()->addWidget(questionText);
  column->addWidget(questionBox);

  const auto chosen = _logic->currentAnswer();
  const auto* options = json::find(q, "options");
  // The letters are both the keys read from the question's options and the values handed to
  // choose(). An option with no text is skipped, so a question with only A and B shows two
  // buttons; with no options at all it shows none.
  for (const char* letter : {"A", "B", "C", "D"}) {
    const QString optionText =
        options ? QString::fromStdString(json::getString(*options, letter)) : QString();
    if (optionText.isEmpty()) continue;
    const QString key = QString::fromLatin1(letter);
    // `chosen` is empty until the question has been answered, so it is tested before it is read.
    // The colours below are fixed from `picked` while building, so a new choice becomes visible
    // through the next redraw.
    const bool picked = chosen && *chosen == key;
    auto* option = new RowButton(view);
    option->setObjectName(QStringLiteral("pioneer_option_") + key);
    option->setCursor(Qt::PointingHandCursor);
    option->setCheckable(true);
    option->setChecked(picked);
    option->setToolTip(QStringLiteral("Press %1").arg(key));
    option->setStyleSheet(
        QStringLiteral("QPushButton#%1 { background: %2; border: 1px solid %3; border-radius: %4px;"
                       " text-align: left; }"
                       "QPushButton#%1:hover { background: %5; }")
            .arg(option->objectName(), Theme::css(picked ? colors::goldTint : colors::surface),
                 Theme::css(picked ? colors::gold : colors::border))
            .arg(radius::control)
            .arg(Theme::css(colors::raised)));
    auto* row = new QHBoxLayout(option);
    row->setContentsMargins(space::sm, space::sm, space::sm, space::sm);
    row->setSpacing(space::sm);
    auto* square = new QLabel(key, option);
    square->setFixedSize(28, 28);
    square->setAlignment(Qt::AlignCenter);
    square->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 6px;"
                                         " font-weight: 700; }")
                              .arg(Theme::css(picked ? colors::textOnAccent : colors::textSecondary),
                                   Theme::css(picked ? colors::gold : colors::raised)));
    passClicks(square);
    row->addWidget(square, 0, Qt::AlignTop);
    auto* text = wrapped(optionText, TextRole::body, option);
    passClicks(text);
    row->addWidget(text, 1);
    connect(option, &QPushButton::clicked, this, [this, key] { _logic->choose(key); });
    column->addWidget(option);
  }

  QPushButton* main = nullptr;
  // As in the guide, the spinner button takes the place and name of the real one while the logic
  // is busy, so a click cannot submit twice.
  if (_logic->busy()) {
    main = new QPushButton(view);
    main->setObjectName(QStringLiteral("pioneer_next"));
    Theme::setRole(main, ButtonRole::primary);
    main->setMinimumHeight(44);
    main->setEnabled(false);
    auto* spin = new QHBoxLayout(main);
    spin->addWidget(new BusyIndicator(main, 20, 2), 0, Qt::AlignCenter);
  } else {
    main = wideButton(_logic->onLastQuestion() ? QStringLiteral("Submit Assessment")
                                               : QStringLiteral("Next Question →"),
                      QStringLiteral("pioneer_next"), ButtonRole::primary, view);
    // Stays disabled until the logic allows the step. Whether a click moves on or submits is
    // decided in advance(), and the label follows the same onLastQuestion().
    main->setEnabled(_logic->canAdvance());
    main->setCursor(Qt::PointingHandCursor);
    connect(main, &QPushButton::clicked, this, [this] { _logic->advance(); });
  }
  column->addWidget(main);
  if (auto* error = _errorBox(view)) column->addWidget(error);
  return view;
}

// ---- results

QWidget* PioneerScreen::_buildResults() {
  auto* view = new QWidget;
  view->setObjectName(QStringLiteral("pioneer_results"));
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::md);
  const QString key = _logic->resultTrack();
  const auto* track = PioneerLogic::track(key);
  // Captures by reference, which is fine as it is called only while this method runs. Each call
  // also adds its label to the column, so the order of the calls is the order on the page.
  const auto centred = [&](const QString& text, TextRole role, const QString& name) {
    auto* l = wrapped(text, role, view);
    l->setAlignment(Qt::AlignHCenter);
    l->setObjectName(name);
    column->addWidget(l);
    return l;
  };

  if (_logic->passed()) {
    auto* badge = new GrowingBadge(track ? track->icon : QStringLiteral("verified"), view);
    // Lets the passedAssessment handler find the badge. Without the signal it is simply painted at
    // full size.
    _badge = badge;
    column->addWidget(badge, 0, Qt::AlignHCenter);
    auto* cheer = centred(QStringLiteral("Congratulations!"), TextRole::headline,
                          QStringLiteral("pioneer_congratulations"));
    cheer->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::gold)));
    // Only %1 is a marker; the percent sign after it stays, so a score of 90 reads "Score: 90% —
    // Passed".
    centred(QStringLiteral("Score: %1% — Passed").arg(_logic->score()), TextRole::bodyStrong,
            QStringLiteral("pioneer_score"));

    auto* gold = box(QStringLiteral("pioneer_passed_box"), view, colors::goldTint, colors::gold);
    auto* label = wrapped(_logic->resultLabel(), TextRole::title, gold);
    label->setAlignment(Qt::AlignHCenter);
    label->setObjectName(QStringLiteral("pioneer_passed_label"));
    gold->body()->addWidget(label);
    auto* chip = badgeChip(PioneerLogic::badgeCode(key), true, gold);
    chip->setObjectName(QStringLiteral("pioneer_passed_code"));
    gold->body()->addWidget(chip, 0, Qt::AlignHCenter);
    // The rank is optional: an empty line adds no label, and so leaves no gap in the box.
    if (const QString rank = _logic->rankLine(); !rank.isEmpty()) {
      auto* rankLabel = textLabel(rank, TextRole::bodyStrong, gold);
      rankLabel->setObjectName(QStringLiteral("pioneer_rank"));
      gold->body()->addWidget(rankLabel, 0, Qt::AlignHCenter);
    }
    auto* note = wrapped(QStringLiteral("Badge added to your disc record permanently.\nVisible in "
                                        "all transactions and MOX Login responses."),
                         TextRole::secondary, gold);
    note->setAlignment(Qt::AlignHCenter);
    gold->body()->addWidget(note);
    column->addWidget(gold);
    centred(_logic->message(), TextRole::body, QStringLiteral("pioneer_message"));
    column->addWidget(_buildShareCard());
  } else {
    auto* cross = Theme::iconLabel(QStringLiteral("cancel"), 72, colors::red, view);
    cross->setObjectName(QStringLiteral("pioneer_not_passed_mark"));
    column->addWidget(cross, 0, Qt::AlignHCenter);
    centred(QStringLiteral("Score: %1% — Not Passed").arg(_logic->score()), TextRole::title,
            QStringLiteral("pioneer_score"));
    // Fixed text that plays no part in the outcome: the branch is chosen by the logic's passed(),
    // not by comparing the score with 85 here.
    centred(QStringLiteral("Pass mark: 85%"), TextRole::secondary, QStringLiteral("pioneer_pass_mark"));
    auto* note = box(QStringLiteral("pioneer_failed_box"), view);
    auto* message = wrapped(_logic->message(), TextRole::body, note);
    message->setAlignment(Qt::AlignHCenter);
    message->setObjectName(QStringLiteral("pioneer_message"));
    note->body()->addWidget(message);
    auto* left = wrapped(_logic->attemptsNote(), TextRole::secondary, note);
    left->setAlignment(Qt::AlignHCenter);
    left->setObjectName(QStringLiteral("pioneer_attempts_note"));
    note->body()->addWidget(left);
    column->addWidget(note);
    auto* again = button(QStringLiteral("Study Again"), QStringLiteral("pioneer_study_again"),
                         ButtonRole::primary, view);
    again->setIcon(Theme::icon(QStringLiteral("menu_book"), 18, colors::textOnAccent));
    // Leads back to the guide of the track just tried, from which a new assessment can be started.
    connect(again, &QPushButton::clicked, this, [this, key] { _logic->goGuide(key); });
    column->addWidget(again);
  }
  auto* back = button(QStringLiteral("Back to Certifications"),
                      QStringLiteral("pioneer_back_to_certifications"), ButtonRole::outlined, view);
  connect(back, &QPushButton::clicked, this, [this] { _logic->goChoose(); });
  column->addWidget(back);
  return view;
}

// Shown after a pass only. It uses the same ID row as the stats card, under another object name
// and with a notice that speaks of clients.
QWidget* PioneerScreen::_buildShareCard() {
  auto* card = box(QStringLiteral("pioneer_share"), nullptr, colors::surface, alpha(colors::teal, 90));
  card->body()->addWidget(textLabel(QStringLiteral("Offer Your Services"), TextRole::title, card));
  card->body()->addWidget(wrapped(
      QStringLiteral("Use your certifications to offer services to other citizens and charge for "
                     "them — you set the price. Share your Quendal ID so clients can find and pay "
                     "you directly."),
      TextRole::secondary, card));
  card->body()->addWidget(_idRow(QStringLiteral("pioneer_share_copy"),
                                 QStringLiteral("Quendal ID copied — share it with clients"), card));
  return card;
}

}  // namespace mox::screens

#include "pioneer_screen.moc"
