/*
 * Turns a key into a framed diagram made of widgets. Two constant tables map keys to a title and a
 * builder function, one for the general diagrams and one for the operators' guides; byKey looks
 * the key up, runs the builder and wraps the result in a DiagramFrame. General diagrams are
 * largely chains of chips and arrows, and their frame adds a sideways scroller; guides are stacked
 * from text blocks by the Guide class and wrap instead. Builders return widgets without a parent,
 * and the layout that receives such a widget takes it over.
 */
#include "academy/academy_visuals.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#include "academy/flow_layout.h"
#include "ui_kit/banner.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {
namespace {

using namespace mox::ui;

// ---- colour roles

const QColor& good() {
  return colors::green;
}
const QColor& highlight() {
  return colors::gold;
}
const QColor& warning() {
  return colors::red;
}
const QColor& info() {
  return colors::blue;
}
const QColor& dim() {
  return colors::textSecondary;
}

// Changes a copy, so the palette colour stays as it is. Boxes pair a weak fill with a stronger
// border of the same colour, for example 30 and 90 of 255, about 12% and 35%.
QColor withAlpha(QColor color, int alpha) {
  color.setAlpha(alpha);
  return color;
}

// ---- painted pieces (painted rather than styled, so that no rule reaches the texts inside)

// A rounded box with a fill and a thin border.
class TintBox : public QWidget {
 public:
  TintBox(QColor fill, QColor border, int radius, QWidget* parent = nullptr)
      : QWidget(parent), _fill(std::move(fill)), _border(std::move(border)), _radius(radius) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(_border.alpha() > 0 ? QPen(_border, 1) : QPen(Qt::NoPen));
    p.setBrush(_fill);
    // Inset by half a unit because a one-unit pen is centred on the outline: a box 100 wide is
    // drawn from 0.5 to 99.5, so the line covers whole units instead of losing its outer half at
    // the widget's edge.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), _radius, _radius);
  }

 private:
  QColor _fill;
  QColor _border;
  int _radius;
};

// A filled circle of `diameter` with one widget centred in it.
class Disc : public QWidget {
 public:
  // The layout takes over the inner widget, and the disc's size is fixed, so the content must be
  // smaller than the diameter: the 44-unit disc in noCenter holds a 24-unit glyph. The default
  // ring is an invalid colour, which means no outline.
  Disc(int diameter, QColor fill, QWidget* inside, QColor ring = QColor())
      : _fill(std::move(fill)), _ring(std::move(ring)) {
    setFixedSize(diameter, diameter);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(inside, 0, Qt::AlignCenter);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(_ring.isValid() ? QPen(_ring, 1.2) : QPen(Qt::NoPen));
    p.setBrush(_fill);
    p.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
  }

 private:
  QColor _fill;
  QColor _ring;
};

// A bar of coloured segments whose widths stand in the given ratios.
class SegmentBar : public QWidget {
 public:
  SegmentBar(std::vector<std::pair<int, QColor>> segments, int width)
      : _segments(std::move(segments)) {
    // As wide as its page allows, up to `width`.
    setMinimumWidth(160);
    setMaximumWidth(width);
    setFixedHeight(10);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    int total = 0;
    for (const auto& [share, colour] : _segments) total += share;
    const qreal gap = 3;
    // The gaps come off before the width is shared out. Shares of 30, 20 and 6 at a width of 320
    // leave 314 after two gaps of 3, and the segments become about 168, 112 and 34 wide, the
    // second starting near 171. The shares are relative weights, but they must not add up to 0, as
    // the next step divides by their sum.
    const qreal usable = width() - gap * static_cast<qreal>(_segments.size() - 1);
    qreal x = 0;
    for (const auto& [share, colour] : _segments) {
      const qreal w = usable * share / total;
      p.setPen(Qt::NoPen);
      p.setBrush(colour);
      p.drawRoundedRect(QRectF(x, 0, w, height()), 4, 4);
      x += w + gap;
    }
  }

 private:
  std::vector<std::pair<int, QColor>> _segments;
};

// A thin vertical line.
QWidget* rule(const QColor& colour, int height) {
  auto* line = new TintBox(colour, QColor(), 0);
  line->setFixedSize(1, height);
  return line;
}

// Rounds to the nearest unit, with 1 as the least, so a size cannot vanish. A chip's width of 78
// at scale 0.7 is 54.6 and becomes 55.
int scaled(int units, qreal scale) {
  return std::max(1, static_cast<int>(std::lround(units * scale)));
}

// Plain text keeps the line breaks in the words and shows characters such as < as written. With
// wrap off, the text breaks only at its own line breaks and the label needs the width of its
// longest line. The clear background lets the painted box beneath show through.
QLabel* text(const QString& t, int px, int weight, const QColor& colour, bool wrap = true) {
  auto* l = new QLabel(t);
  l->setTextFormat(Qt::PlainText);
  l->setFont(Theme::font(px, weight));
  l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(Theme::css(colour)));
  l->setWordWrap(wrap);
  return l;
}

QLabel* glyph(const QString& name, int px, const QColor& colour) {
  return Theme::iconLabel(name, px, colour);
}

