/*
 * Shows a fixed text about the network as a scrolling page: an introduction, one numbered card for
 * each section and a closing line under an app bar. The words are constants compiled into the
 * program, and the constructor turns them into labels in table order, so the page is complete once
 * it returns. The same table is handed out by sections(), which keeps other readers of the text in
 * step with the screen. The page keeps no state of its own and passes the bar's back signal on as
 * backRequested.
 */
#include "academy/blueprint_screen.h"

#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include <array>

#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using namespace mox::ui;

namespace {

// Handed to centredScroll() as the limit on the content's width, which keeps lines readable in a
// wide window.
constexpr int kMaxContentWidth = 860;

// Each title starts with its emoji (written as code points, variation selectors included) and
// two blanks. The figures follow the node's genesis pools and governance defaults.
constexpr std::array<BlueprintViewerScreen::Section, 9> kSections{{
    {"\U0001F30D  What Mox Is",
     "Mox is a money network owned by the citizens who use it. No bank, company or government "
     "can freeze your coins, seize them or print more of them. Your keys stay on your own "
     "device, and the network runs on independent nodes that any citizen can run — and be "
     "paid for running."},
    {"\U0001FA99  Fixed Supply — 50,000,000 Mox",
     "The supply is fixed for ever at 50,000,000 Mox. At the network's start every coin sat in "
     "one of its pools — 25,000,000 for enrolment rewards, 10,000,000 for node operators, "
     "7,500,000 for issuance, 5,000,000 in the treasury and 2,500,000 for the certification "
     "programme — and no wallet held a single one: no premine, no founder allocation, no team "
     "tokens. Every coin is always either in a citizen's wallet or in a pool, and anyone can "
     "check the total live on the Economy screen."},
    {"\U0000270B  Your Palm Is Your Identity",
     "You enrol with your palm, and your face confirms that you are one real person: one "
     "human, one account, with no passwords, no usernames, no duplicates and no bots. The "
     "pictures never leave your device; the network receives only numeric templates, to "
     "refuse a second enrolment. A private key that stays on your device signs everything you "
     "do."},
    {"\U000026A1  Sending & Receiving",
     "Pay in seconds by scanning a citizen's QR code or entering their citizen ID. Every "
     "transfer is signed on your device, settled by a node, handed to a second node as it is "
     "confirmed, and carried on across the mesh of nodes."},
    {"\U0001F6E1\U0000FE0F  Funds That Can Never Be Lost",
     "A vault sets coins aside for your family. They stay locked in your own wallet, where "
     "nobody can touch them, and you can take them back whenever you choose. Your beneficiary "
     "claims them with the claim key you gave them once the release date you set has come; if "
     "the key is lost, the vault can be found by the beneficiary after 10 years, and a council "
     "of citizens decides the claim. Nothing is ever burned: coins the network takes back go "
     "to its treasury pool."},
    {"\U0001F575\U0000FE0F  Private By Design",
     "Everything between the app and a node travels inside TLS, and each request names its "
     "operation by a two-character code, so an observer learns neither what you send nor what "
     "you ask for. Messages are sealed for their recipients alone. The app finds nodes by "
     "their addresses, through the nodes themselves and a shared directory of peers, with no "
     "central server to ask."},
    {"\U0001F5F3\U0000FE0F  Governed By Citizens",
     "Every adjustable value — fees, limits, durations and which features are active — is "
     "decided by citizens in governance polls, one vote each, and an active feature can be "
     "petitioned off. No node holds an administrator key, and there is no back door."},
    {"\U00002696\U0000FE0F  Citizen Justice",
     "Disputes go before juries of citizens drawn at random. The citizen who brings a case "
     "puts up a bond, which comes back when the jury upholds it; the jurors vote, and more than "
     "half of the panel on one side decides. Citizens themselves vote on how large a jury "
     "starts and how long jurors have to answer."},
    {"\U0001F310  The Network Runs Itself",
     "Anyone can run a node and be paid for proof of service, measured by the other nodes. A "
     "new node fetches the whole shared ledger from its peers and arrives at the same state as "
     "every other node. Every citizen and every operator who joins makes the network "
     "stronger."},
}};

// Wrapping is switched on here because the paragraphs are far longer than the column is wide; they
// grow downwards instead of widening the page.
QLabel* plain(const QString& text, TextRole role, QWidget* parent) {
  auto* l = textLabel(text, role, parent);
  l->setWordWrap(true);
  return l;
}

}  // namespace

