/*
 * Builds the academy tab once and afterwards redraws its changing parts from AcademyLogic. The
 * constructor lays out the header and the sections, connects the logic's signals to the redraw
 * methods, draws the first state and only then starts the loads. Clicks become detached tasks on
 * the logic; their results return as signals, and the redraws read the logic's getters. A resize
 * chooses one or two columns and places the cards anew. The certification page and the sheets for
 * reading and writing open over the tab, and callbacks that might outlive it are guarded by
 * _lifeline.
 */
#include "academy/academy_screen.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include "academy/academy_tour.h"
#include "academy/academy_visuals.h"
#include "academy/article_sheets.h"
#include "academy/flow_layout.h"
#include "academy/knowledge_bank.h"
#include "platform/background.h"
#include "ui_kit/banner.h"
#include "ui_kit/navigator.h"
#include "ui_kit/busy_indicator.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/notice.h"
#include "ui_kit/pull_to_refresh.h"
#include "ui_kit/state_views.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using namespace mox::ui;
using json::Json;

namespace {

// Shared by the header, which builds the button, and _fitWriteButton, which puts the words back
// when there is room again.
const QString kWriteLabel = QStringLiteral("Write Article");

// The write button's pill: narrower sides once it shows only its pen.
QString writeButtonStyle(bool withWords) {
  return QStringLiteral("QPushButton#academy_write_article { padding: 0 %1px; border-radius: 22px; }")
      .arg(withWords ? 20 : 12);
}

QString textOf(const Json& record, const char* key) {
  return QString::fromStdString(json::getString(record, key));
}

QLabel* wrapped(const QString& text, TextRole role, QWidget* parent) {
  auto* l = textLabel(text, role, parent);
  l->setWordWrap(true);
  return l;
}

// Alpha runs from 0 to 255, so the 90 used for the introduction's border is about 35 % opaque and
// the badge's 140 about 55 %.
QColor goldAlpha(int alpha) {
  return QColor(colors::gold.red(), colors::gold.green(), colors::gold.blue(), alpha);
}

// A centred card with one turning arc, over everything, that a click outside does not close.
class ProgressLayer : public ModalLayer {
 public:
  static ProgressLayer* open(QWidget* anyInside) {
    auto* layer = new ProgressLayer(anyInside);
    // The static `open` hides the base class's member of the same name, so that one has to be
    // called by its qualified name.
    layer->ModalLayer::open();
    return layer;
  }

 protected:
  void placePanel() override {
    const QSize size(112, 112);
    // Centres the panel: in a layer of 800 by 600 its corner lies at 344, 244.
    _panel->setGeometry((width() - size.width()) / 2, (height() - size.height()) / 2,
                        size.width(), size.height());
  }

 private:
  explicit ProgressLayer(QWidget* anyInside) : ModalLayer(anyInside) {
    setObjectName(QStringLiteral("academy_article_progress"));
    // The layer stands for a running request, so the code that opened it closes it with `finish`
    // once the answer is in.
    setDismissible(false);
    // The ID selector keeps the border and background on the panel; without it the indicator
    // inside would take them on too.
    _panel->setStyleSheet(QStringLiteral("#modal_panel { background: %1; border-radius: %2px;"
                                         " border: 1px solid %3; }")
                              .arg(Theme::css(colors::surface))
                              .arg(radius::card)
                              .arg(Theme::css(colors::border)));
    auto* layout = new QVBoxLayout(_panel);
    layout->addWidget(new BusyIndicator(_panel, 40, 3), 0, Qt::AlignCenter);
  }
};

// The text of a knowledge-bank entry's diagram: from the general registry, else the operator
// guides, else nothing.
QWidget* visualFor(const academy::KnowledgeEntry& entry, QWidget* parent) {
  // A null `visual` counts as an empty key, and the null result tells the caller that the entry
  // has no diagram.
  const QString key = QString::fromUtf8(entry.visual ? entry.visual : "");
  if (key.isEmpty()) return nullptr;
  if (auto* general = AcademyVisuals::byKey(key, parent)) return general;
  return AcademyOperatorVisuals::byKey(key, parent);
}

QWidget* sectionHeading(const QString& title, const QString& line, QWidget* parent) {
  auto* holder = new QWidget(parent);
  auto* column = new QVBoxLayout(holder);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  column->addWidget(textLabel(title, TextRole::title, holder));
  column->addWidget(wrapped(line, TextRole::secondary, holder));
  return holder;
}

}  // namespace