// The layout is installed on the owner at once, so a widget can go through row() or column() one
// time; Qt refuses a second layout on the same widget. The margins are cleared because the style
// would add its own, and callers that want padding set it afterwards.
QHBoxLayout* row(QWidget* owner, int spacing = space::xs) {
  auto* layout = new QHBoxLayout(owner);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

QVBoxLayout* column(QWidget* owner, int spacing = space::xs, QMargins margins = {}) {
  auto* layout = new QVBoxLayout(owner);
  layout->setContentsMargins(margins);
  layout->setSpacing(spacing);
  return layout;
}

// ---- blocks of the general diagrams

// A small box: the glyph above the text, both in the border's colour (light grey when none).
QWidget* chip(const QString& icon, const QString& label, QColor border = QColor(),
              qreal scale = 1.0) {
  const QColor ink = border.isValid() ? border : colors::textSecondary;
  auto* box = new TintBox(withAlpha(colors::text, 12),
                          border.isValid() ? withAlpha(border, 170) : colors::border,
                          scaled(10, scale));
  // The width is fixed and the height is left to the text, so chips form equal columns while a
  // longer label makes a taller chip. The side margins of 4 leave 70 of the 78 units for the
  // words.
  box->setFixedWidth(scaled(78, scale));
  auto* layout = column(box, scaled(4, scale),
                        QMargins(scaled(4, scale), scaled(8, scale), scaled(4, scale),
                                 scaled(8, scale)));
  layout->addWidget(glyph(icon, scaled(22, scale), ink), 0, Qt::AlignHCenter);
  // Broken where the text says, and between words where a line is wider than the chip.
  auto* words = text(label, std::max(8, scaled(11, scale)), 500,
                     border.isValid() ? border : colors::text, true);
  words->setAlignment(Qt::AlignHCenter);
  layout->addWidget(words);
  return box;
}

// A gold arrow to the right (or down), with an optional label under it.
QWidget* arrow(bool down = false, const QString& label = {}, qreal scale = 1.0) {
  // The label is not wrapped, so its longest line sets the width of the arrow and pushes the
  // neighbours apart; a line break in the label keeps it narrow. The floor of 7 px is also what 10
  // px gives at FitRow's smallest scale.
  auto* holder = new QWidget;
  auto* layout = column(holder, 0);
  layout->addWidget(glyph(down ? QStringLiteral("arrow_downward") : QStringLiteral("arrow_forward"),
                          scaled(20, scale), highlight()),
                    0, Qt::AlignHCenter);
  if (!label.isEmpty()) {
    auto* words = text(label, std::max(7, scaled(10, scale)), 500, highlight(), false);
    words->setAlignment(Qt::AlignHCenter);
    layout->addWidget(words, 0, Qt::AlignHCenter);
  }
  return holder;
}

// Dim small text of a fixed width.
QWidget* dimNote(const QString& words, int width, qreal scale = 1.0) {
  // Wrapped text has no natural width of its own, so the width is fixed and the height follows
  // from it. Width and font scale together, which keeps the line breaks in about the same places.
  auto* l = text(words, std::max(8, scaled(11, scale)), 400, dim());
  l->setFixedWidth(scaled(width, scale));
  return l;
}

// A row of blocks read left to right, vertically centred; where the card is too narrow for all
// of them it goes on on a second line rather than hiding the last ones.
QWidget* chain(std::initializer_list<QWidget*> blocks, int spacing = space::xs) {
  // The holder takes over the blocks in the order given. A line breaks between blocks and not
  // within one, so pieces that belong together are first put into a single block, as transferFee
  // does with its fee column.
  auto* holder = new QWidget;
  auto* layout = new FlowLayout(holder, spacing, space::sm);
  for (auto* block : blocks) layout->addWidget(block);
  return holder;
}

// A row that shrinks to the width it is given, down to kMinScale of its natural size; below
// that its blocks wrap onto more lines. It is rebuilt at each scale, so its texts stay sharp.
class FitRow : public QWidget {
 public:
  static constexpr qreal kMinScale = 0.7;
  using Build = std::function<QWidget*(qreal scale)>;

  // A throw-away row is built at full size to measure the natural width, which stays the reference
  // for later scales. The builder thus runs twice here and again whenever the scale changes, so it
  // must return new widgets on each call and keep no pointers to earlier ones.
  explicit FitRow(Build build) : _build(std::move(build)) {
    _layout = row(this, 0);
    auto* natural = _build(1.0);
    // At least 1, because resizeEvent divides by this width.
    _natural = std::max(1, natural->sizeHint().width());
    delete natural;
    _rebuild(1.0);
  }
  // Reports the full-size width even while the row is shrunk. With the current width instead, a
  // row once made smaller would ask for no more than that and might not grow back when the window
  // widens.
  QSize sizeHint() const override { return {_natural, _current->sizeHint().height()}; }
  QSize minimumSizeHint() const override { return _current->minimumSizeHint(); }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    // With a natural width of 600, a width of 500 gives 0.833, and the next line rounds it down to
    // 0.80, so the row is about 480 wide and fits. Rounding to the nearest step would give 0.85,
    // or 510, which is too wide. Below 420 the scale stays at 0.7 and the blocks wrap.
    qreal scale = std::clamp(static_cast<qreal>(width()) / _natural, kMinScale, 1.0);
    scale = std::floor(scale * 20) / 20;  // in steps of 5%, so a resize rebuilds rarely
    // The scale depends on the width alone, so the new height that a rebuild brings does not by
    // itself cause another. The tolerance absorbs rounding in the real numbers.
    if (std::abs(scale - _scale) > 0.001) _rebuild(scale);
  }

 private:
  // _current is null on the first call, from the constructor. Later the old row is deleted at
  // once, so its widgets must not cause a rebuild from within their own event handlers.
  // updateGeometry() reports the changed height to the layout above; in moxLinkFlow this reaches
  // SideScroll as a layout request on its content.
  void _rebuild(qreal scale) {
    if (_current) {
      _layout->removeWidget(_current);
      delete _current;
    }
    _scale = scale;
    _current = _build(scale);
    _layout->addWidget(_current, 0, Qt::AlignLeft | Qt::AlignVCenter);
    updateGeometry();
  }

  Build _build;
  QHBoxLayout* _layout = nullptr;
  QWidget* _current = nullptr;
  int _natural = 1;
  qreal _scale = 0;
};

