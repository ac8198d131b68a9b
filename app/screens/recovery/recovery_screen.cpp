/*
 * Shows wallet recovery as eight views in one stacked widget, all drawn from the state held by a
 * RecoveryLogic object. Clicks and edits go to the logic; its changed signal leads to _refresh,
 * which picks the view for the current phase and rewrites the fields of all views. In the other
 * direction the logic reaches the user through the callbacks of a RecoveryUi: a PIN page, a
 * dialog, a notice and the hand-over signal. The views must all be built before the first
 * _refresh, and _layoutForWidth rearranges them as the window changes size.
 */
#include "recovery/recovery_screen.h"

#include <QApplication>
#include <QClipboard>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "pin/pin_setup_logic.h"
#include "pin/pin_setup_screen.h"
#include "recovery/identity_restore.h"
#include "ui_kit/busy_indicator.h"
#include "ui_kit/desktop_frame.h"
#include "ui_kit/format.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/navigator.h"
#include "ui_kit/notice.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"
#include "wallet/wallet_widgets.h"

namespace mox::screens {

using namespace mox::ui;
using Phase = RecoveryPhase;

namespace {

// Reading widths of the views; a wide window gives the method cards and the word grid more.
constexpr int kMethodsWidth = 900;
constexpr int kChoiceWidth = 640;
constexpr int kGridWidth = 980;
constexpr int kPhaseWidth = 600;
// The failure view's three buttons stand in a row from this width.
constexpr int kFailedWidth = 720;
// Content widths from which the method cards stand side by side, and the word grid has three
// or four columns.
constexpr int kCardsSideBySide = 760;
constexpr int kThreeColumns = 600;
constexpr int kFourColumns = 860;
// Size given to roundBadge for the emblems at the head of the phase views.
constexpr int kDisc = 88;

// What a view builder works with: new widgets take `content` as parent and go into `column`, while
// `scroll` is the outer widget that the builder returns for the stack.
struct Page {
  QWidget* scroll;
  QVBoxLayout* column;
  QWidget* content;
};

// A view: a page that scrolls down, centred at most `maxWidth` wide; `centred` views keep their
// content in the middle of a tall window.
Page page(QWidget* parent, const QString& objectName, int maxWidth, bool centred = false) {
  auto scroll = centredScroll(parent, objectName, maxWidth);
  auto* column = new QVBoxLayout(scroll.content);
  column->setContentsMargins(0, space::md, 0, space::md);
  column->setSpacing(space::md);
  // This is only the upper half of the centring. The builder has to close its column with a second
  // stretch of the same weight, or the content of a centred view would sink to the bottom.
  if (centred) column->addStretch(1);
  return {scroll.scroll, column, scroll.content};
}

QLabel* wrapped(const QString& text, TextRole role, QWidget* parent, bool centre = false) {
  auto* label = textLabel(text, role, parent);
  label->setWordWrap(true);
  if (centre) label->setAlignment(Qt::AlignHCenter);
  return label;
}

// Plain text in the face set on it (a text role would choose the face itself).
QLabel* plainLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  // A QLabel otherwise guesses the format, and text that looks like markup would be rendered
  // instead of shown as it is.
  label->setTextFormat(Qt::PlainText);
  return label;
}

// A large glyph in a tinted circle, the emblem of a phase.
QLabel* disc(const QString& icon, const QColor& color, QWidget* parent) {
  return roundBadge(icon, color, parent, kDisc);
}

// A card that is one button: an icon in a circle, a title with an optional badge, a text, and a
// chevron.
QPushButton* methodCard(const QString& objectName, const QString& icon, const QString& title,
                        const QString& description, QWidget* parent, const QString& badge = {},
                        const QColor& badgeColor = {}) {
  // The labels of the card are children of the button and lie over it, so the heading, badge, text
  // and chevron go through passClicks, to let the whole card act as one button.
  auto* card = cardButton(objectName, parent, 96);
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(space::md, space::md, space::md, space::md);
  row->setSpacing(space::md);
  row->addWidget(roundBadge(icon, colors::gold, card, 48), 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(space::xxs);
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(space::xs);
  auto* heading = textLabel(title, TextRole::bodyStrong, card);
  heading->setWordWrap(true);
  passClicks(heading);
  // Without a badge the heading takes the full row. With one it gets no stretch, and the stretch
  // added after the chip takes the spare width, so the badge stands right beside the title.
  titleRow->addWidget(heading, badge.isEmpty() ? 1 : 0);
  if (!badge.isEmpty()) {
    auto* chip = new Chip(badge, badgeColor, card);
    // The badge can be looked up by the card's name with a suffix, for example
    // recovery_method_guardian_badge.
    chip->setObjectName(objectName + QStringLiteral("_badge"));
    passClicks(chip);
    titleRow->addWidget(chip, 0, Qt::AlignVCenter);
    titleRow->addStretch(1);
  }
  texts->addLayout(titleRow);
  auto* text = wrapped(description, TextRole::secondary, card);
  passClicks(text);
  texts->addWidget(text);
  row->addLayout(texts, 1);
  auto* chevron = Theme::iconLabel(QStringLiteral("chevron_right"), 24, colors::textFaint, card);
  passClicks(chevron);
  row->addWidget(chevron, 0, Qt::AlignVCenter);
  return card;
}

// A row of a back arrow and a title at the top of a view.
QWidget* viewHeader(const QString& title, const QString& backName, QWidget* parent,
                    QPushButton** back) {
  // The arrow is handed out through `back`, which is written without a check and so must not be
  // null. The caller connects it, because going back means something else in each view: the method
  // choice asks requestBack, the seed choice calls backToMethods.
  auto* header = new QWidget(parent);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(space::xs);
  *back = iconButton(header, QStringLiteral("arrow_back"), backName, QStringLiteral("Back"));
  row->addWidget(*back);
  if (!title.isEmpty()) row->addWidget(textLabel(title, TextRole::title, header), 1);
  return header;
}

// Gives the views' ordinary buttons one height, cursor and icon size. An empty `icon` makes a
// button of text only, as used for the quieter choices.
QPushButton* button(const QString& text, const QString& icon, const QString& objectName,
                    ButtonRole role, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(objectName);
  Theme::setRole(b, role);
  b->setMinimumHeight(44);
  b->setCursor(Qt::PointingHandCursor);
  if (!icon.isEmpty()) {
    // The icon of a primary button lies on the accent fill and takes the text colour meant for it;
    // the other roles show a gold icon.
    const QColor tone = role == ButtonRole::primary ? colors::textOnAccent : colors::gold;
    b->setIcon(Theme::icon(icon, 18, tone));
    b->setIconSize(QSize(18, 18));
  }
  return b;
}

// A check on a green ring for an approval in, else "G1" to "G3" on a grey ring.
}  // namespace

// Shows one approval slot of the guardian view. It paints itself from a single flag, and the
// accessible name changes along with that flag, since painted text is not readable by a screen
// reader. The index counts from 0 and is shown from 1, so index 0 reads "G1".
class GuardianCircle : public QWidget {
 public:
  GuardianCircle(int index, QWidget* parent) : QWidget(parent), _index(index) {
    setFixedSize(kSize, kSize);
    setAccessibleName(QStringLiteral("waiting"));
  }
  void setApproved(bool approved) {
    // _refresh sets the state on every change of the logic, so an equal value returns here without
    // a repaint.
    if (_approved == approved) return;
    _approved = approved;
    setAccessibleName(approved ? QStringLiteral("approved") : QStringLiteral("waiting"));
    update();
  }
  bool approved() const { return _approved; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor ring = _approved ? colors::green : colors::textFaint;
    QColor fill = ring;
    // The fill is the ring colour made faint: alpha 40 of 255 is about 16 percent for an approval,
    // 18 is about 7 percent while waiting.
    fill.setAlpha(_approved ? 40 : 18);
    painter.setPen(QPen(ring, 2.5));
    painter.setBrush(fill);
    // Half of the 2.5 wide pen falls outside the ellipse. Drawing it 2 in from each side, 52
    // across in the 56 square, keeps the ring from being cut at the widget's edge.
    painter.drawEllipse(QRectF(rect()).adjusted(2, 2, -2, -2));
    painter.setPen(ring);
    if (_approved) {
      painter.setFont(Theme::iconFont(28));
      painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("check"));
    } else {
      painter.setFont(Theme::font(type::bodyLarge, 700));
      painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("G%1").arg(_index + 1));
    }
  }

 private:
  static constexpr int kSize = 56;
  int _index;
  bool _approved = false;
};