AcademyScreen::AcademyScreen(AcademyLogic* logic, QWidget* parent)
    : QWidget(parent), _logic(logic) {
  setObjectName(QStringLiteral("academy_tab"));
  // The screen becomes the logic's QObject parent and deletes it along with itself, so whoever
  // passed it in must not delete it or use it after the tab has gone.
  logic->setParent(this);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  const auto page = centredScroll(this, QStringLiteral("academy_scroll"), kMaxContentWidth);
  _scroll = page.scroll;
  // Pulling the page down (also when it is shorter than the window), the wheel past its top or
  // F5 refresh the status and the articles; the ring turns until both are in. Made before the
  // page is filled, which then needs no second polish when the scroll area moves into it.
  _pull = new PullToRefresh(_scroll, this);
  _pull->setObjectName(QStringLiteral("academy_pull"));
  _pull->watch(_scroll);
  // Pulling, the wheel, F5 and the header's button all end in the same refresh(), which ignores a
  // request while one is running.
  connect(_pull, &PullToRefresh::refreshRequested, this,
          [this] { platform::Background::detach(_logic->refresh(), "ACADEMY"); });
  outer->addWidget(_pull, 1);

  auto* column = new QVBoxLayout(page.content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::lg);
  column->addWidget(_buildHeader());

  // Until the status has answered, one indicator stands for every section below the header.
  _statusBusy = new QWidget(page.content);
  _statusBusy->setObjectName(QStringLiteral("academy_status_busy"));
  auto* busyColumn = new QVBoxLayout(_statusBusy);
  busyColumn->setContentsMargins(0, space::xl, 0, space::xl);
  busyColumn->addWidget(new BusyIndicator(_statusBusy), 0, Qt::AlignHCenter);
  column->addWidget(_statusBusy);

  // One holder for all four sections, so that a single setVisible hides or shows everything that
  // waits for the status.
  _sections = new QWidget(page.content);
  _sections->setObjectName(QStringLiteral("academy_sections"));
  auto* sections = new QVBoxLayout(_sections);
  sections->setContentsMargins(0, 0, 0, 0);
  sections->setSpacing(space::xl);
  sections->addWidget(_buildCourseCards());
  sections->addWidget(buildVisualTour(_sections));
  sections->addWidget(_buildArticles());
  sections->addWidget(_buildKnowledgeBank());
  column->addWidget(_sections);
  column->addStretch(1);

  connect(_logic, &AcademyLogic::statusChanged, this, &AcademyScreen::_redrawStatus);
  connect(_logic, &AcademyLogic::refreshingChanged, this, &AcademyScreen::_redrawStatus);
  // Articles, own upvotes and author names share one redraw, which builds every article card
  // again; the logic therefore emits authorsChanged only for a name that is new.
  connect(_logic, &AcademyLogic::articlesChanged, this, &AcademyScreen::_redrawArticles);
  connect(_logic, &AcademyLogic::upvotesChanged, this, &AcademyScreen::_redrawArticles);
  connect(_logic, &AcademyLogic::authorsChanged, this, &AcademyScreen::_redrawArticles);
  connect(_logic, &AcademyLogic::notice, this, [this](const QString& text, bool error) {
    Notice::show(_host(), text, std::chrono::seconds(3),
                 error ? Notice::Kind::error : Notice::Kind::info);
  });
  // Both redraws look up widgets made above, so they come after the builders. They also come
  // before start(), so the tab shows its waiting state first.
  _redrawStatus();
  _redrawArticles();
  // Must stay last: start() emits upvotesChanged before it returns, and the slot needs the
  // finished widgets and connections.
  _logic->start();
}

QWidget* AcademyScreen::_host() {
  // Sheets, notices and the progress layer are placed on this widget; when no modal host is found,
  // the tab serves as its own.
  QWidget* host = modalHostFor(this);
  return host ? host : this;
}

// ---- header

