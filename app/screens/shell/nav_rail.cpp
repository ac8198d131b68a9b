/*
 * Draws the navigation column and turns clicks into tab indexes. A click on an item only emits
 * selected; the highlight moves when the owner calls setCurrent. The compact flag is passed from
 * the rail to its items and changes their size and drawing, while the rail hides the brand name
 * and the footer. Positions are worked out by hand in _place, and each item paints its own
 * background, icon, text and badge.
 */
#include "shell/nav_rail.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "ui_kit/brand_mark.h"
#include "ui_kit/format.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using namespace mox::ui;

namespace {
// The item heights serve both sizeHint and _place, and the fixed offsets in paintEvent are fitted
// to them, so a change here needs a look at all three.
constexpr int kItemHeight = 44;
constexpr int kItemGap = 4;
constexpr int kIcon = 22;
constexpr int kSideInset = 12;
constexpr int kBrandHeight = 64;
constexpr int kFooterHeight = 64;
constexpr int kRailItemHeight = 60;

// The key becomes the item's object name. The icon is a text that turns into a symbol only when
// drawn in the icon font.
struct Entry {
  const char* key;
  const char* label;
  const char* icon;
};
// The position is the index that selected carries, so the order must match ShellTab.
constexpr Entry kEntries[] = {
    {"nav_home", "Home", "account_balance_wallet"},
    {"nav_messages", "Messages", "forum"},
    {"nav_vault", "Vault", "lock"},
    {"nav_governance", "Governance", "how_to_vote"},
    {"nav_academy", "Academy", "school"},
    {"nav_profile", "Profile", "person"},
};

// The same colour with an opacity from 0 to 255: 26 is about a tenth, 12 about a twentieth.
QColor alpha(const QColor& color, int a) {
  return QColor(color.red(), color.green(), color.blue(), a);
}
}  // namespace

NavItem::NavItem(const QString& label, const QString& icon, QWidget* parent)
    : QAbstractButton(parent), _icon(icon) {
  setText(label);
  setAccessibleName(label);
  // In the compact rail the caption may be cut short; the tooltip still gives the whole label.
  setToolTip(label);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
}

void NavItem::setCompact(bool compact) {
  _compact = compact;
  updateGeometry();
  update();
}

void NavItem::setSelected(bool selected) {
  _selected = selected;
  // Selection is otherwise shown by colour and weight alone, which a screen reader cannot pass on.
  setAccessibleDescription(selected ? QStringLiteral("selected") : QString());
  update();
}

// A negative count becomes 0, and 0 draws no badge.
void NavItem::setBadge(int count) {
  _badge = std::max(0, count);
  update();
}

QSize NavItem::sizeHint() const {
  return _compact ? QSize(NavRail::kRailWidth, kRailItemHeight)
                  : QSize(NavRail::kSideWidth, kItemHeight);
}

void NavItem::enterEvent(QEnterEvent*) {
  _hovered = true;
  update();
}

void NavItem::leaveEvent(QEvent*) {
  _hovered = false;
  update();
}

// Paints from back to front: tint, focus ring, icon and label, then the badge, which in compact
// form overlaps the icon.
void NavItem::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  const QColor ink = _selected ? colors::gold : colors::textSecondary;
  const QRectF box = _compact ? QRectF(rect()).adjusted(6, 2, -6, -2)
                              : QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  if (_selected || _hovered) {
    QPainterPath shape;
    shape.addRoundedRect(box, radius::control - 2, radius::control - 2);
    // Selection wins over hover, so pointing at the selected item does not change its tint.
    painter.fillPath(shape, _selected ? alpha(colors::gold, 26) : alpha(colors::text, 12));
  }
  // A property that was not set reads as false, so there is no ring by default.
  if (property("focusRing").toBool()) {
    painter.setPen(QPen(colors::teal, 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(box.adjusted(1, 1, -1, -1), radius::control - 2, radius::control - 2);
  }

  QRectF iconBox;
  if (_compact) {
    // In an item 60 high the icon covers 10 to 32 and the caption 35 to 51. The caption is
    // shortened to leave 4 pixels at each side.
    iconBox = QRectF((width() - kIcon) / 2.0, 10, kIcon, kIcon);
    painter.setFont(Theme::font(type::caption, _selected ? 600 : 500));
    painter.setPen(ink);
    const QRectF caption(0, iconBox.bottom() + 3, width(), 16);
    painter.drawText(caption, Qt::AlignHCenter | Qt::AlignTop,
                     painter.fontMetrics().elidedText(text(), Qt::ElideRight, width() - 8));
  } else {
    if (_selected) {
      painter.fillRect(QRectF(box.left(), box.top() + 10, 3, box.height() - 20), colors::gold);
    }
    iconBox = QRectF(16, (height() - kIcon) / 2.0, kIcon, kIcon);
    painter.setFont(Theme::font(type::bodyLarge, _selected ? 600 : 500));
    painter.setPen(_selected ? colors::gold : colors::text);
    // The label starts at 52 and ends 46 pixels before the right edge, which keeps that strip for
    // the badge.
    painter.drawText(QRectF(iconBox.right() + 14, 0, width() - iconBox.right() - 60, height()),
                     Qt::AlignVCenter | Qt::AlignLeft, text());
  }
  // Without the icon font the icon's name would appear as plain words, so nothing is drawn.
  if (Theme::iconsAvailable()) {
    painter.setFont(Theme::iconFont(kIcon));
    painter.setPen(ink);
    painter.drawText(iconBox, Qt::AlignCenter, _icon);
  }

  if (_badge > 0) {
    // 99 is shown in full, 100 and above as 99+.
    const QString count = _badge > 99 ? QStringLiteral("99+") : QString::number(_badge);
    painter.setFont(Theme::font(type::caption, 700));
    const int textWidth = painter.fontMetrics().horizontalAdvance(count);
    // The least width of 18 equals the compact pill's height, so a narrow digit gets a circle: a
    // text 6 wide would need 16 and gets 18, one 20 wide gets 30.
    const qreal w = std::max(18, textWidth + 10);
    const QRectF pill = _compact ? QRectF(iconBox.right() - 6, iconBox.top() - 6, w, 18)
                                 : QRectF(width() - 12 - w, (height() - 20) / 2.0, w, 20);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colors::gold);
    painter.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
    painter.setPen(colors::textOnAccent);
    painter.drawText(pill, Qt::AlignCenter, count);
  }
}