RecoveryScreen::RecoveryScreen(RecoveryLogic* logic, QWidget* parent)
    : QWidget(parent), _logic(logic) {
  setObjectName(QStringLiteral("recovery_screen"));
  DesktopFrame::setWideScreen(this);
  setFocusPolicy(Qt::StrongFocus);
  // The screen becomes the parent of the logic, and Qt deletes children with their parent, so the
  // logic must have no other owner.
  _logic->setParent(this);

  // The logic reaches the user only through these callbacks. They capture a bare `this`, which
  // relies on the logic being a child of this screen and not outliving it.
  RecoveryUi ui;
  ui.choosePin = [this](QString title, QString subtitle,
                        std::function<QCoro::Task<bool>(QString)> store) {
    return _choosePin(std::move(title), std::move(subtitle), std::move(store));
  };
  ui.inform = [this](QString title, QString text, QString label) {
    return _inform(std::move(title), std::move(text), std::move(label));
  };
  ui.notice = [this](QString text, std::chrono::milliseconds duration) {
    Notice::show(this, text, duration);
  };
  ui.handOver = [this] { Q_EMIT handOver(); };
  _logic->setUi(std::move(ui));

  auto* fill = new QVBoxLayout(this);
  fill->setContentsMargins(0, 0, 0, 0);
  _views = new QStackedWidget(this);
  fill->addWidget(_views);
  // Every builder fills in members that _refresh later uses without a null check, whatever the
  // phase. All of them therefore run before the changed signal is connected and before the first
  // _refresh.
  _methods = _buildMethods();
  _seedChoice = _buildSeedChoice();
  _grid = _buildWordGrid();
  _verifying = _buildVerifying();
  _success = _buildSuccess();
  _syncing = _buildSyncing();
  _guardianWait = _buildGuardianWait();
  _failed = _buildFailed();
  // The order in the stack carries no meaning, as _refresh selects a view by its pointer and not
  // by an index.
  for (QWidget* view :
       {_methods, _seedChoice, _grid, _verifying, _success, _syncing, _guardianWait, _failed}) {
    _views->addWidget(view);
  }

  connect(_logic, &RecoveryLogic::changed, this, &RecoveryScreen::_refresh);
  // Coming back to the app may bring a file the system handed over meanwhile.
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
    // Only the change to the active state is passed on; going inactive or being hidden is of no
    // interest here.
    if (s == Qt::ApplicationActive) _logic->onResumed();
  });
  // Draws the starting state, for which no changed signal has been received yet.
  _refresh();
}

RecoveryScreen::~RecoveryScreen() = default;

// ---- views

QWidget* RecoveryScreen::_buildMethods() {
  // The title is left out of the header row, which holds just the arrow, and stands below it as a
  // headline. The page is centred, so it opens and closes with a stretch.
  auto p = page(this, QStringLiteral("recovery_methods"), kMethodsWidth, true);
  QPushButton* back = nullptr;
  auto* header = viewHeader(QString(), QStringLiteral("recovery_back"), p.content, &back);
  // Kept so that _refresh can hide the arrow when there is no page to go back to.
  _methodsBack = back;
  connect(back, &QPushButton::clicked, this, &RecoveryScreen::requestBack);
  p.column->addWidget(header);
  p.column->addWidget(
      textLabel(QStringLiteral("Recover My Wallet"), TextRole::headline, p.content));
  p.column->addWidget(wrapped(QStringLiteral("Choose how you want to prove you own this wallet."),
                              TextRole::secondary, p.content));
  p.column->addSpacing(space::xs);
  // A QBoxLayout rather than a QVBoxLayout, because _layoutForWidth turns its direction to put the
  // cards side by side.
  auto* cards = new QBoxLayout(QBoxLayout::TopToBottom);
  cards->setSpacing(space::md);
  _methodCards = cards;
  auto* phrase = methodCard(
      QStringLiteral("recovery_method_phrase"), QStringLiteral("key"),
      QStringLiteral("Recovery words or backup file"),
      QStringLiteral("Enter your 12 recovery words, or choose the .moxbak / .mox wallet backup "
                     "file you saved — the file option is on the next screen."),
      p.content);
  connect(phrase, &QPushButton::clicked, _logic, &RecoveryLogic::chooseWordsOrFile);
  auto* guardians = methodCard(
      QStringLiteral("recovery_method_guardian"), QStringLiteral("group"),
      QStringLiteral("Guardian Recovery"),
      QStringLiteral("Contact 2 of your 3 guardians. They approve your recovery request using "
                     "their wallets. Use as last resort."),
      p.content, QStringLiteral("Last Resort"), colors::amber);
  connect(guardians, &QPushButton::clicked, _logic, &RecoveryLogic::startGuardianRecovery);
  // Equal stretch gives both cards the same share, so they are equally wide once they stand in a
  // row.
  cards->addWidget(phrase, 1);
  cards->addWidget(guardians, 1);
  p.column->addLayout(cards);
  p.column->addStretch(1);
  return p.scroll;
}