// The view points into the constant table, which lives as long as the program, so callers may keep
// it. The table's length is part of its type: a tenth section does not compile until the 9 is
// raised, while a 9 left too high would add an entry with null texts, drawn as a blank card. The
// figures are plain words that nothing recomputes, so they have to be changed together: the five
// pools, 25 + 10 + 7.5 + 5 + 2.5 million, must still make the 50 million of the title.
std::span<const BlueprintViewerScreen::Section> BlueprintViewerScreen::sections() {
  return kSections;
}

const char* const BlueprintViewerScreen::kIntroduction =
    "How the Mox protocol works, and the principles that make the network belong to its "
    "citizens, fair to every one of them and impossible for anyone to capture.";

// The dots lie outside ASCII, so this text has to be read with fromUtf8(), as the constructor
// does; reading it as Latin-1 would garble them.
const char* const BlueprintViewerScreen::kClosing = "One human · one account · one shared truth";

BlueprintViewerScreen::BlueprintViewerScreen(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("blueprint_page"));
  auto* outer = new QVBoxLayout(this);
  // No margins or spacing here, so the bar reaches the window's edges and the scroll area begins
  // directly below it; the gaps between cards belong to the inner column.
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* bar = new AppBar(QStringLiteral("Mox Network Blueprint"), true, this);
  // One signal feeds the other directly. The screen does not close itself; whoever listens to
  // backRequested decides where to go.
  connect(bar, &AppBar::backRequested, this, &BlueprintViewerScreen::backRequested);
  outer->addWidget(bar);

  // The result has two parts with different uses: the cards go into its content, while its scroll
  // is what the outer layout receives at the end.
  const auto page = centredScroll(this, QStringLiteral("blueprint_scroll"), kMaxContentWidth);
  auto* column = new QVBoxLayout(page.content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::md);

  auto* intro = new Card(page.content);
  intro->setObjectName(QStringLiteral("blueprint_introduction"));
  // Bound to the object name because a label is a QFrame too: without the name the border and
  // background would also be drawn around the text inside the card. The two colours fill %1 and %2
  // in one call, leaving %3 for the radius.
  intro->setStyleSheet(QStringLiteral("QFrame#blueprint_introduction { background: %1;"
                                      " border: 1px solid %2; border-radius: %3px; }")
                           .arg(Theme::css(colors::goldTint),
                                Theme::css(QColor(colors::gold.red(), colors::gold.green(),
                                                  colors::gold.blue(), 90)))
                           .arg(radius::card));
  intro->body()->addWidget(plain(QString::fromUtf8(kIntroduction), TextRole::bodyStrong, intro));
  column->addWidget(intro);

  int number = 0;
  for (const auto& section : kSections) {
    auto* card = new Card(page.content);
    // Counted up before use, so the names run from blueprint_section_1 to blueprint_section_9 in
    // table order. Moving a section in the table therefore changes its name.
    card->setObjectName(QStringLiteral("blueprint_section_%1").arg(++number));
    card->body()->setSpacing(space::xs);
    // Decoding relies on the compiler storing these literals as UTF-8; otherwise the emoji and the
    // dashes would come out wrong.
    auto* title = plain(QString::fromUtf8(section.title), TextRole::title, card);
    // Each card's title carries this same name, and the bodies share theirs, so a search has to
    // start from the numbered card to find a particular one.
    title->setObjectName(QStringLiteral("blueprint_title"));
    card->body()->addWidget(title);
    auto* body = plain(QString::fromUtf8(section.body), TextRole::body, card);
    body->setObjectName(QStringLiteral("blueprint_body"));
    card->body()->addWidget(body);
    column->addWidget(card);
  }

  auto* closing = plain(QString::fromUtf8(kClosing), TextRole::secondary, page.content);
  closing->setObjectName(QStringLiteral("blueprint_closing"));
  closing->setAlignment(Qt::AlignCenter);
  // Needs no selector, unlike the introduction's style, because this label has no children to
  // inherit it.
  closing->setStyleSheet(QStringLiteral("font-style: italic;"));
  column->addSpacing(space::sm);
  column->addWidget(closing);
  // Takes up the height left over in a tall window, so the cards keep their natural size and stay
  // at the top.
  column->addStretch(1);

  // The stretch gives the scroll area all the height below the bar.
  outer->addWidget(page.scroll, 1);
}

}  // namespace mox::screens