// A horizontal scroller for content wider than the card; as tall as its content (plus the bar
// while the bar shows).
class SideScroll : public QScrollArea {
 public:
  // setWidget() hands the content over to the scroller. Being resizable, the content fills the
  // view when there is room and keeps its minimum width when there is not, which is when the
  // horizontal bar appears. The vertical bar is off, so _fit() has to keep the height right or the
  // bottom of the content would be cut off.
  explicit SideScroll(QWidget* content) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    viewport()->setAutoFillBackground(false);
    setWidget(content);
    // setWidget() makes the content fill its background; the frame behind should show through.
    content->setAutoFillBackground(false);
    content->installEventFilter(this);
    _fit();
  }
  QSize sizeHint() const override {
    const auto inner = widget()->sizeHint();
    return {inner.width(), height()};
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QScrollArea::resizeEvent(event);
    _fit();
  }
  // Content can change its height while the scroller keeps its size, for example when a FitRow
  // rebuilds. The request is only observed here and passed on to the base class, which watches the
  // content through the same filter.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == widget() && event->type() == QEvent::LayoutRequest) _fit();
    return QScrollArea::eventFilter(watched, event);
  }

 private:
  // Finds out whether the bar is needed, how tall the content is at the width it will have, and
  // fixes the height to the sum. The call from the constructor gives a provisional result, as the
  // view has not been laid out yet; the first resize corrects it.
  void _fit() {
    auto* inner = widget();
    const bool overflow = inner->minimumSizeHint().width() > viewport()->width();
    const int bar = overflow ? horizontalScrollBar()->sizeHint().height() : 0;
    // Measured at the width the content takes: the view's, but no more than the content's
    // own limit (a diagram kept narrow wraps its captions into more lines).
    const int width = std::max(std::min(viewport()->width(), inner->maximumWidth()),
                               inner->minimumSizeHint().width());
    // The supply diagram is limited to 320, so in a view of 500 its height is asked for at 320.
    // Asked for at 500, the caption would wrap into fewer lines and the result would be too short.
    // Content whose height does not depend on its width gives its size hint.
    const int tall = inner->hasHeightForWidth() ? inner->heightForWidth(width)
                                                : inner->sizeHint().height();
    const int wanted = tall + bar;
    // setFixedHeight() can lead to another resize and so to another call of this method; the
    // comparison ends that round once the height is right.
    if (height() != wanted) setFixedHeight(wanted);
  }
};

// ---- the frames

class DiagramFrame : public TintBox {
 public:
  // Stacks a header with icon and title over the diagram and takes the diagram over. The object
  // name is visual_ plus the key, so the supply diagram can be found as visual_supply. Without the
  // sideways scroller the diagram has to fit the card by wrapping.
  DiagramFrame(const QString& key, const QString& title, const QString& icon, QWidget* diagram,
               bool sideways, QWidget* parent)
      : TintBox(withAlpha(colors::backdrop, 200), withAlpha(colors::gold, 60), radius::control,
                parent) {
    setObjectName(QStringLiteral("visual_") + key);
    auto* layout = column(this, space::sm, QMargins(space::sm, space::sm, space::sm, space::sm));
    auto* header = new QWidget;
    auto* top = row(header, space::xs);
    top->addWidget(glyph(icon, 16, highlight()), 0, Qt::AlignTop);
    // Two lines before it is cut: a guide's title on the narrowest window needs the second.
    auto* name = new ElidedLabel(2);
    name->setObjectName(QStringLiteral("diagram_title"));
    name->setFont(Theme::font(type::small, 700));
    name->setStyleSheet(
        QStringLiteral("color: %1; background: transparent;").arg(Theme::css(highlight())));
    name->setFullText(title);
    top->addWidget(name, 1);
    layout->addWidget(header);
    if (sideways) {
      layout->addWidget(new SideScroll(diagram));
    } else {
      layout->addWidget(diagram);
    }
  }
};

// General diagrams get the scroller because their chips have fixed widths and cannot be squeezed
// to fit a very narrow card.
QWidget* frame(const QString& key, const QString& title, QWidget* diagram, QWidget* parent) {
  return new DiagramFrame(key, title, QStringLiteral("auto_awesome"), diagram, true, parent);
}

// Guides go in without a scroller, since their texts wrap. A command line must not wrap and brings
// its own scroller from Guide::cmd().
QWidget* opFrame(const QString& key, const QString& title, QWidget* diagram, QWidget* parent) {
  return new DiagramFrame(key, title, QStringLiteral("menu_book"), diagram, false, parent);
}

// ---- the general diagrams

QWidget* oneHuman() {
  auto* note = new TintBox(withAlpha(good(), 30), withAlpha(good(), 90), radius::small);
  note->setFixedWidth(96);
  column(note, 0, QMargins(6, 6, 6, 6))
      ->addWidget(text(QStringLiteral("Your face locks it — even the other hand can't make a 2nd "
                                      "account."),
                       10, 500, good()));
  return chain({chip(QStringLiteral("back_hand"), QStringLiteral("Your palm\n(either hand)"),
                     highlight()),
                arrow(false, QStringLiteral("becomes")),
                chip(QStringLiteral("key"), QStringLiteral("Your private key")), arrow(),
                chip(QStringLiteral("account_balance_wallet"), QStringLiteral("ONE wallet"), good()),
                note});
}

// The fee column, a chip, a downward arrow and a chip, is built first as one block, so it moves as
// a unit when the chain wraps. No arrow leads to it from the friend's chip, as the fee is a side
// branch of the transfer.
QWidget* transferFee() {
  auto* fees = new QWidget;
  auto* stack = column(fees, 2);
  stack->addWidget(chip(QStringLiteral("percent"), QStringLiteral("Tiny fee\n(capped 1 MOX)"),
                        highlight()),
                   0, Qt::AlignHCenter);
  stack->addWidget(arrow(true, QStringLiteral("funds")), 0, Qt::AlignHCenter);
  stack->addWidget(chip(QStringLiteral("hub"), QStringLiteral("Node operators"), good()), 0,
                   Qt::AlignHCenter);
  return chain({chip(QStringLiteral("person"), QStringLiteral("You send")), arrow(),
                chip(QStringLiteral("person_pin_circle"), QStringLiteral("Friend gets\nfull amount"),
                     good()),
                fees},
               space::sm);
}