QWidget* RecoveryScreen::_buildSeedChoice() {
  // Holds both ways of restoring from a backup at once. The file block and the password panel are
  // both built here, and _refresh shows exactly one of them, depending on whether a file is
  // loaded.
  auto p = page(this, QStringLiteral("recovery_seed_choice"), kChoiceWidth);
  QPushButton* back = nullptr;
  p.column->addWidget(viewHeader(QStringLiteral("Restore Your Wallet"),
                                 QStringLiteral("recovery_seed_back"), p.content, &back));
  connect(back, &QPushButton::clicked, _logic, &RecoveryLogic::backToMethods);
  p.column->addWidget(wrapped(QStringLiteral("Choose how you backed up your seed phrase"),
                              TextRole::secondary, p.content));
  auto* type = cardButton(QStringLiteral("recovery_type_words"), p.content, 72);
  auto* row = new QHBoxLayout(type);
  row->setContentsMargins(space::md, space::sm, space::md, space::sm);
  row->setSpacing(space::md);
  row->addWidget(roundBadge(QStringLiteral("keyboard"), colors::gold, type, 44));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(space::xxs);
  auto* title = textLabel(QStringLiteral("Type Your Words"), TextRole::bodyStrong, type);
  passClicks(title);
  texts->addWidget(title);
  auto* hint =
      wrapped(QStringLiteral("Enter your 12 recovery words manually"), TextRole::secondary, type);
  passClicks(hint);
  texts->addWidget(hint);
  row->addLayout(texts, 1);
  auto* chevron = Theme::iconLabel(QStringLiteral("chevron_right"), 24, colors::textFaint, type);
  passClicks(chevron);
  row->addWidget(chevron);
  connect(type, &QPushButton::clicked, _logic, &RecoveryLogic::typeWords);
  p.column->addWidget(type);

  p.column->addSpacing(space::xs);
  p.column->addWidget(wrapped(QStringLiteral("Or restore from a wallet backup file"),
                              TextRole::secondary, p.content));

  // The file block: choosing a file, or the password panel once one is loaded.
  _fileSelect = new Card(p.content);
  _fileSelect->setObjectName(QStringLiteral("recovery_file_block"));
  // The member is declared with a wider type than Card, so the cast is needed to reach body(). It
  // holds because the object was created as a Card just above; another widget class here would
  // break it.
  auto* select = static_cast<Card*>(_fileSelect)->body();
  select->setSpacing(space::sm);
  select->addWidget(wrapped(QStringLiteral("Select your MOX wallet backup file. You will enter "
                                           "your backup password after selecting."),
                            TextRole::body, _fileSelect));
  select->addWidget(noteBox(QStringLiteral("recovery_file_note"), QStringLiteral("info_outline"),
                            QStringLiteral("Note: On some devices the file manager may briefly "
                                           "close this app. If that happens just return here and "
                                           "try again."),
                            colors::textSecondary, colors::raised, _fileSelect));
  auto* open = button(QStringLiteral("Open Wallet File"), QStringLiteral("folder_open"),
                      QStringLiteral("recovery_open_file"), ButtonRole::outlined, _fileSelect);
  connect(open, &QPushButton::clicked, _logic, &RecoveryLogic::selectWalletFile);
  select->addWidget(open);
  p.column->addWidget(_fileSelect);

  _filePanel = new Card(p.content);
  _filePanel->setObjectName(QStringLiteral("recovery_file_panel"));
  auto* panel = static_cast<Card*>(_filePanel)->body();
  panel->setSpacing(space::sm);
  auto* lockRow = new QHBoxLayout;
  lockRow->setSpacing(space::xs);
  lockRow->addWidget(Theme::iconLabel(QStringLiteral("lock"), 20, colors::gold, _filePanel));
  lockRow->addWidget(
      textLabel(QStringLiteral("Enter backup password"), TextRole::bodyStrong, _filePanel), 1);
  panel->addLayout(lockRow);
  panel->addWidget(wrapped(QStringLiteral("Enter the password you set when you saved your "
                                          "wallet backup."),
                           TextRole::secondary, _filePanel));
  _password = new QLineEdit(_filePanel);
  _password->setObjectName(QStringLiteral("recovery_backup_password"));
  _password->setPlaceholderText(QStringLiteral("Backup password"));
  _password->setEchoMode(QLineEdit::Password);
  // textEdited comes only from the user's own editing, not from setText. The text that _refresh
  // writes back into the field therefore does not return to the logic as a new edit.
  connect(_password, &QLineEdit::textEdited, _logic, &RecoveryLogic::setBackupPassword);
  panel->addWidget(_password);
  _passwordError = fieldError(QStringLiteral("recovery_password_error"), _filePanel, TextRole::body);
  panel->addWidget(_passwordError);
  _fileRestore = new BusyButton(QStringLiteral("restore"), QStringLiteral("Restore Wallet"),
                                QStringLiteral("recovery_file_restore"), _filePanel);
  // Shared by the button and by Enter in the password field. Enter does not depend on the state of
  // the button, so the check on restoring() is what stops a second run from starting during the
  // first.
  const auto restoreFile = [this] {
    if (!_logic->restoring()) _logic->decryptAndRestore();
  };
  connect(_fileRestore, &QPushButton::clicked, _logic, restoreFile);
  connect(_password, &QLineEdit::returnPressed, _logic, restoreFile);
  panel->addWidget(_fileRestore);
  auto* other = button(QStringLiteral("Choose a different file"), QString(),
                       QStringLiteral("recovery_file_clear"), ButtonRole::text, _filePanel);
  connect(other, &QPushButton::clicked, _logic, &RecoveryLogic::clearFile);
  panel->addWidget(other, 0, Qt::AlignHCenter);
  p.column->addWidget(_filePanel);

  _fileError = noteBox(QStringLiteral("recovery_file_error"), QStringLiteral("error_outline"),
                       QString(), colors::red, colors::redTint, p.content);
  // The text label is found by its name, the name of the box plus "_text". findChild gives null
  // when no child has that name, and _refresh uses the pointer unchecked, so a renamed box needs
  // the name changed here too.
  _fileErrorText = _fileError->findChild<QLabel*>(QStringLiteral("recovery_file_error_text"));
  p.column->addWidget(_fileError);

  // Spinner and text share one host widget, so that _refresh can hide the whole row when the
  // status is empty.
  _fileStatus = new QWidget(p.content);
  _fileStatus->setObjectName(QStringLiteral("recovery_file_status"));
  auto* statusRow = new QHBoxLayout(_fileStatus);
  statusRow->setContentsMargins(0, 0, 0, 0);
  statusRow->addWidget(new BusyIndicator(_fileStatus, 18, 2));
  _fileStatusText = textLabel(QString(), TextRole::secondary, _fileStatus);
  statusRow->addWidget(_fileStatusText, 1);
  p.column->addWidget(_fileStatus);
  // This view is not centred. The stretch takes the height left over and keeps the content at the
  // top.
  p.column->addStretch(1);
  return p.scroll;
}