QWidget* AcademyScreen::_buildHeader() {
  // Made without a parent, as the other sections are; the layout it is added to gives it one.
  auto* header = new QWidget;
  header->setObjectName(QStringLiteral("academy_header"));
  auto* column = new QVBoxLayout(header);
  column->setContentsMargins(0, space::md, 0, 0);
  column->setSpacing(space::xs);

  auto* titleRow = new QHBoxLayout;
  auto* title = textLabel(QStringLiteral("Mox Academy"), TextRole::headline, header);
  title->setObjectName(QStringLiteral("academy_title"));
  titleRow->addWidget(title, 1, Qt::AlignVCenter);
  // Writing is one of the page's own actions, beside refreshing: in the header it never lies
  // over a card, as a button floating over the page would.
  if (!_logic->citizenId().isEmpty()) {
    // Made only for a known citizen, since an article needs an author. _fitWriteButton does
    // nothing when there is no button.
    _write = new QPushButton(kWriteLabel, header);
    _write->setObjectName(QStringLiteral("academy_write_article"));
    _write->setIcon(Theme::icon(QStringLiteral("edit"), 18, colors::textOnAccent));
    _write->setIconSize(QSize(18, 18));
    _write->setToolTip(QStringLiteral("Write an article for every citizen to read"));
    Theme::setRole(_write, ButtonRole::primary);
    _write->setStyleSheet(writeButtonStyle(true));
    connect(_write, &QPushButton::clicked, this, &AcademyScreen::openPublishForm);
    // The padding from the style sheet counts in the size hint only once the widget is polished,
    // so polishing comes before measuring.
    _write->ensurePolished();
    // Kept because the button's own hint shrinks when its words are dropped and could then no
    // longer tell how much room they need.
    _writeWideWidth = _write->sizeHint().width();
    titleRow->addWidget(_write, 0, Qt::AlignVCenter);
  }
  _refresh = iconButton(header, QStringLiteral("refresh"), QStringLiteral("academy_refresh"),
                        QStringLiteral("Refresh (F5)"));
  connect(_refresh, &QPushButton::clicked, this,
          [this] { platform::Background::detach(_logic->refresh(), "ACADEMY"); });
  titleRow->addWidget(_refresh, 0, Qt::AlignVCenter);
  column->addLayout(titleRow);
  auto* tagline =
      textLabel(QStringLiteral("Learn. Certify. Build the future."), TextRole::secondary, header);
  tagline->setObjectName(QStringLiteral("academy_tagline"));
  column->addWidget(tagline);
  column->addSpacing(space::xs);

  auto* intro = new Card(header);
  intro->setObjectName(QStringLiteral("academy_introduction"));
  // The rule names the object because QLabel is a QFrame too: a plain QFrame rule would draw the
  // border around the text inside as well.
  intro->setStyleSheet(QStringLiteral("QFrame#academy_introduction { background: %1;"
                                      " border: 1px solid %2; border-radius: %3px; }")
                           .arg(Theme::css(colors::goldTint), Theme::css(goldAlpha(90)))
                           .arg(radius::card));
  intro->body()->addWidget(
      wrapped(QString::fromUtf8(academy::kAcademyIntroduction), TextRole::body, intro));
  column->addWidget(intro);

  // Built in any case and shown by _redrawStatus once at least one track is held.
  _badge = new Card(header);
  _badge->setObjectName(QStringLiteral("academy_certified_badge"));
  _badge->setStyleSheet(QStringLiteral("QFrame#academy_certified_badge { background: %1;"
                                       " border: 1px solid %2; border-radius: %3px; }")
                            .arg(Theme::css(colors::surface), Theme::css(goldAlpha(140)))
                            .arg(radius::card));
  // The member's type does not offer body(), so the cast goes back to Card; it holds because a
  // Card was assigned just above.
  auto* badgeBody = static_cast<Card*>(_badge)->body();
  auto* badgeRow = new QHBoxLayout;
  badgeRow->setSpacing(space::xs);
  badgeRow->addWidget(Theme::iconLabel(QStringLiteral("workspace_premium"), 24, colors::gold), 0,
                      Qt::AlignVCenter);
  auto* badgeText = wrapped(QStringLiteral("Certified Service Provider — qualified to offer "
                                           "services"),
                            TextRole::bodyStrong, _badge);
  badgeText->setStyleSheet(
      QStringLiteral("color: %1; background: transparent;").arg(Theme::css(colors::gold)));
  badgeRow->addWidget(badgeText, 1);
  badgeBody->addLayout(badgeRow);
  auto* note = wrapped(QString::fromUtf8(academy::kProviderNote), TextRole::secondary, _badge);
  note->setObjectName(QStringLiteral("academy_provider_note"));
  badgeBody->addWidget(note);
  column->addWidget(_badge);
  return header;
}

// ---- course cards

namespace {

// The fixed texts of one course card. `icon` is drawn until the certification is held and
// `selIcon` after that; `shortLabel` appears only on a held course.
struct Course {
  const char* track;
  const char* label;
  const char* shortLabel;
  const char* desc;
  const char* icon;
  const char* selIcon;
};

// Each `track` must match a key in AcademyLogic::tracks(). certified() answers false for other
// keys, so a card with a misspelt track would never show as certified. The order here is the order
// on the page.
constexpr Course kCourses[] = {
    {"relay_engineer", "Node Operator", "OP",
     "How the network runs, how nodes keep one ledger in sync, and how to run the "
     "infrastructure that carries every payment — a service you can charge for.",
     "dns", "verified"},
    {"enrollment_agent", "Enrollment Helper", "EH",
     "Bringing new citizens in: enrolment, wallet setup and the ways back into an account, so "
     "you can guide newcomers onto the network as a paid service.",
     "person_add_alt", "how_to_reg"},
    {"protocol_specialist", "Protocol Expert", "PX",
     "The whole economy — the fixed supply, one-human-one-vote governance, the exchange and how "
     "platforms sign citizens in — so you can advise businesses for a fee.",
     "account_tree", "workspace_premium"},
};

}  // namespace

QWidget* AcademyScreen::_buildCourseCards() {
  auto* section = new QWidget;
  section->setObjectName(QStringLiteral("academy_courses"));
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::sm);
  column->addWidget(sectionHeading(QStringLiteral("Certification Courses"),
                                   QStringLiteral("Study a guide, pass its assessment, offer your "
                                                  "services"),
                                   section));
  // Left empty here; _redrawCourses fills it, and it does so again after each change of status or
  // column count.
  _courseGrid = new QGridLayout;
  _courseGrid->setSpacing(space::sm);
  column->addLayout(_courseGrid);
  return section;
}

