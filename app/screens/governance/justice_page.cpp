// The Justice page: the jury invitations waiting for an answer, the citizen's cases with their
// tallies and verdicts (a juror votes and adds jurors here), the disputes they sit on, and the
// form that files a dispute. A wide window puts the form beside the cases.

#include <QApplication>
#include <QBoxLayout>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

#include "governance/governance_logic.h"
#include "governance/governance_pages.h"
#include "governance/governance_view.h"
#include "governance/governance_widgets.h"
#include "governance/justice_logic.h"
#include "platform/background.h"
#include "ui_kit/busy_indicator.h"
#include "ui_kit/compose_input.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/pull_to_refresh.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using json::Json;
using namespace mox::ui;
using gov::textAt;
using govui::tone::orange;

namespace {

// The page's content column goes no wider than this, as pageScroll gets it below; the form inside
// is capped on its own at kFormWidth, so extra width goes to the lists.
constexpr int kMaxWidth = 1400;
constexpr int kFormWidth = 640;
// The side of the square photo in pixels. The thumbnail widget is 8 larger both ways, which leaves
// room for the badge to stand out over the photo's corner.
constexpr int kThumb = 80;

// A button's slot cannot wait for a coroutine, so the click handlers hand their task over here and
// return; what the task changes comes back to the page through the logic's signals.
void detach(QCoro::Task<void> task) {
  platform::Background::detach(std::move(task), "JUSTICE");
}

// Replaces the label's whole style sheet, so calling it again with another colour leaves nothing
// of the first, and a style set on the label before is lost. It returns the label so that it can
// wrap the call that makes one.
QLabel* coloured(QLabel* label, const QColor& color) {
  label->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(color)));
  return label;
}

// An icon and a text in one colour.
QWidget* tallyChip(const QString& icon, const QColor& color, const QString& text,
                   const QString& name, QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(space::xxs);
  row->addWidget(Theme::iconLabel(icon, 16, color, box));
  auto* label = coloured(govui::text(text, TextRole::caption, box, false), color);
  label->setObjectName(name);
  row->addWidget(label);
  return box;
}

// An icon before a plain-text label named `name`, which wraps when the row is narrow.
QWidget* iconText(const QString& icon, const QColor& iconColor, const QString& text, TextRole role,
                  const QString& name, QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(space::xs);
  // Kept at the top, so that the icon stays beside the first line when the text wraps to several.
  row->addWidget(Theme::iconLabel(icon, 16, iconColor, box), 0, Qt::AlignTop);
  auto* label = govui::text(text, role, box);
  label->setObjectName(name);
  row->addWidget(label, 1);
  return box;
}

// A framed line of text in a colour, with an icon; `rowOut` takes the row, for a button after
// the text.
QFrame* framedLine(const QString& name, const QString& icon, const QColor& color, QLabel** textOut,
                   QWidget* parent, QHBoxLayout** rowOut = nullptr) {
  // The text starts empty and is handed back through `textOut`, which must point to a label
  // pointer; `rowOut` may be null. The label is a child of the frame, and the page relies on that:
  // it keeps just the label and reaches the frame by parentWidget() to show, hide or restyle it.
  auto* frame = govui::card(name, parent, color, true);
  auto* body = govui::cardColumn(frame);
  body->setContentsMargins(space::sm, space::xs, space::sm, space::xs);
  auto* row = new QHBoxLayout;
  row->setSpacing(space::xs);
  row->addWidget(Theme::iconLabel(icon, 18, color, frame), 0, Qt::AlignTop);
  auto* text = govui::text(QString(), TextRole::secondary, frame);
  row->addWidget(text, 1);
  body->addLayout(row);
  *textOut = text;
  if (rowOut) *rowOut = row;
  return frame;
}

// A photo cut to fill a square, with a round red badge at its top-right that removes it.
class Thumbnail : public QWidget {
 public:
  // The widget measures 88 × 88: the photo takes the 80 × 80 at its lower left, and the 22-pixel
  // badge sits at x = 66, y = 0, so it overhangs the photo by 8 pixels to the right and above.
  // `index` is the photo's place in the logic's list and goes into the object names.
  Thumbnail(const QByteArray& bytes, int index, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("evidencePhoto_%1").arg(index));
    setFixedSize(kThumb + 8, kThumb + 8);
    QImage image = QImage::fromData(bytes);
    if (!image.isNull()) {
      // Scaling by expanding makes the shorter side 80 and lets the longer one run over; the copy
      // then takes the middle. A photo of 1280 × 640 becomes 160 × 80 and is cut from x = 40, y =
      // 0.
      image =
          image.scaled(kThumb, kThumb, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
      _image =
          image.copy((image.width() - kThumb) / 2, (image.height() - kThumb) / 2, kThumb, kThumb);
    }
    remove = new QPushButton(this);
    remove->setObjectName(QStringLiteral("removePhoto_%1").arg(index));
    remove->setToolTip(QStringLiteral("Remove this photo"));
    remove->setCursor(Qt::PointingHandCursor);
    remove->setIcon(Theme::icon(QStringLiteral("close"), 14, colors::text));
    remove->setFixedSize(22, 22);
    // The theme's buttons are 44 tall at least: this one is a round 22.
    remove->setStyleSheet(QStringLiteral("QPushButton { background: %1; border-radius: 11px;"
                                         " border: none; padding: 0; min-height: 0; }")
                              .arg(Theme::css(colors::red)));
    // Placed by hand, which works because the widget's size was fixed above: 88 - 22 = 66.
    remove->move(width() - 22, 0);
  }
  // Created in the constructor and owned by the thumbnail as its child. The thumbnail does not act
  // on the click itself; the page connects it to the logic's removePhoto.
  QPushButton* remove = nullptr;

 protected:
  // Draws from y = 8 down, which leaves the strip above free for the badge. Bytes that could not
  // be decoded leave `_image` null, and a plain square is drawn instead, so that such a photo
  // still has its place and can be removed.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 8, kThumb, kThumb), 8, 8);
    // The clip rounds the corners of both the photo and the plain square; without it the image
    // would be drawn with sharp ones.
    painter.setClipPath(clip);
    if (_image.isNull()) {
      painter.fillRect(QRect(0, 8, kThumb, kThumb), colors::raised);
    } else {
      painter.drawImage(QPoint(0, 8), _image);
    }
  }

 private:
  QImage _image;
};