// Sets six equal green discs, in two rows of three, against a single larger red one, with a
// divider between the two blocks. The captions are not wrapped, so their lines end where the text
// says.
QWidget* noCenter() {
  auto* many = new QWidget;
  auto* left = column(many, 6);
  for (int r = 0; r < 2; ++r) {
    auto* line = new QWidget;
    auto* nodes = row(line, 6);
    for (int i = 0; i < 3; ++i) {
      nodes->addWidget(new Disc(30, withAlpha(good(), 50), glyph(QStringLiteral("hub"), 16, good()),
                                good()));
    }
    left->addWidget(line, 0, Qt::AlignHCenter);
  }
  auto* caption = text(QStringLiteral("MOX: many equal nodes,\nno centre to shut down"), 11, 600,
                       good(), false);
  caption->setAlignment(Qt::AlignHCenter);
  left->addWidget(caption, 0, Qt::AlignHCenter);

  auto* one = new QWidget;
  auto* right = column(one, 6);
  right->addWidget(new Disc(44, withAlpha(warning(), 50),
                            glyph(QStringLiteral("account_balance"), 24, warning()), warning()),
                   0, Qt::AlignHCenter);
  auto* bank = text(QStringLiteral("A bank: one centre —\nit can freeze or fail"), 11, 600,
                    warning(), false);
  bank->setAlignment(Qt::AlignHCenter);
  right->addWidget(bank, 0, Qt::AlignHCenter);
  return chain({many, rule(colors::border, 90), one}, space::md);
}

QWidget* moxLink() {
  return chain({chip(QStringLiteral("language"), QStringLiteral("Website shows\n6-digit code")),
                arrow(),
                chip(QStringLiteral("smartphone"), QStringLiteral("You confirm\nin MOX app"),
                     highlight()),
                arrow(false, QStringLiteral("signs")),
                chip(QStringLiteral("verified_user"), QStringLiteral("Logged in —\nno password sent"),
                     good()),
                dimNote(QStringLiteral("Your key never leaves your phone. One human, one account."),
                        92)});
}

// Each of the two rows finds its scale from its own natural width, so on a narrow card the long
// first row can shrink while the shorter second one is still at full size.
QWidget* moxLinkFlow() {
  auto* holder = new QWidget;
  auto* layout = column(holder, space::xs);
  const auto heading = [](const QString& words) { return text(words, 12, 700, highlight()); };
  layout->addWidget(heading(QStringLiteral("First time — you link the site once")));
  // The scale goes to each piece and to the spacing as well: a piece left at full size would make
  // the row wider than the scale promises, and it would wrap too early. The builder captures
  // nothing, so it can run again for as long as the row lives.
  layout->addWidget(new FitRow([](qreal s) {
    return chain({chip(QStringLiteral("language"),
                       QStringLiteral("Site: tap\n\"Sign in\nwith MOX\""), QColor(), s),
                  arrow(false, {}, s),
                  chip(QStringLiteral("dialpad"), QStringLiteral("shows a\n6-digit code"),
                       highlight(), s),
                  arrow(false, QStringLiteral("you read it"), s),
                  chip(QStringLiteral("smartphone"),
                       QStringLiteral("MOX app:\nConnect to\nExternal Site"), QColor(), s),
                  arrow(false, {}, s),
                  chip(QStringLiteral("password"),
                       QStringLiteral("type code,\nconfirm site,\nset password"), QColor(), s),
                  arrow(false, QStringLiteral("signs"), s),
                  chip(QStringLiteral("check_circle"),
                       QStringLiteral("Linked —\nseed never\nleft phone"), good(), s)},
                 scaled(space::xs, s));
  }));
  layout->addWidget(heading(QStringLiteral("Every time after — instant, no network needed")));
  layout->addWidget(new FitRow([](qreal s) {
    return chain({chip(QStringLiteral("login"),
                       QStringLiteral("Site: your ID\n+ that site\npassword"), QColor(), s),
                  arrow(false, QStringLiteral("checked\non the site"), s),
                  chip(QStringLiteral("bolt"), QStringLiteral("Signed in\ninstantly"), good(), s),
                  dimNote(QStringLiteral("The MOX network is not contacted on repeat logins — so "
                                         "it works even offline."),
                          104, s)},
                 scaled(space::xs, s));
  }));
  return holder;
}

// The bar and the labels under it are kept in step by hand: both use the weights 30, 20 and 6, and
// the spacing of 3 between labels equals the bar's gap. The first two weights are the millions
// named in the labels; the 6 is just a width, as the wallets' label names no amount. A change to
// one list has to be made in the other.
QWidget* supply() {
  auto* holder = new QWidget;
  holder->setMaximumWidth(320);
  auto* layout = column(holder, 6);
  const std::vector<std::pair<int, QColor>> segments{
      {30, good()}, {20, highlight()}, {6, colors::text}};
  layout->addWidget(new SegmentBar(segments, 320));
  auto* labels = new QWidget;
  auto* under = row(labels, 3);
  const struct {
    const char* words;
    QColor colour;
    int share;
  } parts[] = {{"30M\nEnrollment\nrewards", good(), 30},
               {"20M\nOperator\npool", highlight(), 20},
               {"Citizen\nwallets", colors::text, 6}};
  for (const auto& part : parts) {
    auto* l = text(QString::fromUtf8(part.words), 10, 600, part.colour, false);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    under->addWidget(l, part.share, Qt::AlignTop);
  }
  layout->addWidget(labels);
  layout->addWidget(text(QStringLiteral("Fixed forever at 50,000,000 MOX. Every MOX is in a pool or "
                                        "a wallet — no one can mint more. You can verify it live "
                                        "on the Economy screen."),
                         11, 400, dim()));
  return holder;
}

QWidget* runNode() {
  return chain({chip(QStringLiteral("computer"), QStringLiteral("Your PC\n(bundled node)")),
                arrow(false, QStringLiteral("via")),
                chip(QStringLiteral("vpn_lock"), QStringLiteral("Tailscale\nFunnel (free)"),
                     highlight()),
                arrow(),
                chip(QStringLiteral("language"), QStringLiteral("Reachable\nworldwide"), good()),
                arrow(false, QStringLiteral("earns")),
                chip(QStringLiteral("savings"), QStringLiteral("MOX for\nuptime"), good())});
}