void AcademyScreen::_redrawCourses() {
  if (!_courseGrid) return;
  // takeAt hands the layout item to the caller, so the item is deleted here. The card is a
  // separate object and goes through deleteLater, in case one of its events is still being
  // handled.
  while (auto* item = _courseGrid->takeAt(0)) {
    if (auto* widget = item->widget()) widget->deleteLater();
    delete item;
  }
  const bool wide = _columns > 1;
  int index = 0;
  for (const auto& course : kCourses) {
    const QString track = QString::fromUtf8(course.track);
    const bool held = _logic->certified(track);
    // Has no parent yet; adding it to the grid at the end of the loop puts it under the section.
    auto* card = cardButton(QStringLiteral("academy_course_") + track, nullptr, 120);
    card->setToolTip(QStringLiteral("Open the certification page"));
    // Each arg call fills the lowest marks still open: the first takes %1 to %3, the radius
    // becomes %4 and the hover colour %5. The object name fills both places marked %1, which
    // limits the rules to this card.
    card->setStyleSheet(QStringLiteral("QPushButton#%1 { background: %2; border: 1px solid %3;"
                                       " border-radius: %4px; text-align: left; }"
                                       "QPushButton#%1:hover { background: %5; }")
                            .arg(card->objectName(), Theme::css(colors::surface),
                                 Theme::css(held ? colors::gold : colors::border))
                            .arg(radius::card)
                            .arg(Theme::css(colors::raised)));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(space::md, space::md, space::md, space::md);
    row->setSpacing(space::sm);
    auto* icon = Theme::iconLabel(QString::fromUtf8(held ? course.selIcon : course.icon), 28,
                                  held ? colors::gold : colors::teal, card);
    icon->setFixedSize(44, 44);
    icon->setAlignment(Qt::AlignCenter);
    icon->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: %2px; }")
                            .arg(Theme::css(held ? colors::goldTint : colors::tealTint))
                            .arg(radius::small));
    passClicks(icon);
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* text = new QVBoxLayout;
    text->setSpacing(space::xxs);
    auto* top = new QHBoxLayout;
    auto* label = textLabel(QString::fromUtf8(course.label), TextRole::bodyStrong, card);
    if (held) label->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::gold)));
    passClicks(label);
    top->addWidget(label);
    if (held) {
      auto* code = textLabel(QStringLiteral("[%1]").arg(QString::fromUtf8(course.shortLabel)),
                             TextRole::mono, card);
      code->setObjectName(QStringLiteral("academy_course_code_") + track);
      code->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::gold)));
      passClicks(code);
      top->addWidget(code);
    }
    top->addStretch(1);
    text->addLayout(top);
    auto* desc = wrapped(QString::fromUtf8(course.desc), TextRole::secondary, card);
    passClicks(desc);
    text->addWidget(desc);
    auto* state = new Chip(held ? QStringLiteral("✓ Certified") : QStringLiteral("Start course →"),
                           held ? colors::gold : colors::teal, card);
    state->setObjectName(QStringLiteral("academy_course_state_") + track);
    passClicks(state);
    text->addWidget(state, 0, Qt::AlignLeft);
    text->addStretch(1);
    row->addLayout(text, 1);
    // All courses open the same page; the track of the clicked card is not passed on.
    connect(card, &QPushButton::clicked, this, &AcademyScreen::openCertification);
    // Two columns elsewhere mean one row here: the three cards take columns 0, 1 and 2. On a
    // narrow window they take rows 0, 1 and 2.
    if (wide) {
      _courseGrid->addWidget(card, 0, index);
    } else {
      _courseGrid->addWidget(card, index, 0);
    }
    ++index;
  }
}

void AcademyScreen::openCertification() {
  // The page comes from a function set from outside; with none set, or when it returns null, the
  // click does nothing.
  if (!_certificationPage) return;
  auto* navigator = Navigator::of(this);
  QWidget* page = _certificationPage();
  if (!page) return;
  // The page has already been made by now, and with no navigator to take it over it has to be
  // deleted here.
  if (!navigator) {
    page->deleteLater();
    return;
  }
  // A certification may have been earned on the page, so the status is asked again afterwards.
  // loadStatus does not raise the loading flag, so the sections stay in sight meanwhile. The guard
  // covers a tab that has gone before the page.
  navigator->push(page, Navigator::Fade{200}, _lifeline.guard([this](const QVariant&) {
    platform::Background::detach(_logic->loadStatus(), "ACADEMY");
  }));
}

// Answers both statusChanged and refreshingChanged, so it runs at the start and end of a refresh
// as well as when the status arrives.
void AcademyScreen::_redrawStatus() {
  _redrawCourses();
  const bool waiting = _logic->statusLoading();
  _statusBusy->setVisible(waiting);
  _showSections();
  _badge->setVisible(_logic->anyCertification());
  // Matches the early return in AcademyLogic::refresh: while a refresh runs, another click would
  // do nothing.
  _refresh->setEnabled(!_logic->refreshing());
  _pull->setRefreshing(_logic->refreshing());
}

// Showing a widget lays it out at once, even inside a page that is not on screen; the sections
// are most of the page, and the tab is built with the window long before it is opened. Until
// the page shows, the sections keep their last state and showEvent settles them.
void AcademyScreen::_showSections() {
  const bool waiting = _logic->statusLoading();
  // Pending means that the answer is in but the page is off screen. While still waiting nothing is
  // pending, and the sections are hidden at once even when the page is not visible.
  _sectionsPending = !waiting && !isVisible();
  if (!_sectionsPending) _sections->setVisible(!waiting);
}

void AcademyScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Qt marks the widget visible before it sends the show event, so isVisible() is true inside this
  // call and the sections really are shown.
  if (_sectionsPending) _showSections();
}