// A choice of the verdict dialog: a full-width box tinted and framed in its colour, holding
// the icon, the label and the explanation under it; a click anywhere on it chooses it.
QPushButton* verdictButton(const QString& label, const QString& explanation, const QColor& color,
                           const QString& icon, const QString& name, QWidget* parent) {
  auto* button = new RowButton(parent);
  button->setObjectName(name);
  button->setCursor(Qt::PointingHandCursor);
  // The same colour at 30 of 255, about 12 percent, for the background, while the border below
  // takes it in full.
  QColor tint = color;
  tint.setAlpha(30);
  // The rule is bound to the object name, so it styles this box and not the labels inside it. That
  // is why the name has to be set on the button and be the same one as in the selector.
  button->setStyleSheet(QStringLiteral("#%1 { background: %2; border: 1px solid %3;"
                                       " border-radius: 10px; padding: 10px; text-align: left; }")
                            .arg(name, Theme::css(tint), Theme::css(color)));
  auto* row = new QHBoxLayout(button);
  row->setContentsMargins(space::sm, space::sm, space::sm, space::sm);
  row->setSpacing(space::sm);
  row->addWidget(Theme::iconLabel(icon, 24, color, button));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* title = coloured(govui::text(label, TextRole::bodyStrong, button), color);
  texts->addWidget(title);
  texts->addWidget(govui::text(explanation, TextRole::caption, button));
  row->addLayout(texts, 1);
  passClicks(button);
  return button;
}

// The logic's chooseVerdict service. Page and row are taken by value because the coroutine sleeps
// while the dialog is open and must own what it uses. The page may be gone when the logic asks;
// the answer is then nothing, the same as a cancelled dialog.
QCoro::Task<std::optional<QString>> askVerdict(QPointer<JusticePage> page, Json row) {
  if (!page) co_return std::nullopt;
  auto* sheet = page->openVerdictDialog(row);
  auto waiting = sheet->result();
  const int chosen = co_await std::move(waiting);
  // The numbers are those openVerdictDialog passes to finish(): 1 from the uphold button, 2 from
  // the dismiss button. Another value, such as the one for a dismissed sheet, falls through to
  // nothing. A change to one side has to be made on the other.
  if (chosen == 1) co_return justice::kUphold;
  if (chosen == 2) co_return justice::kDismiss;
  co_return std::nullopt;
}

// The logic's chooseContact service, built like askVerdict. It keeps its own copy of `contacts`
// while the picker is open, so the place the sheet returns still refers to the same list the
// picker was given.
QCoro::Task<std::optional<justice::PickableContact>> askContact(
    QPointer<JusticePage> page, std::vector<justice::PickableContact> contacts) {
  if (!page) co_return std::nullopt;
  auto* sheet = page->openContactPicker(contacts);
  auto waiting = sheet->result();
  const int chosen = co_await std::move(waiting);
  // The sheet finishes with the contact's place counted from 1, which keeps 0 and below free to
  // mean that nothing was chosen. With three contacts, 2 returns contacts[1], and 0 or 4 returns
  // nothing.
  if (chosen <= 0 || chosen > static_cast<int>(contacts.size())) co_return std::nullopt;
  co_return contacts[static_cast<std::size_t>(chosen - 1)];
}


// A contact row: the avatar, the name, and the ID below it in the monospaced face IDs use
// everywhere. The item's text keeps both lines for search, tests and screen readers.
class ContactRowDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  // Works in two passes: the style draws the row's background from an option stripped of text and
  // icon, then the avatar and the two lines are painted over it by hand. Drawing in the other
  // order would put the selection over the text.
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyleOptionViewItem plain = option;
    initStyleOption(&plain, index);
    plain.text.clear();
    plain.icon = QIcon();
    plain.features &= ~(QStyleOptionViewItem::HasDisplay | QStyleOptionViewItem::HasDecoration);
    // Selection and hover only: the base paint would fill the text and icon back in.
    const QWidget* view = option.widget;
    // An option without a widget falls back to the application's style, so there is a style to
    // draw with in both cases.
    QStyle* style = view ? view->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &plain, painter, view);

    const QRect box = option.rect.adjusted(space::xs, 0, -space::xs, 0);
    const auto icon = index.data(Qt::DecorationRole).value<QIcon>();
    const QRect avatar(box.left(), box.center().y() - 18, 36, 36);
    icon.paint(painter, avatar);
    // The picker writes the item's text as the name, a line break and the short ID. value() gives
    // an empty text for a missing line, so an item with a single line is drawn without its ID
    // instead of failing.
    const QStringList lines = index.data(Qt::DisplayRole).toString().split(QLatin1Char('\n'));
    const QRect text = box.adjusted(36 + space::sm, space::xxs, 0, -space::xxs);
    // The view paints its rows with one painter; the pen and font set here are put back at the end
    // so that they do not leak into the next row.
    painter->save();
    painter->setPen(colors::text);
    painter->setFont(Theme::font(type::body));
    // The name sits at the bottom of the upper half and the ID at the top of the lower half, so
    // the two lines meet around the middle of the row. A long name loses its end, but a long ID
    // loses its middle, since both its ends help to tell it from another.
    const QRect top(text.left(), text.top(), text.width(), text.height() / 2);
    painter->drawText(top, Qt::AlignLeft | Qt::AlignBottom,
                      QFontMetrics(painter->font()).elidedText(lines.value(0), Qt::ElideRight,
                                                               top.width()));
    painter->setPen(colors::textSecondary);
    painter->setFont(Theme::monoFont(type::small));
    const QRect bottom(text.left(), top.bottom() + 2, text.width(), text.height() / 2);
    painter->drawText(bottom, Qt::AlignLeft | Qt::AlignTop,
                      QFontMetrics(painter->font()).elidedText(lines.value(1), Qt::ElideMiddle,
                                                               bottom.width()));
    painter->restore();
  }
};

}  // namespace