QWidget* operatorIncome() {
  // A small label over a large figure, in a box tinted with the figure's colour. The percentages
  // are texts passed in below and are not computed, so a changed payout rule has to be entered
  // there by hand.
  const auto tile = [](const QString& label, const QString& share, const QColor& colour) {
    auto* box = new TintBox(withAlpha(colour, 28), withAlpha(colour, 110), radius::small);
    box->setFixedWidth(64);
    auto* layout = column(box, 2, QMargins(6, 8, 6, 8));
    auto* top = text(label, 10, 500, dim(), false);
    top->setAlignment(Qt::AlignHCenter);
    layout->addWidget(top);
    auto* big = text(share, 18, 800, colour, false);
    big->setAlignment(Qt::AlignHCenter);
    layout->addWidget(big);
    return box;
  };
  return chain({tile(QStringLiteral("1st node"), QStringLiteral("100%"), good()),
                tile(QStringLiteral("2nd"), QStringLiteral("25%"), highlight()),
                tile(QStringLiteral("3rd"), QStringLiteral("25%"), highlight()),
                tile(QStringLiteral("4th+"), QStringLiteral("0%"), warning()),
                dimNote(QStringLiteral("Diminishing on purpose — nobody can farm nodes to "
                                       "dominate."),
                        92)});
}

// ---- blocks of the operator guides

class Guide {
 public:
  // The holder has no parent and this class never deletes it: done() hands it to the caller, who
  // must place it in a layout. The block methods append to the holder from top to bottom and
  // return the object, so the order of the calls is the order on the page. A guide is a temporary
  // that lives to the end of the return statement, long enough for done() to give the pointer
  // away.
  Guide() : _holder(new QWidget) { _layout = column(_holder, space::xs); }
  QWidget* done() { return _holder; }

  Guide& head(const QString& words) {
    auto* l = text(words.toUpper(), type::caption, 700, highlight());
    // Qt style sheets have no letter spacing, so the font is copied, changed and set again. That
    // works because the label's sheet names no font; one given there would win over setFont().
    QFont f = l->font();
    f.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
    l->setFont(f);
    l->setObjectName(QStringLiteral("diagram_heading"));
    _layout->addSpacing(space::xxs);
    _layout->addWidget(l);
    return *this;
  }
  Guide& dimText(const QString& words) {
    _layout->addWidget(text(words, type::small, 400, dim()));
    return *this;
  }
  // The caller gives the number, so steps can run on across headings, as in the cloud guides, or
  // start again at 1, as in the second path of the Windows guide. The accent colours the disc
  // alone, and the disc stays beside the first line when the words wrap.
  Guide& step(int number, const QString& words, const QColor& accent = highlight()) {
    auto* line = new QWidget;
    line->setObjectName(QStringLiteral("diagram_step"));
    auto* layout = row(line, space::xs);
    auto* digit = text(QString::number(number), 11, 800, colors::textOnAccent, false);
    digit->setObjectName(QStringLiteral("diagram_step_number"));
    digit->setAlignment(Qt::AlignCenter);
    layout->addWidget(new Disc(22, accent, digit), 0, Qt::AlignTop);
    layout->addWidget(text(words, type::small, 400, colors::text), 1);
    _layout->addWidget(line);
    return *this;
  }
  Guide& note(const QString& icon, const QString& words, const QColor& colour) {
    auto* box = new TintBox(withAlpha(colour, 30), withAlpha(colour, 100), radius::small);
    auto* layout = row(box, space::xs);
    layout->setContentsMargins(space::xs, space::xs, space::xs, space::xs);
    layout->addWidget(glyph(icon, 16, colour), 0, Qt::AlignTop);
    layout->addWidget(text(words, type::small, 500, colour), 1);
    _layout->addWidget(box);
    return *this;
  }
  // The label does not wrap, because a command broken over two lines could be read as two
  // commands; a long one scrolls sideways instead. The text can be selected with the mouse and so
  // copied into a terminal.
  Guide& cmd(const QString& command) {
    auto* box = new TintBox(colors::backdrop, colors::border, radius::small);
    auto* layout = column(box, 0, QMargins(space::xs, 6, space::xs, 6));
    auto* l = new QLabel(command);
    l->setObjectName(QStringLiteral("diagram_command"));
    l->setTextFormat(Qt::PlainText);
    l->setFont(Theme::monoFont(type::small));
    l->setStyleSheet(
        QStringLiteral("color: %1; background: transparent;").arg(Theme::css(good())));
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(new SideScroll(l));
    _layout->addWidget(box);
    return *this;
  }
  // The fixed width of 40 makes the purposes start at the same place for 22 as for 7771. The open
  // flag picks the wording and colour of the pill, which is advice to the reader; no port is
  // tested.
  Guide& port(int number, const QString& purpose, bool open) {
    auto* line = new QWidget;
    auto* layout = row(line, space::xs);
    auto* digits = text(QString::number(number), type::small, 800, highlight(), false);
    digits->setFixedWidth(40);
    layout->addWidget(digits, 0, Qt::AlignVCenter);
    layout->addWidget(text(purpose, type::small, 400, colors::text), 1, Qt::AlignVCenter);
    layout->addWidget(pill(open ? QStringLiteral("OPEN") : QStringLiteral("CLOSED"),
                           open ? good() : warning()),
                      0, Qt::AlignVCenter);
    _layout->addWidget(line);
    return *this;
  }
  Guide& provider(const QString& icon, const QString& name, const QString& tag,
                  const QString& detail, const QColor& colour) {
    auto* box = new TintBox(withAlpha(colour, 26), withAlpha(colour, 100), radius::small);
    auto* layout = row(box, space::sm);
    layout->setContentsMargins(space::sm, space::xs, space::sm, space::xs);
    layout->addWidget(glyph(icon, 22, colour), 0, Qt::AlignTop);
    auto* words = new QWidget;
    auto* lines = column(words, 2);
    lines->addWidget(text(name, type::body, 700, colors::text));
    lines->addWidget(text(tag, type::small, 600, colour));
    lines->addWidget(text(detail, type::small, 400, dim()));
    layout->addWidget(words, 1);
    _layout->addWidget(box);
    return *this;
  }
  Guide& door(const QString& number, const QString& icon, const QString& name,
              const QString& detail) {
    auto* box = new TintBox(withAlpha(highlight(), 24), withAlpha(highlight(), 90), radius::small);
    auto* layout = row(box, space::sm);
    layout->setContentsMargins(space::sm, space::xs, space::sm, space::xs);
    layout->addWidget(glyph(icon, 22, highlight()), 0, Qt::AlignTop);
    auto* words = new QWidget;
    auto* lines = column(words, 2);
    lines->addWidget(text(number + QStringLiteral("  ") + name, type::body, 700, colors::text));
    lines->addWidget(text(detail, type::small, 400, dim()));
    layout->addWidget(words, 1);
    _layout->addWidget(box);
    return *this;
  }