// ---- community articles

QWidget* AcademyScreen::_buildArticles() {
  auto* section = new QWidget;
  section->setObjectName(QStringLiteral("academy_articles"));
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::sm);

  auto* top = new QHBoxLayout;
  top->addWidget(sectionHeading(QStringLiteral("Community Articles"),
                                QStringLiteral("Written by citizens, published on the relay"),
                                section),
                 1);
  auto* reload = iconButton(section, QStringLiteral("refresh"),
                            QStringLiteral("academy_articles_refresh"),
                            QStringLiteral("Reload the articles"), 20);
  connect(reload, &QPushButton::clicked, this,
          [this] { platform::Background::detach(_logic->loadArticles(), "ACADEMY"); });
  top->addWidget(reload, 0, Qt::AlignVCenter);
  // Shares its place with the reload button: _redrawArticles shows the one or the other, depending
  // on whether a load is running.
  _articlesBusy = new BusyIndicator(section, 20, 2);
  _articlesBusy->setObjectName(QStringLiteral("academy_articles_busy"));
  top->addWidget(_articlesBusy, 0, Qt::AlignVCenter);
  column->addLayout(top);

  // The categories wrap onto a second line on a narrow window, so that every one stays in sight.
  auto* chipRow = new QWidget(section);
  chipRow->setObjectName(QStringLiteral("academy_categories"));
  _chips = new FlowLayout(chipRow, space::xs, space::xs);
  for (const auto& key : AcademyLogic::categories()) {
    auto* chip = new QPushButton(AcademyLogic::categoryLabel(key), chipRow);
    // _redrawChips finds the chip again by this name, so both must build it in the same way.
    chip->setObjectName(QStringLiteral("academy_category_") + key);
    // A click toggles the chip by itself, even the one already chosen. chooseCategory then starts
    // a load that emits articlesChanged at once, and the redraw sets each chip to match the
    // logic's category.
    chip->setCheckable(true);
    chip->setCursor(Qt::PointingHandCursor);
    chip->setStyleSheet(
        QStringLiteral("QPushButton { min-height: 32px; max-height: 32px; padding: 0 14px;"
                       " border-radius: 16px; background: %1; color: %2; border: 1px solid %3;"
                       " font-weight: 600; }"
                       "QPushButton:checked { background: %4; color: %5; border-color: %5; }"
                       "QPushButton:hover { background: %6; }"
                       "QPushButton[focusRing=\"true\"] { border: 2px solid %7; }")
            .arg(Theme::css(colors::raised), Theme::css(colors::textSecondary),
                 Theme::css(colors::border), Theme::css(colors::goldTint),
                 Theme::css(colors::gold), Theme::css(colors::pressed), Theme::css(colors::teal)));
    connect(chip, &QPushButton::clicked, this, [this, key] { _logic->chooseCategory(key); });
    _chips->addWidget(chip);
  }
  column->addWidget(chipRow);

  auto* body = new QWidget(section);
  _articlesBody = new QVBoxLayout(body);
  _articlesBody->setContentsMargins(0, 0, 0, 0);
  _articlesBody->setSpacing(space::sm);

  // The banner, the article grid and the empty box lie in one column from the start, and
  // _redrawArticles decides which of them is visible.
  auto* failed = new ErrorBanner(body);
  failed->setObjectName(QStringLiteral("academy_articles_error"));
  failed->setTitle(QStringLiteral("Could not reach relay"));
  failed->setRetryLabel(QStringLiteral("Retry"));
  connect(failed, &ErrorBanner::retry, this,
          [this] { platform::Background::detach(_logic->loadArticles(), "ACADEMY"); });
  _articlesBody->addWidget(failed);

  auto* grid = new QWidget(body);
  grid->setObjectName(QStringLiteral("academy_article_list"));
  _articleGrid = new QGridLayout(grid);
  _articleGrid->setContentsMargins(0, 0, 0, 0);
  _articleGrid->setHorizontalSpacing(space::sm);
  _articleGrid->setVerticalSpacing(space::sm);
  _articlesBody->addWidget(grid);

  auto* empty = new Card(body);
  empty->setObjectName(QStringLiteral("academy_articles_empty"));
  empty->body()->setContentsMargins(space::lg, space::lg, space::lg, space::lg);
  empty->body()->setSpacing(space::xs);
  empty->body()->addWidget(Theme::iconLabel(QStringLiteral("article"), 32, colors::textFaint), 0,
                           Qt::AlignHCenter);
  auto* emptyTitle = textLabel(QStringLiteral("No articles yet"), TextRole::title, empty);
  emptyTitle->setAlignment(Qt::AlignHCenter);
  empty->body()->addWidget(emptyTitle);
  // Starts without text, because the sentence depends on the filter and is set at every redraw.
  auto* sentence = wrapped(QString(), TextRole::secondary, empty);
  sentence->setObjectName(QStringLiteral("academy_articles_empty_text"));
  sentence->setAlignment(Qt::AlignHCenter);
  empty->body()->addWidget(sentence);
  // Offered under the same condition that openPublishForm checks, so the button never leads
  // nowhere.
  if (!_logic->citizenId().isEmpty()) {
    auto* first = new QPushButton(QStringLiteral("Write an article"), empty);
    first->setObjectName(QStringLiteral("academy_write_first"));
    Theme::setRole(first, ButtonRole::outlined);
    connect(first, &QPushButton::clicked, this, &AcademyScreen::openPublishForm);
    empty->body()->addSpacing(space::xs);
    empty->body()->addWidget(first, 0, Qt::AlignHCenter);
  }
  _articlesBody->addWidget(empty);
  column->addWidget(body);
  return section;
}