// Builds the page in three steps: it installs its two dialogs in the logic's services, creates the
// widgets, then connects the logic's signals and fills itself once. The lists stay empty layouts
// until _refresh puts cards in them.
JusticePage::JusticePage(GovernanceLogic* logic, QWidget* parent)
    : GovPage(parent), _logic(logic), _justice(logic->justice()) {
  setObjectName(QStringLiteral("justicePage"));
  // The logic holds these functions in its services, so they capture a pointer that turns null
  // with the page and not `this`. Both questions check it before they open a dialog.
  QPointer<JusticePage> self(this);
  _justice->services().chooseVerdict = [self](Json row) {
    return askVerdict(self, std::move(row));
  };
  _justice->services().chooseContact = [self](std::vector<justice::PickableContact> contacts) {
    return askContact(self, std::move(contacts));
  };

  auto scroll = govui::pageScroll(this, QStringLiteral("justiceList"), kMaxWidth);
  setList(scroll.scroll);  // before the list is filled (see ui::centredScroll)
  _scroll = scroll.scroll;
  auto* column = new QVBoxLayout(scroll.content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::xs);

  // The node's silence is said once, here at the top with a way to ask again; the sections it
  // left unfilled only say that they are.
  QLabel* silentText = nullptr;
  QHBoxLayout* silentRow = nullptr;
  auto* silent = framedLine(QStringLiteral("justiceSilent"), QStringLiteral("cloud_off"),
                            colors::red, &silentText, scroll.content, &silentRow);
  silentText->setText(JusticeLogic::kNoResponse);
  silentText->setObjectName(QStringLiteral("justiceSilentText"));
  // Only the label is kept; _refresh shows or hides the frame around it through parentWidget(), so
  // the label has to stay a direct child of that frame.
  _silent = silentText;
  _retry = govui::button(QStringLiteral("Try Again"), QStringLiteral("refresh"), ButtonRole::text,
                         QStringLiteral("justiceRetry"), silent);
  silentRow->addWidget(_retry, 0, Qt::AlignVCenter);
  column->addWidget(silent);

  auto* panes = new QWidget(scroll.content);
  // A plain QBoxLayout, since a QVBoxLayout is meant for one direction and resizeEvent turns this
  // one. It starts stacked, with the lists above the form.
  _panes = new QBoxLayout(QBoxLayout::TopToBottom, panes);
  _panes->setContentsMargins(0, 0, 0, 0);
  _panes->setSpacing(space::lg);
  column->addWidget(panes);
  column->addStretch(1);

  auto* lists = new QWidget(panes);
  auto* left = new QVBoxLayout(lists);
  left->setContentsMargins(0, 0, 0, 0);
  left->setSpacing(space::xs);

  // The heading, the count and the cards share one widget, so that _refresh can hide the whole
  // section when there is no invitation.
  _invites = new QWidget(lists);
  _invites->setObjectName(QStringLiteral("juryDuty"));
  auto* invites = new QVBoxLayout(_invites);
  invites->setContentsMargins(0, 0, 0, 0);
  invites->setSpacing(space::xs);
  auto* inviteHead = new QHBoxLayout;
  inviteHead->addWidget(
      govui::sectionHeader(QStringLiteral("how_to_vote"), QStringLiteral("Jury Duty"), _invites));
  _inviteCount = new Chip(QString(), orange, _invites);
  _inviteCount->setObjectName(QStringLiteral("juryDutyCount"));
  inviteHead->addWidget(_inviteCount, 0, Qt::AlignBottom);
  inviteHead->addStretch(1);
  invites->addLayout(inviteHead);
  _inviteCards = new QVBoxLayout;
  _inviteCards->setSpacing(space::sm);
  invites->addLayout(_inviteCards);
  left->addWidget(_invites);

  left->addWidget(
      govui::sectionHeader(QStringLiteral("assignment"), QStringLiteral("My Cases"), lists));
  _caseCards = new QVBoxLayout;
  _caseCards->setSpacing(space::sm);
  left->addLayout(_caseCards);
  left->addWidget(
      govui::sectionHeader(QStringLiteral("public"), QStringLiteral("Open Disputes"), lists));
  _disputeCards = new QVBoxLayout;
  _disputeCards->setSpacing(space::sm);
  left->addLayout(_disputeCards);
  left->addStretch(1);
  _panes->addWidget(lists, 1);

  auto* form = _buildForm(panes);
  // Both panes get the same stretch, but the form stops at kFormWidth; beside each other in a wide
  // window, the lists take what is left over.
  _panes->addWidget(form, 1);

  // The same as pulling the page down: the screen turns the pull's spinner while it asks.
  connect(_retry, &QPushButton::clicked, pull(), &PullToRefresh::refreshRequested);

  connect(_justice, &JusticeLogic::changed, this, &JusticePage::_refresh);
  connect(_justice, &JusticeLogic::formReset, this, &JusticePage::_fillForm);
  // The logic may already hold drafts and rows from before these connections existed, and no
  // signal will repeat them, so the page reads its state once by hand.
  _fillForm();
  _refresh();
}