NavRail::NavRail(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("nav_rail"));
  _brand = new QWidget(this);
  auto* brandRow = new QHBoxLayout(_brand);
  brandRow->setContentsMargins(0, 0, 0, 0);
  brandRow->setSpacing(space::sm);
  brandRow->addWidget(new BrandMark(36, false, _brand));
  _brandName = new QLabel(QStringLiteral("MOX Node"), _brand);
  Theme::setRole(_brandName, TextRole::title);
  brandRow->addWidget(_brandName, 1);

  for (int i = 0; i < static_cast<int>(std::size(kEntries)); ++i) {
    auto* entry = new NavItem(QString::fromUtf8(kEntries[i].label),
                              QString::fromUtf8(kEntries[i].icon), this);
    entry->setObjectName(QString::fromUtf8(kEntries[i].key));
    // The index is captured by value, so each item keeps its own.
    connect(entry, &NavItem::clicked, this, [this, i] { Q_EMIT selected(i); });
    _items.push_back(entry);
  }

  _footer = new QWidget(this);
  auto* footer = new QVBoxLayout(_footer);
  footer->setContentsMargins(0, 0, 0, 0);
  footer->setSpacing(space::xxs);
  _connection = new Chip(QString(), colors::red, _footer);
  _connection->setObjectName(QStringLiteral("shell_connection"));
  _connection->setIcon(QStringLiteral("circle"));
  footer->addWidget(_connection, 0, Qt::AlignLeft);
  _citizenId = new QLabel(_footer);
  _citizenId->setObjectName(QStringLiteral("shell_id"));
  Theme::setRole(_citizenId, TextRole::mono);
  // The ID is shown literally; characters that look like markup are not interpreted.
  _citizenId->setTextFormat(Qt::PlainText);
  footer->addWidget(_citizenId);

  // The chip was made without text, so this call gives it its first wording, colour and width.
  setConnected(false);
  setCurrent(0);
}

void NavRail::setCompact(bool compact) {
  _compact = compact;
  for (auto* entry : _items) entry->setCompact(compact);
  _brandName->setVisible(!compact);
  _footer->setVisible(!compact);
  // Called directly, because a change of form need not come with a change of size and thus a
  // resize event.
  _place();
  update();
}

void NavRail::setCurrent(int index) {
  _current = index;
  for (int i = 0; i < static_cast<int>(_items.size()); ++i) _items[i]->setSelected(i == index);
}

// An index outside the entries makes at() throw.
void NavRail::setBadge(int index, int count) {
  _items.at(static_cast<size_t>(index))->setBadge(count);
}

void NavRail::setConnected(bool connected) {
  _connection->setText(connected ? QStringLiteral("Connected") : QStringLiteral("Offline"));
  _connection->setColor(connected ? colors::teal : colors::red);
  // The width is fixed, so it has to be measured again after each change of wording; Connected and
  // Offline differ in length.
  _connection->setFixedWidth(_connection->sizeHint().width());
}

// The label has the formatted ID and the tooltip the ID as given; an empty ID is shown as a dash.
void NavRail::setOwnId(const QString& id) {
  _citizenId->setText(id.isEmpty() ? QStringLiteral("—") : fmt::idHub(id));
  _citizenId->setToolTip(id);
}

void NavRail::resizeEvent(QResizeEvent*) {
  _place();
}

void NavRail::_place() {
  if (_compact) {
    // The brand area shrinks to the 36-pixel mark, centred, as its name is hidden in this form.
    _brand->setGeometry((width() - 36) / 2, space::md, 36, 36);
    int y = kBrandHeight + space::sm;
    for (auto* entry : _items) {
      // One pixel short of the full width, so that the border line drawn by the rail stays
      // visible. Each item starts 64 below the one before.
      entry->setGeometry(0, y, width() - 1, kRailItemHeight);
      y += kRailItemHeight + kItemGap;
    }
    return;
  }
  _brand->setGeometry(space::md + 4, space::md, width() - 2 * space::md, kBrandHeight - space::md);
  int y = kBrandHeight + space::md;
  for (auto* entry : _items) {
    // Each item starts 48 below the one before, so the sixth begins 240 below the first.
    entry->setGeometry(kSideInset, y, width() - 2 * kSideInset, kItemHeight);
    y += kItemHeight + kItemGap;
  }
  // Measured from the bottom edge, so the footer stays there whatever the window's height.
  _footer->setGeometry(space::md + 4, height() - kFooterHeight, width() - 2 * space::md,
                       kFooterHeight - space::sm);
}

void NavRail::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), colors::backdrop);
  // The border is the rail's last pixel column, inside its own width, so the content can begin
  // right after it.
  painter.fillRect(QRect(width() - 1, 0, 1, height()), colors::border);
}

}  // namespace mox::screens