void AcademyScreen::_redrawChips() {
  for (const auto& key : AcademyLogic::categories()) {
    if (auto* chip = findChild<QPushButton*>(QStringLiteral("academy_category_") + key)) {
      // setChecked does not emit `clicked`, so bringing the chips up to date here does not start
      // another load.
      chip->setChecked(key == _logic->category());
    }
  }
}

void AcademyScreen::_redrawArticles() {
  _redrawChips();
  const auto& articles = _logic->articles();
  const bool loading = _logic->articlesLoading();
  _articlesBusy->setVisible(loading);
  if (auto* reload = findChild<QPushButton*>(QStringLiteral("academy_articles_refresh"))) {
    reload->setVisible(!loading);
  }
  // These three are used without a null test, so their names must stay the same as in
  // _buildArticles.
  auto* failed = findChild<ErrorBanner*>(QStringLiteral("academy_articles_error"));
  auto* empty = findChild<QWidget*>(QStringLiteral("academy_articles_empty"));
  auto* list = findChild<QWidget*>(QStringLiteral("academy_article_list"));
  // An error takes the place of the list only when there is nothing to show; after a failed reload
  // the earlier articles stay readable.
  const bool showFailure = !_logic->articlesError().isEmpty() && articles.empty();
  failed->setVisible(showFailure);
  list->setVisible(!articles.empty());
  // Waits for the load to end, so that a first load does not claim for a moment that there are no
  // articles.
  empty->setVisible(!showFailure && articles.empty() && !loading);
  if (auto* sentence = findChild<QLabel*>(QStringLiteral("academy_articles_empty_text"))) {
    sentence->setText(AcademyLogic::emptySentence(_logic->category()));
  }

  // The cards leave the grid at once but are deleted later, because this can run inside a click on
  // one of them: the upvote chip calls upvote(), which emits upvotesChanged before its first wait,
  // and that leads here. Deleting the chip directly would destroy it during its own signal.
  for (auto* card : _articleCards) {
    _articleGrid->removeWidget(card);
    card->deleteLater();
  }
  _articleCards.clear();
  int index = 0;
  for (const auto& article : articles) {
    const QString id = textOf(article, "article_id");
    // Named by position and not by article ID, so the same article may have another name after the
    // next redraw.
    auto* card = cardButton(QStringLiteral("academy_article_%1").arg(index), list);
    card->setToolTip(QStringLiteral("Read the article"));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(space::md, space::sm, space::sm, space::sm);
    column->setSpacing(space::xs);
    auto* first = new QHBoxLayout;
    first->setSpacing(space::sm);
    auto* title = new ElidedLabel(2, card);
    title->setObjectName(QStringLiteral("academy_article_title"));
    Theme::setRole(title, TextRole::bodyStrong);
    title->setFullText(textOf(article, "title"));
    passClicks(title);
    first->addWidget(title, 1, Qt::AlignTop);
    // The mark comes from the citizen's own set and the number from the record, so after a click
    // the chip is marked first and the count follows with the node's reply.
    auto* chip = upvoteChip(json::getInt(article, "upvote_count"), _logic->upvoted(id),
                            QStringLiteral("academy_upvote_%1").arg(index));
    // Unlike the labels around it, the chip is not given to passClicks, as it has an action of its
    // own.
    connect(chip, &QPushButton::clicked, this,
            [this, id] { platform::Background::detach(_logic->upvote(id), "ACADEMY"); });
    first->addWidget(chip, 0, Qt::AlignTop);
    column->addLayout(first);
    auto* second = new QHBoxLayout;
    second->setSpacing(space::xs);
    // A record without a category is shown as "general".
    auto* tag = categoryTag(QString::fromStdString(json::getString(article, "category", "general")));
    passClicks(tag);
    second->addWidget(tag, 0, Qt::AlignVCenter);
    auto* author = textLabel(_logic->authorText(article), TextRole::caption, card);
    author->setObjectName(QStringLiteral("academy_article_author"));
    passClicks(author);
    second->addWidget(author, 1, Qt::AlignVCenter);
    auto* date = textLabel(AcademyLogic::dateText(json::getInt(article, "created_at")),
                           TextRole::caption, card);
    date->setObjectName(QStringLiteral("academy_article_date"));
    passClicks(date);
    second->addWidget(date, 0, Qt::AlignVCenter);
    column->addLayout(second);
    // The lambda keeps its own copy of the record, so the card does not depend on the logic's
    // list, which the next load replaces.
    connect(card, &QPushButton::clicked, this, [this, article] { openArticle(article); });
    _articleCards.push_back(card);
    ++index;
  }
  _placeCards(_articleGrid, _articleCards);
}