void JusticePage::resizeEvent(QResizeEvent* event) {
  GovPage::resizeEvent(event);
  // The width comes from the event. The layout is turned only when the width crosses
  // kTwoPaneWidth, so dragging the window's edge on one side of that limit does not set the
  // direction again with each step.
  const bool two = event->size().width() >= kTwoPaneWidth;
  if (two == _twoPanes) return;
  _twoPanes = two;
  _panes->setDirection(two ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
}

// Creates the form's widgets and wires them, and leaves their contents to _fillForm and
// _refreshForm. Typing goes from a field to the logic, which keeps the text; errors, photos, the
// result and the busy state come back from the logic.
QWidget* JusticePage::_buildForm(QWidget* parent) {
  auto* box = new QWidget(parent);
  box->setObjectName(QStringLiteral("disputeForm"));
  box->setMaximumWidth(kFormWidth);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::xs);
  column->addWidget(
      govui::sectionHeader(QStringLiteral("description"), QStringLiteral("File a Dispute"), box));

  auto* frame = govui::card(QStringLiteral("disputeFormCard"), box);
  auto* body = govui::cardColumn(frame);
  body->setSpacing(space::xs);
  QLabel* bondText = nullptr;
  auto* bond = framedLine(QStringLiteral("disputeBondNotice"), QStringLiteral("info"), colors::gold,
                          &bondText, frame);
  bondText->setText(QStringLiteral(
      "A 10 MOX bond is deducted when you file. Randomly selected jurors review within 72 hours. "
      "Uphold: claim + bond returned. Dismiss: bond burned."));
  body->addWidget(bond);

  body->addWidget(
      govui::fieldLabel(QStringLiteral("Transaction ID or Defendant Quendal ID *"), frame));
  // The button goes under the field when both do not fit beside each other.
  auto* defendantRow = new govui::FoldingRow(frame);
  // The field and its error stay together, so a folded row does not put the button between.
  auto* field = new QWidget(defendantRow);
  auto* fieldColumn = new QVBoxLayout(field);
  fieldColumn->setContentsMargins(0, 0, 0, 0);
  fieldColumn->setSpacing(space::xs);
  _defendant = new QLineEdit(field);
  _defendant->setObjectName(QStringLiteral("disputeDefendant"));
  _defendant->setPlaceholderText(QStringLiteral("MOX-XXXXXXXXXXXXXXXX or tx hash"));
  // Wide enough for a whole citizen ID of 20 characters, plus 32 pixels for the field's own
  // padding and frame. A row too narrow for this and the button has to fold instead of squeezing
  // the ID.
  _defendant->setMinimumWidth(
      _defendant->fontMetrics().horizontalAdvance(QStringLiteral("MOX-XXXXXXXXXXXXXXXX")) + 32);
  fieldColumn->addWidget(_defendant);
  _defendantError = ui::fieldError(QStringLiteral("disputeDefendantError"), field);
  fieldColumn->addWidget(_defendantError);
  defendantRow->add(field, 1);
  auto* contacts =
      govui::button(QStringLiteral("Contacts"), QStringLiteral("contacts"), ButtonRole::outlined,
                    QStringLiteral("disputeContacts"), defendantRow);
  defendantRow->add(contacts);
  // Level with the field: centred, the button would move down when an error appears under the
  // field and makes that side taller.
  defendantRow->layout()->setAlignment(contacts, Qt::AlignTop);
  body->addWidget(defendantRow);

  body->addWidget(
      govui::fieldLabel(QStringLiteral("Description * (minimum 50 characters)"), frame));
  _description = new QPlainTextEdit(frame);
  _description->setObjectName(QStringLiteral("disputeDescription"));
  _description->setPlaceholderText(QStringLiteral(
      "Describe the dispute in detail. Include what happened, when it happened, and the amount "
      "involved."));
  // Tab moves on to the next field instead of writing a tab character into the description, so the
  // form can be walked through by keyboard.
  _description->setTabChangesFocus(true);
  // Four lines of text plus 28 pixels for the padding and frame: with a line spacing of 18 that
  // makes 4 × 18 + 28 = 100. Longer descriptions scroll inside the field.
  _description->setFixedHeight(4 * _description->fontMetrics().lineSpacing() + 2 * 10 + 8);
  body->addWidget(_description);
  auto* under = new QHBoxLayout;
  _descriptionError = ui::fieldError(QStringLiteral("disputeDescriptionError"), frame);
  // The error takes the free width, which keeps the counter at the right edge.
  under->addWidget(_descriptionError, 1);
  _counter = govui::text(QString(), TextRole::caption, frame, false);
  _counter->setObjectName(QStringLiteral("disputeCounter"));
  under->addWidget(_counter, 0, Qt::AlignRight | Qt::AlignTop);
  body->addLayout(under);

  body->addWidget(govui::fieldLabel(QStringLiteral("Evidence Hash (optional)"), frame));
  _evidenceHash = new QLineEdit(frame);
  _evidenceHash->setObjectName(QStringLiteral("disputeEvidenceHash"));
  _evidenceHash->setPlaceholderText(
      QStringLiteral("SHA-256 hash of external evidence file (optional)"));
  body->addWidget(_evidenceHash);

  body->addWidget(govui::fieldLabel(QStringLiteral("Evidence Photos (optional, max 3)"), frame));
  _photoRow = new QHBoxLayout;
  _photoRow->setSpacing(space::xs);
  body->addLayout(_photoRow);
  _addPhoto = govui::button(QStringLiteral("Add Evidence Photo"), QStringLiteral("add_a_photo"),
                            ButtonRole::outlined, QStringLiteral("disputeAddPhoto"), frame);
  body->addWidget(_addPhoto);

  QLabel* resultText = nullptr;
  auto* result = framedLine(QStringLiteral("disputeResult"), QStringLiteral("check_circle"),
                            colors::green, &resultText, frame);
  // As with the silent banner, the label is kept and its frame is found as its parent. The frame
  // stays hidden until the logic has a result.
  _result = resultText;
  _result->setObjectName(QStringLiteral("disputeResultText"));
  result->hide();
  body->addWidget(result);

  auto* fileRow = new QHBoxLayout;
  _file = govui::button(QStringLiteral("File Dispute"), QStringLiteral("gavel"),
                        ButtonRole::primary, QStringLiteral("disputeFile"), frame);
  fileRow->addWidget(_file, 1);
  body->addSpacing(space::xs);
  body->addLayout(fileRow);
  // A child of the button but in no layout, so _refreshForm has to place it whenever it shows it.
  _filing = new BusyIndicator(_file, 18, 2);
  _filing->setColor(colors::textOnAccent);
  _filing->hide();
  column->addWidget(frame);
  column->addStretch(1);

  JusticeLogic* logic = _justice;
  // Shared by the File button, Enter in the two one-line fields and the description's own
  // shortcut. A QCoro task runs at once up to its first suspension, so the errors it sets before
  // that can be read on the next line. A check moved behind a co_await in submitDispute would no
  // longer take the citizen to the field.
  const auto submit = [this, logic] {
    detach(logic->submitDispute());
    // A refused form takes the citizen to its first fault, which may lie out of sight above a
    // narrow window's File button.
    QWidget* fault = logic->defendantError()     ? static_cast<QWidget*>(_defendant)
                     : logic->descriptionError() ? _description
                                                 : nullptr;
    if (!fault) return;
    // The defendant comes first in the choice above because it stands higher in the form; with
    // both fields at fault the citizen starts at the top.
    fault->setFocus(Qt::OtherFocusReason);
    QLabel* said = fault == _defendant ? _defendantError : _descriptionError;
    // Once the faults shown have been laid out: the field from its label down to its fault, at
    // the top when not all of it is in sight.
    QTimer::singleShot(0, this, [this, fault, said] {
      QWidget* content = _scroll->widget();
      // Forces the pending layout now. Without it the positions below could still be those from
      // before the error line appeared.
      content->layout()->activate();
      const int top = fault->mapTo(content, QPoint(0, 0)).y() - space::xxl;
      const int bottom = said->mapTo(content, QPoint(0, 0)).y() + said->height() + space::sm;
      QScrollBar* bar = _scroll->verticalScrollBar();
      // Positions in the content and the bar's value share one scale. With the bar at 400 and a
      // viewport 600 high, 400 to 1000 is in sight: a fault from 450 to 650 leaves the page still,
      // while one starting at 120 moves the bar to 120.
      if (top < bar->value() || bottom > bar->value() + _scroll->viewport()->height()) {
        bar->setValue(top);
      }
    });
  };
  connect(_defendant, &QLineEdit::textChanged, logic, &JusticeLogic::setDefendant);
  // This signal carries no text, unlike a QLineEdit's, so the field is read here.
  connect(_description, &QPlainTextEdit::textChanged, this,
          [this] { _justice->setDescription(_description->toPlainText()); });
  connect(_evidenceHash, &QLineEdit::textChanged, logic, &JusticeLogic::setEvidenceHash);
  connect(_defendant, &QLineEdit::returnPressed, this, submit);
  connect(_evidenceHash, &QLineEdit::returnPressed, this, submit);
  enterSends(_description, submit);
  // The logic is the connection's receiver, since the handler touches nothing of the page. The
  // logic comes back for the choice through the chooseContact service installed by the
  // constructor.
  connect(contacts, &QPushButton::clicked, logic, [logic] { detach(logic->pickDefendant()); });
  connect(_addPhoto, &QPushButton::clicked, logic, [logic] { detach(logic->addPhoto()); });
  connect(_file, &QPushButton::clicked, this, submit);
  return box;
}