QWidget* RecoveryScreen::_buildWordGrid() {
  auto p = page(this, QStringLiteral("recovery_word_grid"), kGridWidth);
  auto* header = new QWidget(p.content);
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(0, 0, 0, 0);
  headerRow->setSpacing(space::xs);
  auto* back = iconButton(header, QStringLiteral("arrow_back"),
                          QStringLiteral("recovery_grid_back"), QStringLiteral("Back"));
  connect(back, &QPushButton::clicked, _logic, &RecoveryLogic::leaveWordGrid);
  headerRow->addWidget(back);
  // The title gives way (wraps) before the paste button on a narrow window.
  auto* title = wrapped(QStringLiteral("Enter Your 12 Words"), TextRole::title, header);
  title->setMinimumWidth(0);
  // Ignored makes the layout disregard the label's size hint, and the minimum width of 0 lets it
  // shrink as far as needed. Otherwise the natural width of the title could squeeze the button
  // beside it.
  title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  headerRow->addWidget(title, 1);
  auto* paste = button(QStringLiteral("Paste all words"), QStringLiteral("content_paste"),
                       QStringLiteral("recovery_paste_words"), ButtonRole::text, header);
  // The clipboard is read at the moment of the click and goes to the logic whatever it holds. A
  // paste into one of the inputs is different: _pastePhrase first counts the words.
  connect(paste, &QPushButton::clicked, this,
          [this] { _logic->pasteAllWords(QGuiApplication::clipboard()->text()); });
  headerRow->addWidget(paste);
  p.column->addWidget(header);

  auto* gridHost = new QWidget(p.content);
  _wordLayout = new QGridLayout(gridHost);
  _wordLayout->setContentsMargins(0, 0, 0, 0);
  _wordLayout->setHorizontalSpacing(space::sm);
  _wordLayout->setVerticalSpacing(space::sm);
  // The index i ties together the cell, its input, the object name and the word in the logic. It
  // counts from 0 while the label counts from 1: the cell marked "1." holds seed_word_0.
  for (int i = 0; i < RecoveryLogic::kWordCount; ++i) {
    auto* cell = new QWidget(gridHost);
    auto* row = new QHBoxLayout(cell);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(space::xs);
    auto* number = textLabel(QStringLiteral("%1.").arg(i + 1), TextRole::secondary, cell);
    number->setFixedWidth(28);
    number->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(number);
    auto* input = new QLineEdit(cell);
    input->setObjectName(QStringLiteral("seed_word_%1").arg(i));
    input->setPlaceholderText(QStringLiteral("word"));
    input->setMinimumWidth(90);
    // The filter sees a key before the input does, which lets eventFilter take over the pasting of
    // a whole phrase.
    input->installEventFilter(this);
    // textEdited again, so that words written into the inputs by _refresh do not come back as
    // edits.
    connect(input, &QLineEdit::textEdited, this,
            [this, i](const QString& text) { _wordEdited(i, text); });
    // Enter goes on to the next word still empty; once all twelve are there it restores.
    connect(input, &QLineEdit::returnPressed, this, [this, i] {
      // The search starts after the current input, wraps round at the end and looks at the current
      // input last. Enter in index 10 checks 11, 0, 1 and so on up to 10, so if only the current
      // word is empty the focus stays on it.
      for (int step = 1; step <= RecoveryLogic::kWordCount; ++step) {
        QLineEdit* next =
            _wordInputs[static_cast<std::size_t>((i + step) % RecoveryLogic::kWordCount)];
        if (next->text().trimmed().isEmpty()) {
          next->setFocus(Qt::TabFocusReason);
          return;
        }
      }
      // Twelve filled inputs alone do not start a restore; the logic must agree as well. The
      // button below needs no such check, because _refresh enables it by the same canRestore().
      if (_logic->canRestore()) _logic->recoverViaSeed();
    });
    row->addWidget(input, 1);
    _wordCells[static_cast<std::size_t>(i)] = cell;
    _wordInputs[static_cast<std::size_t>(i)] = input;
  }
  // A first placement, so that _gridColumns has a value before _layoutForWidth compares against
  // it. The cells are not in the layout yet, and removing them from it does nothing in that case.
  _placeWordInputs(2);
  p.column->addWidget(gridHost);

  _wordError = fieldError(QStringLiteral("recovery_word_error"), p.content, TextRole::body);
  p.column->addWidget(_wordError);
  _restore = button(QStringLiteral("Restore Wallet"), QStringLiteral("restore"),
                    QStringLiteral("recovery_restore"), ButtonRole::primary, p.content);
  connect(_restore, &QPushButton::clicked, _logic, &RecoveryLogic::recoverViaSeed);
  p.column->addWidget(_restore);
  p.column->addStretch(1);
  return p.scroll;
}