void AcademyScreen::_placeCards(QGridLayout* grid, const std::vector<QWidget*>& cards) {
  // removeWidget only takes a card out of the layout and does not delete it. For cards just made
  // and not yet placed it does nothing, so redraws and resizes can share this method.
  for (auto* card : cards) grid->removeWidget(card);
  // In one-column mode the second column's stretch goes back to 0; left at 1, the empty column
  // would go on taking its share of the width.
  for (int c = 0; c < 2; ++c) grid->setColumnStretch(c, c < _columns ? 1 : 0);
  for (size_t i = 0; i < cards.size(); ++i) {
    const int at = static_cast<int>(i);
    // Card 3 lands in row 1, column 1 of two columns, or in row 3, column 0 of one. This relies on
    // _columns being at least 1.
    grid->addWidget(cards[i], at / _columns, at % _columns, Qt::AlignTop);
  }
}

// ---- knowledge bank

QWidget* AcademyScreen::_buildKnowledgeBank() {
  auto* section = new QWidget;
  section->setObjectName(QStringLiteral("academy_knowledge"));
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::sm);
  column->addWidget(sectionHeading(QStringLiteral("Knowledge Bank"),
                                   QStringLiteral("Why Mox exists and what it means for you"),
                                   section));
  auto* grid = new QWidget(section);
  _knowledgeGrid = new QGridLayout(grid);
  _knowledgeGrid->setContentsMargins(0, 0, 0, 0);
  _knowledgeGrid->setHorizontalSpacing(space::sm);
  _knowledgeGrid->setVerticalSpacing(space::sm);
  int number = 0;
  // The entries do not change while the app runs, so their cards are built once; later only their
  // places and the direction inside them change.
  for (const auto& entry : academy::knowledgeBank()) {
    auto* card = new Card(grid);
    card->setObjectName(QStringLiteral("academy_entry_%1").arg(++number));
    auto* row = new QHBoxLayout;
    row->setSpacing(space::sm);
    auto* tile = new QFrame(card);
    tile->setFixedSize(36, 36);
    tile->setStyleSheet(QStringLiteral("background: %1; border-radius: 10px; border: none;")
                            .arg(Theme::css(colors::goldTint)));
    auto* tileLayout = new QVBoxLayout(tile);
    tileLayout->setContentsMargins(0, 0, 0, 0);
    tileLayout->addWidget(Theme::iconLabel(QString::fromUtf8(entry.icon), 20, colors::gold), 0,
                          Qt::AlignCenter);
    row->addWidget(tile, 0, Qt::AlignTop);
    // Text and diagram stand one under the other, or side by side on a card that spans a wide
    // row.
    auto* parts = new QBoxLayout(QBoxLayout::TopToBottom);
    parts->setSpacing(space::sm);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(space::xs);
    auto* title = wrapped(QString::fromUtf8(entry.title), TextRole::bodyStrong, card);
    title->setObjectName(QStringLiteral("academy_entry_title"));
    texts->addWidget(title);
    auto* body = wrapped(QString::fromUtf8(entry.body), TextRole::secondary, card);
    body->setObjectName(QStringLiteral("academy_entry_body"));
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    texts->addWidget(body);
    texts->addStretch(1);
    // Text and diagram both have stretch 1, so side by side they share the card's width evenly.
    parts->addLayout(texts, 1);
    QWidget* diagram = visualFor(entry, card);
    if (diagram) parts->addWidget(diagram, 1, Qt::AlignTop);
    row->addLayout(parts, 1);
    card->body()->addLayout(row);
    // The inner layout is kept so that _placeKnowledge can turn it, and the flag so that it knows
    // which cards take a whole row.
    _knowledgeCards.push_back({card, parts, diagram != nullptr});
  }
  // Places the cards for the starting column count; resizeEvent repeats it when the real width
  // calls for another.
  _placeKnowledge();
  column->addWidget(grid);
  return section;
}