// Carries the texts from the logic to the fields, the opposite way to typing. A text that is
// already equal is left alone, because setting it again would clear the field's undo history and
// move its cursor.
void JusticePage::_fillForm() {
  // Setting the texts is not typing: the logic already holds them.
  const auto set = [](QWidget* field, auto apply) {
    // Without the blocker the field would report the new text as a change, and it would go back
    // into the logic's setters and be stored as a draft again. It lasts just for this one call.
    const QSignalBlocker quiet(field);
    apply();
  };
  if (_defendant->text() != _justice->defendant()) {
    set(_defendant, [&] {
      _defendant->setText(_justice->defendant());
      _defendant->setCursorPosition(0);  // an ID reads from its start
    });
  }
  if (_description->toPlainText() != _justice->description()) {
    set(_description, [&] { _description->setPlainText(_justice->description()); });
  }
  if (_evidenceHash->text() != _justice->evidenceHash()) {
    set(_evidenceHash, [&] { _evidenceHash->setText(_justice->evidenceHash()); });
  }
  // With the signals blocked no change was reported, so the counter and the errors are brought up
  // to date here.
  _refreshForm();
}

// Redraws what surrounds the fields and does not write into the fields themselves, so it can run
// while the citizen types without disturbing the cursor. It is reached from _refresh on each
// change in the logic and from _fillForm.
void JusticePage::_refreshForm() {
  const auto counter = justice::DescriptionCounter::of(_description->toPlainText());
  _counter->setText(counter.text);
  coloured(_counter, counter.enough ? colors::green : colors::textFaint);
  ui::showFieldError(_defendantError, _justice->defendantError().value_or(QString()));
  ui::showFieldError(_descriptionError, _justice->descriptionError().value_or(QString()));

  const auto& photos = _justice->photos();
  // Decoding and scaling the photos on each keystroke would be wasteful, so the row is rebuilt
  // only when their number differs from the number shown.
  if (static_cast<int>(photos.size()) != _photosShown) {
    clearLayout(_photoRow);
    for (int i = 0; i < static_cast<int>(photos.size()); ++i) {
      auto* thumb = new Thumbnail(photos[static_cast<std::size_t>(i)], i, this);
      JusticeLogic* logic = _justice;
      // The index is fixed when the thumbnail is made, which is why the whole row is rebuilt after
      // a removal. When the first of three goes, the two left get new thumbnails numbered 0 and 1,
      // matching their places in the logic's list.
      connect(thumb->remove, &QPushButton::clicked, logic, [logic, i] { logic->removePhoto(i); });
      _photoRow->addWidget(thumb);
    }
    _photoRow->addStretch(1);
    _photosShown = static_cast<int>(photos.size());
  }
  _addPhoto->setVisible(static_cast<int>(photos.size()) < justice::kMaxPhotos);
  _addPhoto->setText(photos.empty() ? QStringLiteral("Add Evidence Photo")
                                    : QStringLiteral("Add Another Photo"));

  auto* resultFrame = _result->parentWidget();
  const auto& result = _justice->result();
  resultFrame->setVisible(result.has_value());
  if (result) {
    // The result has three states: absent hides the frame, kFiled is a marker replaced by a
    // sentence for the citizen, and other text is a failure shown as it stands.
    const bool filed = *result == JusticeLogic::kFiled;
    _result->setText(filed ? QStringLiteral("Dispute filed. Jurors have been notified.") : *result);
    const QColor color = filed ? colors::green : colors::red;
    coloured(_result, color);
    // Finds the first label directly under the frame. That is the icon because framedLine creates
    // it before the text; with the two created the other way round, the pixmap would replace the
    // message.
    auto* icon = resultFrame->findChild<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    if (icon) {
      icon->setPixmap(
          Theme::icon(filed ? QStringLiteral("check_circle") : QStringLiteral("error"), 18, color)
              .pixmap(18, 18));
    }
    QColor border = color;
    border.setAlpha(140);
    // Restyles the frame for success or failure. The selector has to match the name given to
    // framedLine in _buildForm, and it keeps the border off the labels inside. The border colour
    // has an alpha of 140 of 255, a little over half.
    resultFrame->setStyleSheet(
        QStringLiteral("#disputeResult { background: %1; border: 1px solid %2;"
                       " border-radius: %3px; }")
            .arg(Theme::css(filed ? colors::tealTint : colors::redTint), Theme::css(border))
            .arg(radius::card));
  }

  const bool submitting = _justice->submitting();
  // A disabled button takes no second click while the dispute is on its way.
  _file->setEnabled(!submitting);
  _file->setText(submitting ? QStringLiteral("Filing…") : QStringLiteral("File Dispute"));
  // The icon makes way for the spinner, which is put near the button's left edge below.
  _file->setIcon(submitting ? QIcon()
                            : Theme::icon(QStringLiteral("gavel"), 18, colors::textOnAccent));
  _filing->setVisible(submitting);
  // Centred by hand from the button's current height: a button 44 high and a spinner 18 high give
  // (44 - 18) / 2 = 13.
  if (submitting) _filing->move(space::md, (_file->height() - _filing->height()) / 2);
}