  static QWidget* pill(const QString& words, const QColor& colour) {
    auto* box = new TintBox(withAlpha(colour, 40), withAlpha(colour, 120), 9);
    auto* layout = row(box, 0);
    layout->setContentsMargins(space::xs, 2, space::xs, 2);
    layout->addWidget(text(words, 10, 800, colour, false));
    return box;
  }

 private:
  QWidget* _holder;
  QVBoxLayout* _layout = nullptr;
};

// The words go through fromUtf8() because some hold characters beyond ASCII, such as the ellipsis
// in "Reachable at: …".
QString quoted(const char* words) {
  return QStringLiteral("\"") + QString::fromUtf8(words) + QStringLiteral("\"");
}

// The colours sort the choices: green for Oracle and the home PC, blue for Google, gold for AWS,
// whose free period ends. The two notes at the end hold for whichever host is chosen, and the red
// one rules out ARM machines.
QWidget* providers() {
  return Guide()
      .provider(QStringLiteral("verified"), QStringLiteral("Oracle Cloud — Always Free"),
                QStringLiteral("Free forever · recommended"),
                QStringLiteral("No 12-month expiry. Pick shape VM.Standard.E2.1.Micro (AMD)."),
                good())
      .provider(QStringLiteral("cloud"), QStringLiteral("Google Cloud — e2-micro"),
                QStringLiteral("Always-free tier · x86_64"),
                QStringLiteral("Free in us-west1/central1/east1. Watch billing alerts."), info())
      .provider(QStringLiteral("shopping_cart"), QStringLiteral("Amazon AWS — t3.micro"),
                QStringLiteral("Free 12 months only"),
                QStringLiteral("Fine to learn on; becomes paid after a year. Not ideal for a "
                               "permanent node."),
                highlight())
      .provider(QStringLiteral("computer"), QStringLiteral("Your Windows PC — at home"),
                QStringLiteral("Free · no VPS · easiest"),
                QStringLiteral("Install the MOX app, toggle Run-a-Node. See the Windows guide."),
                good())
      .note(QStringLiteral("memory"),
            QStringLiteral("Pick an x86_64 (Intel/AMD) shape — NOT ARM (Oracle Ampere / AWS "
                           "Graviton). The node ships an x86_64 runtime and will not start on "
                           "ARM."),
            warning())
      .note(QStringLiteral("info"),
            QStringLiteral("Any provider works (paid droplets, a home server, an x86 box) as long "
                           "as it has a public IPv4 and you can open the ports."),
            info())
      .done();
}

// The full list of ports: 443, 7771, 80 and 22 open, 8080 closed. The Google, Amazon and Oracle
// guides repeat the four open ones in their own steps, so a changed port has to be changed there
// too.
QWidget* firewall() {
  return Guide()
      .dimText(QStringLiteral("Most clouds block ports in TWO places. Open both or citizens cannot "
                              "reach your node."))
      .door(QStringLiteral("Door 1"), QStringLiteral("cloud"), QStringLiteral("Cloud firewall"),
            QStringLiteral("Security List (Oracle) · Security Group (AWS) · VPC firewall rule "
                           "(Google). Set in the provider console."))
      .door(QStringLiteral("Door 2"), QStringLiteral("dns"), QStringLiteral("Machine firewall"),
            QStringLiteral("Ubuntu iptables / ufw on the box itself. Oracle images ship this "
                           "closed — the #1 ") +
                quoted("why can nobody reach me") + QStringLiteral(" cause."))
      .head(QStringLiteral("Open these ports inbound (TCP, source 0.0.0.0/0)"))
      .port(443, QStringLiteral("Citizens connect here (main)"), true)
      .port(7771, QStringLiteral("Peer mesh — node to node"), true)
      .port(80, QStringLiteral("Snap download + health"), true)
      .port(22, QStringLiteral("SSH — admin (limit to your IP)"), true)
      .port(8080, QStringLiteral("Dashboard — LOCAL only"), false)
      .note(QStringLiteral("lock"),
            QStringLiteral("Never expose 8080 to the internet — it is the private node dashboard "
                           "and is meant to stay on localhost."),
            warning())
      .done();
}

QWidget* gcp() {
  return Guide()
      .head(QStringLiteral("Create the instance"))
      .step(1, QStringLiteral("Compute Engine → VM instances → Create. Region us-west1 / "
                              "us-central1 / us-east1, machine type e2-micro (always-free)."))
      .step(2, QStringLiteral("Boot disk: Ubuntu 22.04 LTS (x86_64). Allow HTTP/HTTPS if asked. "
                              "Create — copy the External IP."))
      .head(QStringLiteral("Open the ports (VPC firewall)"))
      .step(3, QStringLiteral("VPC network → Firewall → Create firewall rule."))
      .step(4, QStringLiteral("Direction Ingress · Targets: All instances · Source IPv4 ranges "
                              "0.0.0.0/0."))
      .step(5, QStringLiteral("Protocols/ports → TCP → type: 443,7771,80,22 → Create."))
      .step(6, QStringLiteral("GCP Ubuntu images do not ship an extra host firewall, so Door 2 is "
                              "usually already open — verify you can reach port 443 after "
                              "installing."))
      .note(QStringLiteral("warning"),
            QStringLiteral("GCP free instances have been billing-terminated before — set a Budget "
                           "alert at $1 so an accident cannot silently run up a bill."),
            highlight())
      .done();
}