QWidget* RecoveryScreen::_buildVerifying() {
  auto p = page(this, QStringLiteral("recovery_verifying"), kPhaseWidth, true);
  // A progress ring inside two rings.
  auto* rings = new QFrame(p.content);
  // The three parts are placed by hand around one centre: the inner ring is 88 wide at 16, and 16
  // + 88 + 16 = 120; the spinner is 56 wide at 32, and 32 + 56 + 32 = 120. Each border radius is
  // half the width of its ring. A change of one size needs the others worked out again.
  rings->setFixedSize(120, 120);
  rings->setStyleSheet(QStringLiteral("QFrame { border: 2px solid %1; border-radius: 60px; }")
                           .arg(Theme::css(QColor(0xF5, 0xC5, 0x18, 60))));
  auto* inner = new QFrame(rings);
  inner->setGeometry(16, 16, 88, 88);
  // A QFrame rule also applies to the frames inside the styled one. The inner ring needs a rule of
  // its own, or it would take the border and radius of the outer ring.
  inner->setStyleSheet(QStringLiteral("QFrame { border: 2px solid %1; border-radius: 44px; }")
                           .arg(Theme::css(QColor(0xF5, 0xC5, 0x18, 110))));
  auto* spinner = new BusyIndicator(rings, 56, 3);
  spinner->setColor(colors::gold);
  spinner->setGeometry(32, 32, 56, 56);
  p.column->addWidget(rings, 0, Qt::AlignHCenter);
  auto* heading = textLabel(QStringLiteral("Verifying Identity"), TextRole::headline, p.content);
  heading->setAlignment(Qt::AlignHCenter);
  p.column->addWidget(heading);
  // Left empty here and filled by _refresh from the logic's verification status.
  _verifyStatus = wrapped(QString(), TextRole::secondary, p.content, true);
  _verifyStatus->setObjectName(QStringLiteral("recovery_verify_status"));
  p.column->addWidget(_verifyStatus);
  p.column->addStretch(1);
  return p.scroll;
}

QWidget* RecoveryScreen::_buildSuccess() {
  // Only the frame of the view is built here. The balance and the ID are empty until _refresh
  // writes them, as they are not known when the screen is created.
  auto p = page(this, QStringLiteral("recovery_success"), kPhaseWidth, true);
  p.column->addWidget(disc(QStringLiteral("check"), colors::gold, p.content), 0, Qt::AlignHCenter);
  auto* heading = textLabel(QStringLiteral("Wallet Restored!"), TextRole::display, p.content);
  heading->setAlignment(Qt::AlignHCenter);
  p.column->addWidget(heading);
  p.column->addWidget(wrapped(QStringLiteral("Your Quendal identity has been recovered."),
                              TextRole::secondary, p.content, true));
  auto* balance = new Card(p.content);
  balance->setObjectName(QStringLiteral("recovery_balance_card"));
  _balance = textLabel(QString(), TextRole::hero, balance);
  _balance->setObjectName(QStringLiteral("recovery_balance"));
  _balance->setAlignment(Qt::AlignHCenter);
  _balance->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::gold)));
  balance->body()->addWidget(_balance);
  _balanceSeeds = textLabel(QString(), TextRole::secondary, balance);
  _balanceSeeds->setObjectName(QStringLiteral("recovery_balance_seeds"));
  _balanceSeeds->setAlignment(Qt::AlignHCenter);
  balance->body()->addWidget(_balanceSeeds);
  // Kept as a whole so that _refresh can hide it while the balance is not known, rather than show
  // a figure that was never read.
  _balanceCard = balance;
  p.column->addWidget(balance);
  auto* idCard = new Card(p.content);
  idCard->body()->addWidget(textLabel(QStringLiteral("QUENDAL ID"), TextRole::caption, idCard));
  _citizenId = plainLabel(idCard);
  _citizenId->setObjectName(QStringLiteral("recovery_citizen_id"));
  _citizenId->setFont(Theme::monoFont(type::bodyLarge));
  _citizenId->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::text)));
  // Lets the user select and copy the ID with the mouse, which a label does not offer by default.
  _citizenId->setTextInteractionFlags(Qt::TextSelectableByMouse);
  idCard->body()->addWidget(_citizenId);
  p.column->addWidget(idCard);
  auto* go = button(QStringLiteral("Go to My Wallet"), QStringLiteral("account_balance_wallet"),
                    QStringLiteral("recovery_go_wallet"), ButtonRole::primary, p.content);
  // The ID is read on the click and not when the view is built, so the value in use is the one the
  // logic holds by then.
  connect(go, &QPushButton::clicked, this,
          [this] { _logic->enforcePinAndGoHome(_logic->restoredCitizenId()); });
  p.column->addWidget(go);
  p.column->addStretch(1);
  return p.scroll;
}

QWidget* RecoveryScreen::_buildSyncing() {
  // The view has no button leading out of it. It is replaced when the logic moves to another
  // phase, though Escape still goes to the logic through requestBack.
  auto p = page(this, QStringLiteral("recovery_syncing"), kPhaseWidth, true);
  p.column->addWidget(disc(QStringLiteral("sync"), colors::gold, p.content), 0, Qt::AlignHCenter);
  auto* heading =
      textLabel(QStringLiteral("Synchronising Your Wallet"), TextRole::headline, p.content);
  heading->setAlignment(Qt::AlignHCenter);
  p.column->addWidget(heading);
  _syncStatus = wrapped(QString(), TextRole::bodyStrong, p.content, true);
  _syncStatus->setObjectName(QStringLiteral("recovery_sync_status"));
  p.column->addWidget(_syncStatus);
  auto* spinner = new BusyIndicator(p.content, 32, 2.5);
  spinner->setColor(colors::gold);
  p.column->addWidget(spinner, 0, Qt::AlignHCenter);
  p.column->addWidget(wrapped(QStringLiteral("Please wait — fetching your balance\nand recent "
                                             "transaction history from the network."),
                              TextRole::secondary, p.content, true));
  p.column->addStretch(1);
  return p.scroll;
}