// Runs on each change in the logic. The form, the banner and the retry button are cheap and are
// updated at once; the cards are rebuilt only when the text `shown`, which gathers what they
// depend on, differs from the last one. State newly read by a card must be added to that text, or
// the card will keep its old look.
void JusticePage::_refresh() {
  _refreshForm();
  const bool silent = _justice->relaySilent();
  _silent->parentWidget()->setVisible(silent);
  // Disabled while either list is loading, so that a click cannot ask for both again before the
  // answers are in.
  _retry->setEnabled(!_justice->loadingCases() && !_justice->loadingDisputes());

  // Rebuilt only when what the lists show changed: typing redraws the form alone.
  QString shown;
  // The cards are built from the current time, so the minute is part of the text: the first
  // refresh in a new minute rebuilds them even when no row changed. 119,999 ms gives 1 and 120,000
  // gives 2.
  const qint64 minute = _justice->nowMs() / 60'000;
  shown += QString::number(minute);
  shown += QStringLiteral("|%1%2%3%4%5%6")
               .arg(_justice->loadingCases())
               .arg(_justice->loadingDisputes())
               .arg(_justice->casesKnown())
               .arg(_justice->disputesKnown())
               .arg(_justice->respondingJury())
               .arg(silent);
  for (const auto* list :
       {&_justice->juryInvites(), &_justice->cases(), &_justice->openDisputes()}) {
    // Separates the lists, so that a row moving from one to the next changes the text.
    shown += QLatin1Char('|');
    for (const Json& row : *list) {
      shown += QString::fromStdString(json::compact(row));
      // A name can arrive after its row and leave the row's JSON as it was. With the shown names
      // in the text, the card is rebuilt once a shortened ID turns into a name.
      for (const QString& id : justice::partyIds({row})) shown += _justice->nameOf(id);
    }
  }
  if (shown == _shown) return;
  _shown = shown;

  const auto& invites = _justice->juryInvites();
  _invites->setVisible(!invites.empty());
  _inviteCount->setText(QString::number(invites.size()));
  clearLayout(_inviteCards);
  for (const Json& invite : invites) _inviteCards->addWidget(_inviteCard(invite, _invites));

  // A list the node never sent: the banner above says why and offers to ask again, else the
  // section says how.
  const QString tryAgain =
      silent ? QString() : QStringLiteral("Pull down or press F5 to try again.");
  // The widget holding both lists; the dispute cards below take it as their parent as well.
  auto* host = _caseCards->parentWidget();
  clearLayout(_caseCards);
  // The spinner stands in only for an empty list. When rows are loaded again the old ones stay on
  // screen until the answer is in, so the page does not flicker.
  if (_justice->loadingCases() && _justice->cases().empty()) {
    _caseCards->addWidget(govui::spinner(QStringLiteral("casesLoading"), host));
  } else if (_justice->cases().empty()) {
    auto* empty =
        _justice->casesKnown()
            ? govui::emptyState(QStringLiteral("No justice cases yet."),
                                QStringLiteral("Citizens selected as jurors will see their "
                                               "cases here. This is how the network "
                                               "protects honest citizens."),
                                host)
            : govui::emptyState(QStringLiteral("Your cases could not be loaded."), tryAgain, host);
    empty->setObjectName(QStringLiteral("casesEmpty"));
    _caseCards->addWidget(empty);
  } else {
    for (const Json& row : _justice->cases()) _caseCards->addWidget(_caseCard(row, host));
  }

  clearLayout(_disputeCards);
  // The same order of cases as above: loading with nothing to show, then empty or unknown, then
  // the rows.
  if (_justice->loadingDisputes() && _justice->openDisputes().empty()) {
    _disputeCards->addWidget(govui::spinner(QStringLiteral("disputesLoading"), host));
  } else if (_justice->openDisputes().empty()) {
    auto* empty = _justice->disputesKnown()
                      ? govui::emptyState(QStringLiteral("No active disputes."),
                                          QStringLiteral("This is a good sign."), host)
                      : govui::emptyState(QStringLiteral("Open disputes could not be loaded."),
                                          tryAgain, host);
    empty->setObjectName(QStringLiteral("disputesEmpty"));
    _disputeCards->addWidget(empty);
  } else {
    for (const Json& row : _justice->openDisputes())
      _disputeCards->addWidget(_disputeCard(row, host));
  }
}

// CaseCard::from turns the node's row into ready texts and flags, and this method only lays them
// out. The optional parts (time left, tally, verdict, vote buttons, own vote, panel button) are
// added when the card says so. Nothing is updated in place; a change makes _refresh build a new
// card.
QWidget* JusticePage::_caseCard(const Json& row, QWidget* parent) {
  const auto nameOf = [this](const QString& id) { return _justice->nameOf(id); };
  const auto card = justice::CaseCard::from(row, _justice->nowMs(), nameOf);
  auto* frame = govui::card(QStringLiteral("caseCard"), parent,
                            card.open ? std::optional<QColor>(colors::teal) : std::nullopt);
  frame->setProperty("caseId", card.caseId);
  auto* body = govui::cardColumn(frame);

  auto* head = new govui::FoldingRow(frame);
  head->add(iconText(QStringLiteral("gavel"), colors::gold, card.title, TextRole::bodyStrong,
                     QStringLiteral("caseTitle"), head),
            1);
  // Orange stands for whatever role is neither plaintiff nor juror.
  const QColor roleColor = card.role == justice::CaseCard::Role::plaintiff ? colors::gold
                           : card.role == justice::CaseCard::Role::juror   ? colors::teal
                                                                           : orange;
  auto* chips = new QWidget(head);
  auto* chipRow = new QHBoxLayout(chips);
  chipRow->setContentsMargins(0, 0, 0, 0);
  chipRow->setSpacing(space::xs);
  auto* role = new Chip(card.roleChip, roleColor, chips);
  role->setObjectName(QStringLiteral("caseRole"));
  chipRow->addWidget(role);
  auto* status = new Chip(card.statusChip, card.open ? colors::teal : colors::textFaint, chips);
  status->setObjectName(QStringLiteral("caseStatus"));
  chipRow->addWidget(status);
  chipRow->addStretch(1);
  head->add(chips);
  body->addWidget(head);

  auto* versus = new govui::FoldingRow(frame);
  versus->add(iconText(QStringLiteral("person"), colors::textFaint, card.versus,
                       TextRole::secondary, QStringLiteral("caseVersus"), versus),
              1);
  auto* claimed = govui::text(card.claimed, TextRole::secondary, versus, false);
  claimed->setObjectName(QStringLiteral("caseClaim"));
  versus->add(claimed);
  body->addWidget(versus);

  if (card.timeLeft) {
    body->addWidget(iconText(QStringLiteral("timer"), colors::textFaint, *card.timeLeft,
                             TextRole::caption, QStringLiteral("caseTimeLeft"), frame));
  }
  if (card.showsTally()) {
    auto* tally = new govui::FoldingRow(frame);
    auto* counts = new QWidget(tally);
    auto* countRow = new QHBoxLayout(counts);
    countRow->setContentsMargins(0, 0, 0, 0);
    countRow->setSpacing(space::md);
    countRow->addWidget(tallyChip(QStringLiteral("check_circle"), colors::green,
                                  QStringLiteral("%1 Uphold").arg(card.votesUphold),
                                  QStringLiteral("caseUphold"), counts));
    countRow->addWidget(tallyChip(QStringLiteral("cancel"), colors::red,
                                  QStringLiteral("%1 Dismiss").arg(card.votesDismiss),
                                  QStringLiteral("caseDismiss"), counts));
    countRow->addStretch(1);
    tally->add(counts, 1);
    auto* of = govui::text(QStringLiteral("of %1 jurors").arg(card.totalJurors), TextRole::caption,
                           tally, false);
    of->setObjectName(QStringLiteral("caseJurors"));
    tally->add(of);
    body->addWidget(tally);
  }
  if (card.verdict) {
    const QColor color = card.verdictUpheld ? colors::green : colors::red;
    auto* verdict = new Chip(*card.verdict, color, frame);
    verdict->setObjectName(QStringLiteral("caseVerdict"));
    body->addWidget(verdict, 0, Qt::AlignLeft);
  }
  if (card.canVote) {
    body->addWidget(divider(frame));
    // Side by side while both fit, else one under the other: a narrow window keeps the card
    // within its column.
    auto* votes = new govui::FoldingRow(frame);
    JusticeLogic* logic = _justice;
    const std::pair<const char*, bool> choices[] = {{"caseVoteUphold", true},
                                                    {"caseVoteDismiss", false}};
    for (const auto& [name, uphold] : choices) {
      const QColor color = uphold ? colors::green : colors::red;
      const QString icon = uphold ? QStringLiteral("check_circle") : QStringLiteral("cancel");
      auto* b = govui::button(uphold ? QStringLiteral("Uphold") : QStringLiteral("Dismiss"), icon,
                              ButtonRole::outlined, QString::fromUtf8(name), votes);
      b->setStyleSheet(
          QStringLiteral("QPushButton { color: %1; border-color: %1; }").arg(Theme::css(color)));
      // Replaces the icon govui::button set, so that it has the same colour as the label and
      // border.
      b->setIcon(Theme::icon(icon, 18, color));
      // Both open the dialog: the choice is made there.
      connect(b, &QPushButton::clicked, logic, [logic, row] { detach(logic->castVerdict(row)); });
      votes->add(b, 1);
    }
    body->addWidget(votes);
  }
  if (card.myVote) {
    auto* mine = iconText(QStringLiteral("how_to_vote"), colors::green, *card.myVote,
                          TextRole::caption, QStringLiteral("caseMyVote"), frame);
    // iconText returns the box around the label, so the label is looked up by the name given just
    // above. The two names must stay the same, as coloured() uses the label without checking for
    // null.
    coloured(mine->findChild<QLabel*>(QStringLiteral("caseMyVote")), colors::green);
    body->addWidget(mine);
  }
  if (card.canExpand) {
    auto* expand = govui::button(QStringLiteral("Add Juror to Panel"), QStringLiteral("group_add"),
                                 ButtonRole::outlined, QStringLiteral("caseExpandPanel"), frame);
    expand->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; border-color: %1; }").arg(Theme::css(orange)));
    expand->setIcon(Theme::icon(QStringLiteral("group_add"), 18, orange));
    JusticeLogic* logic = _justice;
    // Copied out because `card` is local to this method and gone by the time the button is
    // clicked.
    const QString caseId = card.caseId;
    connect(expand, &QPushButton::clicked, logic,
            [logic, caseId] { detach(logic->expandPanel(caseId)); });
    body->addWidget(expand);
  }
  return frame;
}