QWidget* aws() {
  return Guide()
      .head(QStringLiteral("Launch the instance"))
      .step(1, QStringLiteral("EC2 → Launch instance. AMI: Ubuntu 22.04 LTS (64-bit x86). Type: "
                              "t3.micro or t2.micro (free-tier eligible)."))
      .step(2, QStringLiteral("Create/choose a key pair (download the .pem — it is your SSH key). "
                              "Launch — note the Public IPv4."))
      .head(QStringLiteral("Open the ports (Security Group)"))
      .step(3, QStringLiteral("EC2 → Network & Security → Security Groups → select this "
                              "instance's group → Inbound rules → Edit."))
      .step(4, QStringLiteral("Add rule → Custom TCP → Port 443 → Source Anywhere-IPv4 "
                              "(0.0.0.0/0). Repeat for 7771 and 80."))
      .step(5, QStringLiteral("Keep the SSH (22) rule; tighten its source to My IP. Save rules."))
      .note(QStringLiteral("schedule"),
            QStringLiteral("AWS free tier is only 12 months — great to learn on, but for a "
                           "permanent node prefer Oracle Always Free (no expiry)."),
            highlight())
      .done();
}

// Both doors are opened by hand here: steps 4 and 5 in the console, step 6 on the machine. Step 2
// has the red accent because the wrong shape gives an ARM machine, which providers() rules out.
QWidget* oracle() {
  // The commands insert at position 6 instead of appending, because iptables acts on the first
  // rule that decides a packet, and an ACCEPT behind a rule that rejects everything would not be
  // reached. Each insertion pushes the one before it down a place. The save comes last: until then
  // the rules exist in the running system alone and would be gone after a restart.
  return Guide()
      .note(QStringLiteral("star"),
            QStringLiteral("Recommended host: free forever, no 12-month expiry."), good())
      .head(QStringLiteral("Create the instance"))
      .step(1, QStringLiteral("Compute → Instances → Create. Image: Canonical Ubuntu 22.04."))
      .step(2,
            QStringLiteral("Change shape → AMD → VM.Standard.E2.1.Micro (Always-Free-eligible). "
                           "Do NOT pick Ampere A1 — that is ARM."),
            warning())
      .step(3, QStringLiteral("Assign a public IPv4 = Yes. Paste your SSH public key. Create — "
                              "copy the Public IP."))
      .head(QStringLiteral("Door 1 — cloud Security List"))
      .step(4, QStringLiteral("Networking → Virtual Cloud Networks → your VCN → Security Lists → "
                              "Default → Add Ingress Rules."))
      .step(5, QStringLiteral("For each of 22, 80, 443, 7771: Source 0.0.0.0/0 · IP Protocol TCP "
                              "· that Destination Port."))
      .head(QStringLiteral("Door 2 — the box's own firewall"))
      .step(6, QStringLiteral("SSH in, then run (Oracle images block these by default):"))
      .cmd(QStringLiteral("sudo iptables -I INPUT 6 -p tcp --dport 443 -j ACCEPT"))
      .cmd(QStringLiteral("sudo iptables -I INPUT 6 -p tcp --dport 7771 -j ACCEPT"))
      .cmd(QStringLiteral("sudo iptables -I INPUT 6 -p tcp --dport 80 -j ACCEPT"))
      .cmd(QStringLiteral("sudo netfilter-persistent save"))
      .note(QStringLiteral("priority_high"),
            QStringLiteral("Skipping Door 2 is the classic Oracle mistake — the console shows the "
                           "ports ") +
                quoted("open") + QStringLiteral(" but the box still drops them."),
            warning())
      .done();
}

// The example nodes of the download commands sit in the address ranges kept for documentation.
QWidget* snap() {
  // The second download is saved with -o b.snap because -O would use the same name again and
  // overwrite the first file, leaving nothing to compare. The comparison stands before the
  // install, since --dangerous makes snapd accept a file without a store signature. snapd itself
  // comes before the snap that needs it.
  return Guide()
      .head(QStringLiteral("Download from a live node"))
      .step(1, QStringLiteral("The node software is served by the network itself — no GitHub, no "
                              "app store. Pull it from a running node:"))
      .cmd(QStringLiteral("curl -O http://192.0.2.10/mox-relay.snap"))
      .head(QStringLiteral("Verify it is authentic"))
      .step(2, QStringLiteral("Download the SAME file from a second node and compare hashes — "
                              "they must match, which proves no one tampered with it:"))
      .cmd(QStringLiteral("curl -o b.snap http://198.51.100.20/mox-relay.snap"))
      .cmd(QStringLiteral("sha256sum mox-relay.snap b.snap"))
      .head(QStringLiteral("Install"))
      .step(3, QStringLiteral("Install snapd if missing, then install the snap (--dangerous = not "
                              "from the Store, by design; --devmode = unconfined for now):"))
      .cmd(QStringLiteral("sudo apt-get install -y snapd"))
      .cmd(QStringLiteral("sudo snap install --dangerous --devmode mox-relay.snap"))
      .head(QStringLiteral("Configure your node identity"))
      .step(4, QStringLiteral("Stop it, edit the .env, then start again:"))
      .cmd(QStringLiteral("sudo nano /var/snap/mox-relay/current/.env"))
      .step(5, QStringLiteral("Set RELAY_ID (a name you choose), RELAY_IP (this box's public IP), "
                              "and leave RELAY_POOL_IPS as the live nodes so you find the mesh on "
                              "first boot."))
      .head(QStringLiteral("Watch it join"))
      .step(6, QStringLiteral("Follow the boot log — you want to see it load identity, bind the "
                              "ports, and connect to peers:"))
      .cmd(QStringLiteral("sudo snap logs -f mox-relay.mox-relay"))
      .note(QStringLiteral("savings"),
            QStringLiteral("Once it converges and stays continuously up for the qualifying period "
                           "(~3 weeks), your node starts earning the operator payout."),
            good())
      .done();
}