QWidget* RecoveryScreen::_buildGuardianWait() {
  auto p = page(this, QStringLiteral("recovery_guardian_wait"), kPhaseWidth, true);
  p.column->addWidget(disc(QStringLiteral("group"), colors::gold, p.content), 0, Qt::AlignHCenter);
  auto* heading = textLabel(QStringLiteral("Guardian Recovery"), TextRole::headline, p.content);
  heading->setAlignment(Qt::AlignHCenter);
  p.column->addWidget(heading);
  p.column->addWidget(wrapped(QStringLiteral("Share this Recovery Code with 2 of your 3 guardians. "
                                             "Ask them to approve your recovery request from "
                                             "their app."),
                              TextRole::secondary, p.content, true));
  auto* codeCard = new Card(p.content);
  auto* codeHeading = textLabel(QStringLiteral("YOUR RECOVERY CODE"), TextRole::caption, codeCard);
  codeHeading->setAlignment(Qt::AlignHCenter);
  codeCard->body()->addWidget(codeHeading);
  // A label of no text role keeps the face it is given: a bold monospace code, widely spaced.
  _code = plainLabel(codeCard);
  _code->setObjectName(QStringLiteral("recovery_code"));
  QFont mono = Theme::monoFont(type::title);
  mono.setBold(true);
  // Extra space of 1.5 pixels between the characters makes the code easier to read out and
  // compare.
  mono.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
  _code->setFont(mono);
  _code->setAlignment(Qt::AlignHCenter);
  _code->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::gold)));
  _code->setTextInteractionFlags(Qt::TextSelectableByMouse);
  codeCard->body()->addWidget(_code);
  auto* copy = button(QStringLiteral("Copy code"), QStringLiteral("content_copy"),
                      QStringLiteral("recovery_copy_code"), ButtonRole::text, codeCard);
  copy->setMinimumHeight(32);
  // The code is taken from the logic when the button is clicked, so a code that arrived after the
  // view was built is the one copied.
  connect(copy, &QPushButton::clicked, this, [this, copy] {
    Notice::copied(copy, _logic->recoveryCode(), QStringLiteral("Recovery code copied"));
  });
  codeCard->body()->addWidget(copy, 0, Qt::AlignHCenter);
  p.column->addWidget(codeCard);

  auto* circles = new QHBoxLayout;
  circles->setSpacing(space::lg);
  circles->addStretch(1);
  // The stretches on both sides keep the row of circles in the middle. Each circle is also stored
  // by its index, through which _refresh marks the approvals.
  for (int i = 0; i < RecoveryLogic::kGuardianCount; ++i) {
    auto* circle = new GuardianCircle(i, p.content);
    circle->setObjectName(QStringLiteral("recovery_guardian_%1").arg(i));
    _circles[static_cast<std::size_t>(i)] = circle;
    circles->addWidget(circle);
  }
  circles->addStretch(1);
  p.column->addLayout(circles);
  _approvals = textLabel(QString(), TextRole::bodyStrong, p.content);
  _approvals->setObjectName(QStringLiteral("recovery_approvals"));
  _approvals->setAlignment(Qt::AlignHCenter);
  p.column->addWidget(_approvals);
  // One host for the spinner and its text, hidden as a unit by _refresh when enough approvals are
  // in.
  _waiting = new QWidget(p.content);
  _waiting->setObjectName(QStringLiteral("recovery_waiting"));
  auto* waiting = new QHBoxLayout(_waiting);
  waiting->setContentsMargins(0, 0, 0, 0);
  waiting->addStretch(1);
  waiting->addWidget(new BusyIndicator(_waiting, 18, 2));
  waiting->addWidget(
      textLabel(QStringLiteral("Waiting for approvals..."), TextRole::secondary, _waiting));
  waiting->addStretch(1);
  p.column->addWidget(_waiting);
  auto* back = button(QStringLiteral("Back to recovery options"), QString(),
                      QStringLiteral("recovery_guardian_back"), ButtonRole::text, p.content);
  connect(back, &QPushButton::clicked, _logic, &RecoveryLogic::leaveGuardianWait);
  p.column->addWidget(back, 0, Qt::AlignHCenter);
  p.column->addStretch(1);
  return p.scroll;
}

QWidget* RecoveryScreen::_buildFailed() {
  auto p = page(this, QStringLiteral("recovery_failed"), kFailedWidth, true);
  p.column->addWidget(disc(QStringLiteral("error_outline"), colors::red, p.content), 0,
                      Qt::AlignHCenter);
  auto* heading = textLabel(QStringLiteral("Recovery Failed"), TextRole::headline, p.content);
  heading->setAlignment(Qt::AlignHCenter);
  p.column->addWidget(heading);
  _failureText = wrapped(QString(), TextRole::secondary, p.content, true);
  _failureText->setObjectName(QStringLiteral("recovery_failure_message"));
  p.column->addWidget(_failureText);
  // Like the method cards, this layout has its direction turned by _layoutForWidth. The buttons
  // stand one above the other until the width is known.
  _failureButtons = new QBoxLayout(QBoxLayout::TopToBottom);
  _failureButtons->setSpacing(space::sm);
  auto* seed = button(QStringLiteral("Try Seed Phrase"), QStringLiteral("key"),
                      QStringLiteral("recovery_try_seed"), ButtonRole::primary, p.content);
  connect(seed, &QPushButton::clicked, _logic, &RecoveryLogic::trySeedPhrase);
  auto* options = button(QStringLiteral("Back to Options"), QStringLiteral("arrow_back"),
                         QStringLiteral("recovery_back_options"), ButtonRole::outlined, p.content);
  connect(options, &QPushButton::clicked, _logic, &RecoveryLogic::backToOptions);
  auto* guardians =
      button(QStringLiteral("Contact Guardians"), QStringLiteral("group"),
             QStringLiteral("recovery_contact_guardians"), ButtonRole::outlined, p.content);
  connect(guardians, &QPushButton::clicked, _logic, &RecoveryLogic::startGuardianRecovery);
  // Added in the order in which they are read, from top to bottom or from left to right, and with
  // equal stretch so that they are equally wide in a row.
  for (auto* b : {seed, options, guardians}) _failureButtons->addWidget(b, 1);
  p.column->addLayout(_failureButtons);
  p.column->addStretch(1);
  return p.scroll;
}

// ---- drawing the state