// Shows a row of the open disputes and offers no action. The title and the parties take the free
// width of their rows, which leaves the amount and the time left at the right while they fit.
QWidget* JusticePage::_disputeCard(const Json& row, QWidget* parent) {
  const auto nameOf = [this](const QString& id) { return _justice->nameOf(id); };
  const auto card = justice::OpenDisputeCard::from(row, _justice->nowMs(), nameOf);
  auto* frame = govui::card(QStringLiteral("disputeCard"), parent);
  auto* body = govui::cardColumn(frame);
  auto* top = new govui::FoldingRow(frame);
  top->add(iconText(QStringLiteral("balance"), colors::gold, card.title, TextRole::bodyStrong,
                    QStringLiteral("disputeTitle"), top),
           1);
  auto* amount = govui::text(card.amount, TextRole::bodyStrong, top, false);
  amount->setObjectName(QStringLiteral("disputeAmount"));
  top->add(amount);
  body->addWidget(top);
  auto* bottom = new govui::FoldingRow(frame);
  auto* parties = govui::text(card.parties, TextRole::secondary, bottom);
  parties->setObjectName(QStringLiteral("disputeParties"));
  bottom->add(parties, 1);
  auto* time = govui::text(card.timeLeft, TextRole::caption, bottom, false);
  time->setObjectName(QStringLiteral("disputeTimeLeft"));
  bottom->add(time);
  body->addWidget(bottom);
  return frame;
}

// An invitation with its two answers. Answering sets the logic's responding flag, which is part of
// the text _refresh compares, so the cards are rebuilt with their buttons disabled and rebuilt
// again when the flag falls.
QWidget* JusticePage::_inviteCard(const Json& row, QWidget* parent) {
  const auto nameOf = [this](const QString& id) { return _justice->nameOf(id); };
  const auto card = justice::InviteCard::from(row, _justice->nowMs(), nameOf);
  auto* frame = govui::card(QStringLiteral("inviteCard"), parent, orange, true);
  frame->setProperty("caseId", card.caseId);
  auto* body = govui::cardColumn(frame);
  auto* head = new govui::FoldingRow(frame);
  head->add(iconText(QStringLiteral("gavel"), orange, card.title, TextRole::bodyStrong,
                     QStringLiteral("inviteTitle"), head),
            1);
  head->add(new Chip(QStringLiteral("INVITED"), orange, head));
  body->addWidget(head);
  auto* parties = govui::text(card.parties, TextRole::secondary, frame);
  parties->setObjectName(QStringLiteral("inviteParties"));
  body->addWidget(parties);
  auto* stakes = new govui::FoldingRow(frame);
  stakes->add(iconText(QStringLiteral("toll"), colors::gold, card.stake, TextRole::caption,
                       QStringLiteral("inviteStake"), stakes),
              1);
  stakes->add(iconText(QStringLiteral("timer"), colors::textFaint, card.window, TextRole::caption,
                       QStringLiteral("inviteWindow"), stakes));
  body->addWidget(stakes);
  if (card.expires) {
    auto* expires = govui::text(*card.expires, TextRole::caption, frame, false);
    expires->setObjectName(QStringLiteral("inviteExpires"));
    body->addWidget(expires);
  }
  body->addWidget(divider(frame));
  auto* answers = new QHBoxLayout;
  answers->setSpacing(space::sm);
  // One flag serves the whole page: while one invitation is being answered, the buttons of the
  // others are disabled too.
  const bool busy = _justice->respondingJury();
  auto* accept =
      govui::button(busy ? QStringLiteral("…") : QStringLiteral("Accept"), QStringLiteral("check"),
                    ButtonRole::primary, QStringLiteral("inviteAccept"), frame);
  if (busy) {
    // The answer is on its way: a turning spinner in the button says so, beside its "…".
    auto* inside = new QHBoxLayout(accept);
    inside->setContentsMargins(space::md, 0, space::md, 0);
    auto* spinner = new BusyIndicator(accept, 18, 2);
    spinner->setObjectName(QStringLiteral("inviteResponding"));
    spinner->setColor(colors::gold);  // the disabled button is dark
    inside->addWidget(spinner, 0, Qt::AlignLeft | Qt::AlignVCenter);
    inside->addStretch(1);
  }
  auto* decline = govui::button(QStringLiteral("Decline"), QStringLiteral("close"),
                                ButtonRole::outlined, QStringLiteral("inviteDecline"), frame);
  JusticeLogic* logic = _justice;
  for (auto [button, answer] : {std::pair{accept, QStringLiteral("accept")},
                                std::pair{decline, QStringLiteral("decline")}}) {
    button->setEnabled(!busy);
    // The word passed to the logic is kept apart from the label, which reads "…" on the accept
    // button while an answer is under way.
    const QString word = answer;
    connect(button, &QPushButton::clicked, logic,
            [logic, row, word] { detach(logic->respondJuryDuty(row, word)); });
    answers->addWidget(button, 1);
  }
  body->addLayout(answers);
  return frame;
}