// Two alternative paths and not one sequence, so the numbering starts again at 1 for the second,
// whose discs are blue instead of gold. quoted() sets off the wording that the reader will meet in
// the app.
QWidget* windows() {
  return Guide()
      .dimText(QStringLiteral("No VPS, no Linux, no firewall edits — the MOX app is itself a full "
                              "node."))
      .head(QStringLiteral("Path A — normal home broadband"))
      .step(1, QStringLiteral("Install the MOX app (MoxNode.exe) and sign in / restore your "
                              "wallet."))
      .step(2, QStringLiteral("Open the Node tab → the ") + quoted("Run a Node") +
                   QStringLiteral(" card. Leave Reachability = Auto."))
      .step(3, QStringLiteral("Toggle Run a Node → ON. It opens your router by UPnP, or relays "
                              "through the mesh if it can't. When live it shows ") +
                   quoted("Reachable at: …") + QStringLiteral("."))
      .note(QStringLiteral("bolt"),
            QStringLiteral("That is the whole setup for most people. Keep the PC on — uptime is "
                           "what earns."),
            good())
      .head(QStringLiteral("Path B — hotspot / CGNAT / can't port-forward"))
      .step(1,
            QStringLiteral("Make a free Tailscale account (https://login.tailscale.com/start) and "
                           "install Tailscale for Windows; log in once."),
            info())
      .step(2,
            QStringLiteral("In the MOX app: Node tab → set Reachability = Tailscale Funnel → "
                           "toggle ON."),
            info())
      .step(3,
            QStringLiteral("First time only, tap ") + quoted("Enable Tailscale Funnel") +
                QStringLiteral(" and click Approve in the browser. The app then serves at "
                               "wss://your-pc.your-tailnet.ts.net."),
            info())
      .note(QStringLiteral("language"),
            QStringLiteral("Funnel gives you a stable public HTTPS address for free, over an "
                           "outbound-only connection — citizens reach you on 443 with no "
                           "port-forward."),
            info())
      .done();
}

// The builder is a plain function pointer, so a table holds no widgets: a diagram is made when it
// is asked for, and anew each time.
struct Entry {
  const char* title;
  QWidget* (*diagram)();
};

// A new general diagram needs a builder function and a row here; byKey() and keys() then include
// it. std::map sorts by key, so keys() starts with mox_link and mox_link_flow and not with the
// first row written here.
const std::map<QString, Entry>& general() {
  static const std::map<QString, Entry> table{
      {QStringLiteral("one_human"), {"One human → one identity", &oneHuman}},
      {QStringLiteral("transfer_fee"), {"Where your transfer fee goes", &transferFee}},
      {QStringLiteral("no_center"), {"A network with no centre", &noCenter}},
      {QStringLiteral("mox_link"), {"Signing in with MOX", &moxLink}},
      {QStringLiteral("mox_link_flow"), {"How a MOX Link login works", &moxLinkFlow}},
      {QStringLiteral("supply"), {"The fixed 50,000,000 supply", &supply}},
      {QStringLiteral("run_node"), {"Running a home node", &runNode}},
      {QStringLiteral("operator_income"), {"How operators earn", &operatorIncome}},
  };
  return table;
}

// Separate from general() because each of the two classes searches one table and uses its own
// frame. A key from this table is unknown to AcademyVisuals.
const std::map<QString, Entry>& operatorGuides() {
  static const std::map<QString, Entry> table{
      {QStringLiteral("op_providers"), {"Where to run your node", &providers}},
      {QStringLiteral("op_firewall"), {"Two doors must open — the firewall", &firewall}},
      {QStringLiteral("op_gcp"), {"Google Cloud — open the ports", &gcp}},
      {QStringLiteral("op_aws"), {"Amazon AWS — open the ports", &aws}},
      {QStringLiteral("op_oracle"), {"Oracle Cloud — open BOTH layers", &oracle}},
      {QStringLiteral("op_snap"), {"Install the node software (snap)", &snap}},
      {QStringLiteral("op_windows"), {"Run a node on Windows — no VPS", &windows}},
  };
  return table;
}

}  // namespace

// Returns nullptr for a key that is not in the table, so the caller has to check before placing
// the result. The builder runs after the key is found. The frame belongs to the parent, or to the
// caller when there is none.
QWidget* AcademyVisuals::byKey(const QString& key, QWidget* parent) {
  const auto& table = general();
  const auto it = table.find(key);
  if (it == table.end()) return nullptr;
  return frame(key, QString::fromUtf8(it->second.title), it->second.diagram(), parent);
}

// Read from the same table that byKey() searches, so a key from this list can be looked up there.
QStringList AcademyVisuals::keys() {
  QStringList out;
  for (const auto& [key, entry] : general()) out << key;
  return out;
}

// The same lookup on the guides' table, with nullptr for an unknown key; the frame has the book
// icon and no outer scroller.
QWidget* AcademyOperatorVisuals::byKey(const QString& key, QWidget* parent) {
  const auto& table = operatorGuides();
  const auto it = table.find(key);
  if (it == table.end()) return nullptr;
  return opFrame(key, QString::fromUtf8(it->second.title), it->second.diagram(), parent);
}

// Sorted by key, so op_aws comes first and op_windows last, whatever the order of the rows in the
// table.
QStringList AcademyOperatorVisuals::keys() {
  QStringList out;
  for (const auto& [key, entry] : operatorGuides()) out << key;
  return out;
}

}  // namespace mox::screens