void RecoveryScreen::_refresh() {
  // Draws the whole state again each time, hidden views included, so callers need not say what
  // changed. It can run any number of times with the same result, provided that nothing written
  // here is sent back to the logic as user input.
  const RecoveryLogic& l = *_logic;
  QWidget* view = _methods;
  switch (l.phase()) {
    case Phase::methodSelect:
      view = _methods;
      break;
    case Phase::seedEntry:
      // One phase covers two views: the choice between words and file, and the grid once the user
      // has chosen to type.
      view = l.typingWords() ? _grid : _seedChoice;
      break;
    case Phase::verifying:
      view = _verifying;
      break;
    case Phase::success:
      view = _success;
      break;
    case Phase::syncing:
      view = _syncing;
      break;
    case Phase::guardianWait:
      view = _guardianWait;
      break;
    case Phase::failed:
      view = _failed;
      break;
  }
  // Has to be worked out before the switch on the next line, after which the two would always be
  // equal. The focus rules at the end depend on it.
  const bool moved = _views->currentWidget() != view;
  _views->setCurrentWidget(view);

  // The back arrow of the method choice is there only when a page lies below this one.
  const Navigator* stack = Navigator::of(this);
  // Three things must hold: the screen is in a navigator, another page lies under it, and no page
  // covers it. As the only page, at depth 1, it shows no arrow.
  _methodsBack->setVisible(stack && stack->depth() > 1 && stack->top() == this);

  _fileSelect->setVisible(!l.fileLoaded());
  _filePanel->setVisible(l.fileLoaded());
  // Written only when it differs, because setText moves the cursor to the end and would disturb
  // someone editing in the middle of the password.
  if (l.fileLoaded() && _password->text() != l.backupPassword())
    _password->setText(l.backupPassword());
  const QString fileError = l.fileError().value_or(QString());
  // There is one error text but two places for it. With a file loaded and the error marked as
  // belonging to the password, it stands under the field and the red note is hidden. Otherwise it
  // goes into the note and the field's error is emptied, so it is not shown twice.
  const bool passwordError = l.fileLoaded() && l.fileErrorOnPassword();
  showFieldError(_passwordError, passwordError ? fileError : QString());
  _fileError->setVisible(l.fileError().has_value() && !passwordError);
  _fileErrorText->setText(passwordError ? QString() : fileError);
  _fileRestore->setBusy(l.restoring());
  _fileStatus->setVisible(!l.fileStatus().isEmpty());
  _fileStatusText->setText(l.fileStatus());

  for (int i = 0; i < RecoveryLogic::kWordCount; ++i) {
    QLineEdit* input = _wordInputs[static_cast<std::size_t>(i)];
    const QString& word = l.words()[static_cast<std::size_t>(i)];
    // The same care as with the password: an unchanged word is not written again, so the cursor
    // stays where the user is typing. Differences arise when the logic sets words itself, as after
    // a paste of the whole phrase.
    if (input->text() != word) input->setText(word);
  }
  showFieldError(_wordError, l.wordEntryError());
  _restore->setEnabled(l.canRestore());

  _verifyStatus->setText(l.verificationStatus());
  // The formatting helpers are given a signed 64-bit count. The texts are set even when the
  // balance is not known, and the visibility of the card decides whether they are seen.
  const auto seeds = static_cast<qint64>(l.restoredBalance());
  _balance->setText(fmt::moxTwoDecimals(seeds));
  _balanceSeeds->setText(fmt::seedCountPlain(seeds));
  _balanceCard->setVisible(l.balanceKnown());
  _citizenId->setText(l.restoredCitizenId());
  _syncStatus->setText(l.syncStatus());

  _code->setText(l.recoveryCode());
  for (int i = 0; i < RecoveryLogic::kGuardianCount; ++i) {
    // The circles show how many approvals are in and not whose they are. With one approval the
    // first circle turns green, since 0 < 1, and the others stay grey, whichever guardian
    // answered.
    _circles[static_cast<std::size_t>(i)]->setApproved(i < l.approvalsReceived());
  }
  _approvals->setText(QString::number(l.approvalsReceived()) +
                      QStringLiteral(" of 2 approvals received"));
  // The colour depends on the count, so the style is set again on each pass: green from the needed
  // number on, muted below it.
  _approvals->setStyleSheet(
      QStringLiteral("color: %1;")
          .arg(Theme::css(l.approvalsReceived() >= RecoveryLogic::kApprovalsNeeded
                              ? colors::green
                              : colors::textSecondary)));
  // Once enough guardians approved, nothing is waited for any more.
  _waiting->setVisible(l.approvalsReceived() < RecoveryLogic::kApprovalsNeeded);
  _failureText->setText(l.failureText());

  if (moved && view == _grid) {
    // The first empty word gets the focus, but only on entering the grid, since doing it on each
    // refresh would pull the cursor away during typing. The zero timer waits until the current
    // events are done and the view has been switched. With all words filled the focus is left
    // alone.
    QTimer::singleShot(0, this, [this] {
      for (QLineEdit* input : _wordInputs) {
        if (input->text().trimmed().isEmpty()) {
          input->setFocus(Qt::OtherFocusReason);
          return;
        }
      }
    });
  } else if (view == _seedChoice && l.fileLoaded() && (moved || !_panelShown)) {
    // Runs when the password panel comes into view, either because the view changed or because a
    // file has just been loaded. Later refreshes find `moved` false and _panelShown true, and
    // leave the focus where the user put it.
    _password->setFocus(Qt::OtherFocusReason);
  }
  // Must stay after the test above, which needs the value from the previous refresh to notice that
  // the panel is new.
  _panelShown = l.fileLoaded();
}

void RecoveryScreen::_placeWordInputs(int columns) {
  _gridColumns = columns;
  // removeWidget takes a cell out of the layout but neither deletes it nor changes its parent, so
  // the words already typed survive the rearrangement.
  for (QWidget* cell : _wordCells) _wordLayout->removeWidget(cell);
  // Row by row: 1 to 12 read across, as the words were written down.
  for (int i = 0; i < RecoveryLogic::kWordCount; ++i) {
    // With three columns, index 7, the eighth word, lands in row 7 / 3 = 2 and column 7 % 3 = 1,
    // the middle of the third row.
    _wordLayout->addWidget(_wordCells[static_cast<std::size_t>(i)], i / columns, i % columns);
  }
  // Goes over all four possible columns and not just those in use. After a change from four
  // columns to two, the last two would otherwise keep their stretch and hold width for nothing.
  for (int c = 0; c < 4; ++c) _wordLayout->setColumnStretch(c, c < columns ? 1 : 0);
}