// Opens the dialog and returns its sheet at once; askVerdict then waits for the sheet's result.
// Each of the three buttons does no more than finish the sheet with its number, and casting the
// vote is left to the logic.
Sheet* JusticePage::openVerdictDialog(const Json& row) {
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("verdictDialog"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::sm);
  auto* title = govui::text(QStringLiteral("Cast Verdict"), TextRole::title, content);
  title->setObjectName(QStringLiteral("verdictDialogTitle"));
  column->addWidget(title);
  auto* caseLine =
      govui::text(QStringLiteral("Case ") + textAt(row, "case_id"), TextRole::mono, content);
  column->addWidget(caseLine);
  column->addWidget(govui::text(QStringLiteral("Select your verdict. This cannot be changed."),
                                TextRole::secondary, content));
  auto* uphold =
      verdictButton(QStringLiteral("Uphold Plaintiff"),
                    QStringLiteral("Transfer claim + return bond to plaintiff"), colors::green,
                    QStringLiteral("check_circle"), QStringLiteral("verdictUphold"), content);
  auto* dismiss = verdictButton(
      QStringLiteral("Dismiss"), QStringLiteral("Burn plaintiff bond (10 MOX), unfreeze defendant"),
      colors::red, QStringLiteral("cancel"), QStringLiteral("verdictDismiss"), content);
  column->addWidget(uphold);
  column->addWidget(dismiss);
  auto* cancel = govui::button(QStringLiteral("Cancel"), {}, ButtonRole::text,
                               QStringLiteral("verdictCancel"), content);
  column->addWidget(cancel, 0, Qt::AlignRight);

  auto* sheet = Sheet::open(this, content);
  sheet->setObjectName(QStringLiteral("verdictDialogLayer"));
  // A click may be delivered when the sheet is already gone, so the handlers go through a pointer
  // that turns null with it.
  QPointer<Sheet> guard(sheet);
  connect(uphold, &QPushButton::clicked, content, [guard] {
    if (guard) guard->finish(1);
  });
  connect(dismiss, &QPushButton::clicked, content, [guard] {
    if (guard) guard->finish(2);
  });
  connect(cancel, &QPushButton::clicked, content, [guard] {
    if (guard) guard->finish(ModalLayer::kDismissed);
  });
  return sheet;
}

// Opens the picker and returns its sheet, whose result is a place in `contacts` counted from 1 and
// not the contact itself. askContact turns the place back into a contact, so both must be given
// the same list in the same order.
Sheet* JusticePage::openContactPicker(const std::vector<justice::PickableContact>& contacts) {
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("contactPicker"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::sm);
  column->addWidget(govui::text(QStringLiteral("Select Defendant"), TextRole::title, content));
  auto* search = new QLineEdit(content);
  search->setObjectName(QStringLiteral("contactSearch"));
  search->setPlaceholderText(QStringLiteral("Search contacts…"));
  search->addAction(Theme::icon(QStringLiteral("search"), 18, colors::textFaint),
                    QLineEdit::LeadingPosition);
  column->addWidget(search);
  auto* list = new QListWidget(content);
  list->setObjectName(QStringLiteral("contactList"));
  list->setIconSize(QSize(36, 36));
  list->setItemDelegate(new ContactRowDelegate(list));
  // Room for 60 pixels per contact plus 8, up to 360: two contacts ask for 128, five for 308, and
  // from six on the list stays at 360 and scrolls.
  list->setMinimumHeight(std::min<int>(360, 60 * static_cast<int>(contacts.size()) + 8));
  column->addWidget(list, 1);

  // Each row keeps the contact's place in `contacts`: the sheet finishes with it, from 1.
  const auto fill = [list, contacts](const QString& query) {
    list->clear();
    const auto shown = justice::filterContacts(contacts, query);
    for (const auto& contact : shown) {
      // The place is looked up by ID in the full list, because a place in the filtered one would
      // point at another contact. If a search leaves just the third contact, its row still stores
      // 3, and askContact returns contacts[2]. The filtered contacts come from the same list, so
      // the search finds a match.
      const auto at = std::find_if(contacts.begin(), contacts.end(),
                                   [&](const auto& c) { return c.id == contact.id; });
      QPixmap avatar(36, 36);
      avatar.fill(Qt::transparent);
      {
        // The painter lives in a block of its own so that it has finished with the pixmap before
        // the pixmap is made into an icon.
        QPainter painter(&avatar);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(colors::raised);
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(0, 0, 36, 36);
        painter.setPen(colors::gold);
        painter.setFont(Theme::font(16, 700));
        painter.drawText(QRect(0, 0, 36, 36), Qt::AlignCenter, contact.initial());
      }
      // The name and the short ID are joined by a line break, the form ContactRowDelegate splits
      // again. Passing `list` as the parent also appends the item to it.
      auto* item = new QListWidgetItem(
          QIcon(avatar), contact.displayName() + QLatin1Char('\n') + gov::shortId(contact.id),
          list);
      item->setData(Qt::UserRole, static_cast<int>(at - contacts.begin()) + 1);
      item->setSizeHint(QSize(0, 56));
    }
  };
  // No change is reported until something is typed, so the first filling is done by hand with an
  // empty query.
  fill({});
  connect(search, &QLineEdit::textChanged, list, fill);

  auto* sheet = Sheet::open(this, content);
  sheet->setObjectName(QStringLiteral("contactPickerLayer"));
  QPointer<Sheet> guard(sheet);
  // The one way to choose, shared by mouse, keyboard and the search field: it reads the place
  // stored in the row and closes the sheet with it.
  const auto pick = [guard](QListWidgetItem* item) {
    if (guard && item) guard->finish(item->data(Qt::UserRole).toInt());
  };
  connect(list, &QListWidget::itemClicked, content, pick);
  connect(list, &QListWidget::itemActivated, content, pick);
  // Enter in the search field takes the first contact shown, so typing part of a name and pressing
  // Enter is enough. With no match it does nothing and the picker stays open.
  connect(search, &QLineEdit::returnPressed, content, [list, pick] {
    if (list->count() > 0) pick(list->item(0));
  });
  // Done after the sheet is open, so that the citizen can start typing at once.
  search->setFocus();
  return sheet;
}

}  // namespace mox::screens