void AcademyScreen::_placeKnowledge() {
  for (const auto& k : _knowledgeCards) _knowledgeGrid->removeWidget(k.card);
  for (int c = 0; c < 2; ++c) _knowledgeGrid->setColumnStretch(c, c < _columns ? 1 : 0);
  // Read row by row. On a wide window a card with a diagram takes a row of its own, its diagram
  // beside the text; cards of text alone stand two to a row, and one left alone before a
  // diagram card takes its row whole.
  int row = 0;
  // On a wide window the sequence text, text, text, diagram fills three rows: the first two cards
  // share row 0, the third takes row 1 whole because a diagram follows, and the diagram card takes
  // row 2.
  for (size_t i = 0; i < _knowledgeCards.size(); ++i) {
    const auto& k = _knowledgeCards[i];
    const bool wide = _columns > 1;
    k.parts->setDirection(wide && k.diagram ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    if (!wide) {
      _knowledgeGrid->addWidget(k.card, row++, 0, Qt::AlignTop);
      continue;
    }
    // The bounds test comes before the look at the next card, so a last card of text alone does
    // not pair and takes its row whole.
    const bool pairs = !k.diagram && i + 1 < _knowledgeCards.size() &&
                       !_knowledgeCards[i + 1].diagram;
    if (pairs) {
      // Placed without top alignment, so that both cards of a pair grow to the height of the
      // taller one.
      _knowledgeGrid->addWidget(k.card, row, 0);
      _knowledgeGrid->addWidget(_knowledgeCards[i + 1].card, row++, 1);
      // The partner is skipped by the ++i below and never reaches the setDirection at the top of
      // the loop, so its direction is set here.
      _knowledgeCards[i + 1].parts->setDirection(QBoxLayout::TopToBottom);
      ++i;
    } else {
      // Spans one row and both columns.
      _knowledgeGrid->addWidget(k.card, row++, 0, 1, 2);
    }
  }
}

// ---- the columns

void AcademyScreen::_fitWriteButton(int usable) {
  if (!_write) return;
  // On a narrow window the button keeps its pen and tool-tip and drops its words, so that the
  // title, the button and refreshing stay in one row inside the page.
  auto* title = findChild<QLabel*>(QStringLiteral("academy_title"));
  // Uses the width measured with words and not the current one, so the answer depends on the
  // window alone and does not flip back and forth. With a title of 180, a button of 150 and a
  // refresh button of 40 pixels, the words need 370 plus two gaps.
  const int needed = (title ? title->sizeHint().width() : 0) + _writeWideWidth +
                     _refresh->sizeHint().width() + 2 * space::sm;
  const bool words = usable >= needed;
  // Nothing to do when the button already looks right; this keeps the style sheet from being set
  // again at each step of a drag.
  if (words == !_write->text().isEmpty()) return;
  _write->setText(words ? kWriteLabel : QString());
  _write->setStyleSheet(writeButtonStyle(words));
}

void AcademyScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The page's width without its side margins, capped at the widest the content may grow, so a
  // very large window is treated like one that just fits it.
  const int usable = std::min(width() - 2 * space::lg, kMaxContentWidth);
  _fitWriteButton(usable);
  const int columns = usable >= kTwoColumnsFrom ? 2 : 1;
  // A drag sends many resize events, but the cards move only when the width crosses the two-column
  // limit.
  if (columns != _columns) {
    _columns = columns;
    _placeCards(_articleGrid, _articleCards);
    _placeKnowledge();
    // Course cards get their place while they are being made, so a new column count means building
    // them again.
    _redrawCourses();
  }
}

// ---- sheets

void AcademyScreen::openPublishForm() {
  if (_logic->citizenId().isEmpty()) return;
  auto* form =
      new PublishArticleForm(new PublishArticleLogic(_logic->citizenId(), _logic->services()));
  auto* sheet = Sheet::open(_host(), form);
  sheet->setObjectName(QStringLiteral("academy_publish_sheet"));
  // The citizen may close the sheet before the node has answered; the QPointer then turns null and
  // is not used.
  QPointer<Sheet> open = sheet;
  // With the form as context the connection ends when the form is deleted, so the lambda never
  // reads fields that have gone.
  connect(form, &PublishArticleForm::publishRequested, form, [form] {
    platform::Background::detach(
        form->logic()->publish(form->titleField()->text(), form->bodyField()->toPlainText()),
        "ACADEMY");
  });
  // Bound to the tab and not to the form, since closing the sheet, reloading the list and showing
  // the notice are the tab's work.
  connect(form->logic(), &PublishArticleLogic::published, this, [this, open] {
    if (open) open->finish(ModalLayer::kDismissed);
    platform::Background::detach(_logic->loadArticles(), "ACADEMY");
    Notice::show(_host(), QStringLiteral("Article published to the network"),
                 std::chrono::seconds(4), Notice::Kind::success);
  });
}

void AcademyScreen::openArticle(const Json& listed) {
  // The record often belongs to the lambda of a card, and a redraw during the wait can delete that
  // card. _openArticle takes it by value, so the coroutine works on its own copy.
  platform::Background::detach(_openArticle(listed), "ACADEMY");
}

QCoro::Task<void> AcademyScreen::_openArticle(Json article) {
  const auto alive = _lifeline.token();
  // The layer lies on the host, which may be destroyed during the wait and take it along, hence
  // the QPointer.
  QPointer<ProgressLayer> progress = ProgressLayer::open(_host());
  auto fetching = _logic->fetchArticle(article);
  std::optional<Json> fetched = co_await std::move(fetching);
  // Comes before the `alive` check, because the layer may sit on a host that outlives the tab and
  // would otherwise stay over the window with no way to dismiss it.
  if (progress) progress->finish(ModalLayer::kDismissed);
  if (!alive) co_return;
  // When the full article could not be had, the reader opens with the record from the list instead
  // of showing nothing.
  const Json shown = fetched ? *fetched : article;
  const QString id = textOf(article, "article_id");
  // The reader may stay open after the tab has gone: its upvote then touches nothing.
  auto* reader = new ArticleReader(
      {shown, _logic->authorText(shown), _logic->upvoted(id)},
      _lifeline.guard([this, id] { platform::Background::detach(_logic->upvote(id), "ACADEMY"); }));
  auto* sheet = Sheet::open(_host(), reader);
  sheet->setObjectName(QStringLiteral("academy_reader_sheet"));
}

}  // namespace mox::screens