void RecoveryScreen::_layoutForWidth() {
  // The space beside the content, lg on the left and on the right, is taken off first, so the
  // limits are compared with the content's width and not the window's.
  const int available = width() - 2 * space::lg;
  const int cardsWidth = std::min(available, kMethodsWidth);
  // The direction follows the width the cards really get, capped at 900. At 1200 available they
  // get 900 and stand in a row; at 700 they are below 760 and stack.
  _methodCards->setDirection(cardsWidth >= kCardsSideBySide ? QBoxLayout::LeftToRight
                                                            : QBoxLayout::TopToBottom);
  // No cap is needed here, because the limit equals the maximum width of the view: capping at 720
  // would give the same answer.
  _failureButtons->setDirection(available >= kFailedWidth ? QBoxLayout::LeftToRight
                                                          : QBoxLayout::TopToBottom);
  const int gridWidth = std::min(available, kGridWidth);
  // Tested from the widest down. With 1200 available the grid is capped at 980 and gets four
  // columns, 700 gives three, and 599 gives two, which is the least.
  const int columns = gridWidth >= kFourColumns ? 4 : gridWidth >= kThreeColumns ? 3 : 2;
  // Resizing by hand brings many events in a row, so the cells are moved only when the number of
  // columns really changes.
  if (columns != _gridColumns) _placeWordInputs(columns);
}

// ---- input

void RecoveryScreen::_wordEdited(int index, const QString& text) {
  // The whole phrase pasted (or dropped) into one input fills every input.
  if (_pastePhrase(text)) return;
  // Reached with fewer than twelve words in the text, which is then the content of this one input
  // and is passed on as typed.
  _logic->setWord(index, text);
}

bool RecoveryScreen::_pastePhrase(const QString& text) {
  // The return value says whether the text was used up here. Eleven words give false and are left
  // to the caller as ordinary input; twelve or more go to the logic as a whole, which also settles
  // what happens to any beyond the twelfth.
  if (sdk::IdentityRestore::splitWords(text).size() < RecoveryLogic::kWordCount) return false;
  _logic->pasteAllWords(text);
  // Comes after the paste on purpose: a disabled button cannot take the focus, and the button is
  // enabled by _refresh once the logic accepts the words. It also takes the cursor out of the
  // input that received the phrase.
  _restore->setFocus(Qt::OtherFocusReason);
  return true;
}

bool RecoveryScreen::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // A line input drops the line breaks of a pasted phrase; the clipboard still has them all.
    if (key->matches(QKeySequence::Paste) && qobject_cast<QLineEdit*>(watched)) {
      // Returning true keeps the key from the input, which would otherwise paste the phrase into
      // itself as well. With fewer words the key goes on and the input pastes as usual. A paste
      // from the context menu sends no key and is caught in _wordEdited instead.
      if (_pastePhrase(QGuiApplication::clipboard()->text())) return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void RecoveryScreen::requestBack() {
  // The logic is asked first, and false means that the screen stays open, whether or not the logic
  // moved to another view. Only true lets the page be closed.
  if (!_logic->requestBack()) return;
  // The page removes only itself: it must be on top, and another page must lie below, so the
  // navigator is not left empty.
  if (auto* stack = Navigator::of(this); stack && stack->depth() > 1 && stack->top() == this) {
    stack->pop();
  }
}

void RecoveryScreen::keyPressEvent(QKeyEvent* event) {
  // Escape on a keyboard and the back key of a device do the same as the arrow. The event is not
  // passed to the base class, which would hand it on to the parent widgets.
  if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) {
    requestBack();
    return;
  }
  QWidget::keyPressEvent(event);
}

void RecoveryScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The one place where the layout is fitted to the width; the first resize replaces the two
  // columns set up when the grid was built.
  _layoutForWidth();
}

void RecoveryScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The constructor may have run before the screen was put into a navigator. Refreshing on each
  // show lets the back arrow follow the present place in the stack.
  _refresh();
  // A screen can be shown many times, for example after a page above it is closed, but
  // afterFirstFrame is called for the first time only.
  if (_firstFrameSeen) return;
  _firstFrameSeen = true;
  QPointer<RecoveryScreen> self(this);
  // A zero timer runs once control is back in the event loop, so the logic's work does not start
  // inside the show event and hold it up.
  QTimer::singleShot(0, this, [self] {
    if (self) self->_logic->afterFirstFrame();
  });
}

// ---- pages and dialogs opened over the screen

QCoro::Task<bool> RecoveryScreen::_choosePin(QString title, QString subtitle,
                                             std::function<QCoro::Task<bool>(QString)> store) {
  // Held weakly, because the navigator may be destroyed while the PIN page is open. Without a
  // navigator there is nowhere to show the page, and the answer is false, the same as for a PIN
  // that was not saved.
  QPointer<Navigator> stack = Navigator::of(this);
  if (!stack) co_return false;
  // `store` was taken by value and is moved on: it is needed long after this call has returned to
  // its caller at the first suspension, when a reference to the caller's object could be dangling.
  auto* logic = new PinSetupLogic(std::move(store));
  auto* pin = new PinSetupScreen(title, subtitle, logic);
  pin->setObjectName(QStringLiteral("recovery_pin_page"));
  // The relay outlives neither this screen nor the wait: it says how the page ended, also when
  // the page was taken away without ending.
  auto* relay = new PinStepRelay(this);
  connect(pin, &PinSetupScreen::finished, relay, [relay, stack, pin](bool saved) {
    // Checks that the PIN page is still on top, so that a page opened over it is not closed in its
    // place.
    if (stack && stack->top() == pin) stack->pop();
    relay->finish(saved);
    relay->deleteLater();
  });
  // Without this, a page destroyed by other means would leave the coroutine below waiting for an
  // answer that no longer comes. The relay is the context of both connections, so neither runs
  // once it is gone.
  connect(pin, &QObject::destroyed, relay, [relay] {
    relay->finish(false);
    relay->deleteLater();
  });
  // Pushed only after the connections are in place, so that no ending of the page can be missed.
  stack->push(pin);
  // After the wait nothing here touches the screen, the page or the relay again, and that should
  // stay so: any of them may be gone when the coroutine resumes.
  auto waiting = relay->wait();
  co_return co_await std::move(waiting);
}

// Opens a dialog with a single button and finishes when it is closed, so the logic can await it
// before its next step. The texts are taken by value, as a coroutine may outlive the arguments of
// its caller.
QCoro::Task<void> RecoveryScreen::_inform(QString title, QString text, QString label) {
  Dialog::Options options;
  options.title = title;
  options.text = text;
  options.confirmLabel = label;
  auto* dialog = Dialog::open(this, options);
  dialog->setObjectName(QStringLiteral("recovery_dialog"));
  // Only its button closes it.
  dialog->setDismissible(false);
  // The result is dropped, as there is no second choice to tell apart; only the moment of closing
  // matters.
  co_await dialog->result();
}

}  // namespace mox::screens
