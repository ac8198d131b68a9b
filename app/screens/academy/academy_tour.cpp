/*
 * Builds the academy's tour from two constant tables, one of stages and one of pictures, plus
 * three panels drawn with ordinary widgets. buildVisualTour walks the stages in table order, adds
 * a heading for each and picks out the pictures that carry the same stage number, so that number
 * alone joins the two tables. Stage 8 is the special case: its reach-modes picture is held back
 * and set among the drawn panels that follow the stage. Headings, cards and panels are made
 * without a parent and get one when they are added to the section's column.
 */
#include "academy/academy_tour.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "academy/flow_layout.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using namespace mox::ui;

// Built on the first call and kept for the life of the program, so the reference stays valid. The
// order of the rows is the order on the page. The number is text because the heading shows it and
// puts it in an object name, but buildVisualTour also converts it to an integer to find the
// stage's pictures: a value such as "8b" would convert to 0 and leave the stage without pictures,
// since no picture has stage 0.
const std::vector<TourStage>& tourStages() {
  static const std::vector<TourStage> stages{
      {"1", "Join in a few taps",
       "Your palm is your key — no password, no username. One human, one wallet."},
      {"2", "Lost your phone? Take your wallet back",
       "Nothing from the old device is needed — your wallet is rebuilt from something only you hold."},
      {"3", "Your money",
       "Send, receive and hold Mox. Your balance lives on your device."},
      {"4", "The marketplace",
       "Trade Mox peer-to-peer, or offer a service you’re certified for."},
      {"5", "Messages — private chat + the public Enclave",
       "Four tabs: encrypted 1-to-1 chat, your contacts, the public forum, and group chats."},
      {"6", "Vault — your funds can never be lost",
       "Lock Mox for your family, claim an inherited vault, or serve on a recovery jury."},
      {"7", "Governance — the citizen government",
       "Four tabs: justice cases, the constitution, live votes, and petitions."},
      {"8", "Watch the network",
       "Anyone can see the network is healthy and honest — nothing is hidden."},
      {"9", "Certify & stay secure",
       "Turn knowledge into income, and lock your wallet down."},
      {"10", "Connect your website",
       "Any website owner can add \"Sign in with Mox\" — registered straight from the wallet, no server setup."},
  };
  return stages;
}

// A row's stage must be the number of a row in tourStages(), or its picture is not shown. Within a
// stage the pictures appear in the order they have here.
const std::vector<TourPicture>& tourPictures() {
  // Marker positions are fractions of the picture, so they hold at whatever size it is shown. A
  // 0.447 picture at the maximum width of 340 is 340 / 0.447, about 761, high, and a marker at
  // (0.5, 0.94) has its centre near (170, 715). The height comes from the ratio written here and
  // not from the image, so a replaced image with another shape needs a new ratio and new marker
  // positions.
  static const std::vector<TourPicture> pictures{
      {1, {QStringLiteral("apk_enroll_1_palmkey.jpg"), 0.447, QStringLiteral("Your palm is your key"), QStringLiteral("The onboarding explains it: your palm’s crease pattern is your unbreakable identity."), QStringLiteral("Phone (APK)"), {}}},
      {1, {QStringLiteral("apk_enroll_3_ownit.jpg"), 0.447, QStringLiteral("Begin enrollment"), QString(), QStringLiteral("Phone (APK)"), {{0.5, 0.94, QStringLiteral("Tap \"Begin Enrollment\" to create your wallet")}}}},
      {1, {QStringLiteral("apk_enroll_4_camera.jpg"), 0.447, QStringLiteral("Allow the camera"), QString(), QStringLiteral("Phone (APK)"), {{0.5, 0.79, QStringLiteral("Tap \"While using the app\" — needed for the liveness + palm scan")}}}},
      {1, {QStringLiteral("apk_enroll_5_liveness.jpg"), 0.447, QStringLiteral("Prove you’re a live person"), QString(), QStringLiteral("Phone (APK)"), {{0.5, 0.16, QStringLiteral("Follow the on-screen challenge — turn your head the way the arrow points, so no photo or video can fake it")}}}},
      {1, {QStringLiteral("apk_enroll_8_palm_ok.jpg"), 0.447, QStringLiteral("Scan your palm"), QString(), QStringLiteral("Phone (APK)"), {{0.5, 0.42, QStringLiteral("Hold your open palm inside the frame until it locks (green corners)")}}}},
      {1, {QStringLiteral("apk_enroll_7_dedup.jpg"), 0.447, QStringLiteral("One human = one wallet"), QString(), QStringLiteral("Phone (APK)"), {{0.5, 0.62, QStringLiteral("If your palm is already enrolled, tap \"Recover My Wallet\" instead of making a second account")}}}},
      {2, {QStringLiteral("apk_restore_1_start.jpg"), 0.447, QStringLiteral("Start on a new device"), QString(), QStringLiteral("Phone (APK)"), {{0.49, 0.79, QStringLiteral("On a fresh install tap \"Recover My Wallet\" — not \"Join the Network\", which would try to create a second account")}}}},
      {2, {QStringLiteral("apk_restore_2_method.jpg"), 0.447, QStringLiteral("Prove the wallet is yours"), QString(), QStringLiteral("Phone (APK)"), {{0.53, 0.32, QStringLiteral("Seed phrase — your 12 words, or the .mox backup file you saved when you enrolled")}, {0.4, 0.5, QStringLiteral("Guardians — last resort, for when the words and the file are both gone")}}}},
      {2, {QStringLiteral("apk_restore_3_options.jpg"), 0.447, QStringLiteral("Words, or the file"), QString(), QStringLiteral("Phone (APK)"), {{0.45, 0.23, QStringLiteral("Type the 12 words yourself")}, {0.5, 0.61, QStringLiteral("Or open the backup file. On some phones the file picker briefly closes the app — that is the system, not a crash")}}}},
      {2, {QStringLiteral("apk_restore_4_words.jpg"), 0.447, QStringLiteral("Your 12 words"), QString(), QStringLiteral("Phone (APK)"), {{0.76, 0.16, QStringLiteral("\"Paste all words\" fills every box at once if you copied them together")}, {0.5, 0.7, QStringLiteral("Tap \"Restore Wallet\" — the words never leave the device, they rebuild the key here")}}}},
      {2, {QStringLiteral("apk_restore_5_password.jpg"), 0.447, QStringLiteral("If you used the backup file"), QString(), QStringLiteral("Phone (APK)"), {{0.31, 0.52, QStringLiteral("Enter the password you set when you saved the file — the file is encrypted, so a stolen copy is useless without it")}, {0.5, 0.64, QStringLiteral("Tap \"Restore Wallet\"")}}}},
      {2, {QStringLiteral("apk_restore_6_verifying.jpg"), 0.447, QStringLiteral("Back in"), QString(), QStringLiteral("Phone (APK)"), {{0.44, 0.79, QStringLiteral("Your key is checked against the network and your balance, messages and history come back — nothing was ever held for you by a company")}}}},
      {2, {QStringLiteral("apk_restore_7_guardian.jpg"), 0.447, QStringLiteral("Last resort: your guardians"), QString(), QStringLiteral("Phone (APK)"), {{0.5, 0.46, QStringLiteral("A recovery code appears (blurred here) — send it to your guardians; it is useless to anyone who is not one")}, {0.5, 0.69, QStringLiteral("Two of your three must approve from their own wallets. No single person can do it for you")}}}},
      {3, {QStringLiteral("home.jpg"), 0.561, QStringLiteral("Home"), QString(), QStringLiteral("Phone + Desktop"), {{0.1, 0.42, QStringLiteral("Send Mox to anyone by their Quendal ID")}, {0.9, 0.47, QStringLiteral("Receive — show a QR to get paid")}, {0.9, 0.535, QStringLiteral("Exchange Mox for cash or services")}}}},
      {3, {QStringLiteral("send.jpg"), 0.561, QStringLiteral("Send Mox"), QString(), QStringLiteral("Phone + Desktop"), {{0.85, 0.44, QStringLiteral("Paste the recipient’s Quendal ID")}, {0.85, 0.58, QStringLiteral("Enter the amount")}, {0.5, 0.9, QStringLiteral("Tap \"Send Mox\" — it arrives in seconds")}}}},
      {3, {QStringLiteral("receive_qr.jpg"), 0.561, QStringLiteral("Receive Mox"), QString(), QStringLiteral("Phone + Desktop"), {{0.5, 0.33, QStringLiteral("Your pay-to QR code — let anyone scan it to pay you")}, {0.5, 0.66, QStringLiteral("Copy your ID, share it, or request a specific amount")}}}},
      {4, {QStringLiteral("exchange_browse.jpg"), 0.561, QStringLiteral("Exchange — browse offers"), QString(), QStringLiteral("Phone + Desktop"), {{0.16, 0.075, QStringLiteral("Browse citizens’ offers and fill one — funds are escrowed until you confirm")}}}},
      {4, {QStringLiteral("exchange_myorders.jpg"), 0.561, QStringLiteral("Exchange — sell or offer a service"), QString(), QStringLiteral("Phone + Desktop"), {{0.5, 0.15, QStringLiteral("List Mox for sale at your price")}, {0.5, 0.24, QStringLiteral("Or list a paid service your certification qualifies you for")}}}},
      {4, {QStringLiteral("exchange_orderbook.jpg"), 0.561, QStringLiteral("Exchange — order book"), QString(), QStringLiteral("Phone + Desktop"), {{0.84, 0.075, QStringLiteral("The live order book — open depth and recent fills, in the open")}}}},
      {5, {QStringLiteral("messages.jpg"), 0.563, QStringLiteral("Mox Speak — encrypted messages"), QString(), QStringLiteral("Phone + Desktop"), {{0.2, 0.075, QStringLiteral("Mox Speak — private end-to-end encrypted chats")}, {0.84, 0.86, QStringLiteral("Tap the pencil to start a new secure conversation")}}}},
      {5, {QStringLiteral("messages_contacts.jpg"), 0.563, QStringLiteral("Contacts"), QString(), QStringLiteral("Phone + Desktop"), {{0.42, 0.075, QStringLiteral("Your saved citizens — message or pay them in a tap")}}}},
      {5, {QStringLiteral("messages_enclave.jpg"), 0.563, QStringLiteral("Mox Enclave — the public town square"), QStringLiteral("The Enclave is citizen-governed: it goes live once citizens vote it on. Then any citizen can post — and any citizen can flag spam."), QStringLiteral("Phone + Desktop"), {{0.66, 0.075, QStringLiteral("Mox Enclave — activated by a citizen vote in the Constitution tab")}}}},
      {5, {QStringLiteral("messages_groups.jpg"), 0.563, QStringLiteral("Groups"), QString(), QStringLiteral("Phone + Desktop"), {{0.88, 0.075, QStringLiteral("Group chats — many citizens, one encrypted thread")}}}},
      {6, {QStringLiteral("vault.jpg"), 0.563, QStringLiteral("My Vaults"), QString(), QStringLiteral("Phone + Desktop"), {{0.18, 0.075, QStringLiteral("My Vaults — Mox you've locked away")}, {0.5, 0.9, QStringLiteral("Create a vault — a family claim key + keyword, recoverable by a citizen jury if the key is ever lost")}}}},
      {6, {QStringLiteral("vault_claim.jpg"), 0.563, QStringLiteral("Claim a Vault"), QString(), QStringLiteral("Phone + Desktop"), {{0.45, 0.075, QStringLiteral("Claim a vault left to you — prove it with the family keyword")}}}},
      {6, {QStringLiteral("vault_justice.jpg"), 0.563, QStringLiteral("Justice Council"), QString(), QStringLiteral("Phone + Desktop"), {{0.82, 0.075, QStringLiteral("If chosen, you help a family recover a vault — citizens protecting citizens")}}}},
      {7, {QStringLiteral("governance.jpg"), 0.563, QStringLiteral("Justice"), QString(), QStringLiteral("Phone + Desktop"), {{0.14, 0.075, QStringLiteral("Justice — cases you're a juror on")}, {0.5, 0.7, QStringLiteral("File a dispute with a 10 Mox bond — a random jury reviews it within 72 hours")}}}},
      {7, {QStringLiteral("gov_constitution.jpg"), 0.563, QStringLiteral("Constitution — turn protocols on"), QString(), QStringLiteral("Phone + Desktop"), {{0.32, 0.075, QStringLiteral("Vote protocols on or off — Mox Enclave, Mox Login, payment links and more")}}}},
      {7, {QStringLiteral("gov_votes.jpg"), 0.563, QStringLiteral("Votes"), QString(), QStringLiteral("Phone + Desktop"), {{0.5, 0.075, QStringLiteral("Every open vote — one enrolled human, one vote")}}}},
      {7, {QStringLiteral("gov_petitions.jpg"), 0.563, QStringLiteral("Petitions"), QString(), QStringLiteral("Phone + Desktop"), {{0.7, 0.075, QStringLiteral("Start or sign a petition to force a network-wide vote")}}}},
      {8, {QStringLiteral("node_status.jpg"), 0.561, QStringLiteral("The live network — the nodes you’re connected to"), QString(), QStringLiteral("Phone + Desktop"), {{0.5, 0.14, QStringLiteral("Every node you’re connected to, live — a green dot means connected")}, {0.85, 0.14, QStringLiteral("The count of nodes carrying the network right now")}}}},
      {8, {QStringLiteral("economy.jpg"), 0.561, QStringLiteral("Economy — the 50M cap, in the open"), QString(), QStringLiteral("Phone + Desktop"), {{0.5, 0.14, QStringLiteral("Pools + wallets always add up to the 50,000,000 cap — verify it yourself")}}}},
      {8, {QStringLiteral("win_reach_modes.jpg"), 0.821, QStringLiteral("How citizens reach your home node"), QStringLiteral("Behind home internet? Pick how people reach you — the node handles the rest."), QStringLiteral("Full node"), {{0.64, 0.635, QStringLiteral("Automatic — router or circuit-relay through a public node (zero setup)")}, {0.71, 0.635, QStringLiteral("Tailscale Funnel — a free public address, no port-forwarding")}, {0.78, 0.635, QStringLiteral("Static IP / port-forward — if you run your own server")}}}},
      {9, {QStringLiteral("academy.jpg"), 0.561, QStringLiteral("Academy — learn & certify"), QString(), QStringLiteral("Phone + Desktop"), {{0.5, 0.3, QStringLiteral("Take a track, pass the test, earn a certification you can charge clients for")}}}},
      {9, {QStringLiteral("profile_security.jpg"), 0.561, QStringLiteral("Profile & security"), QString(), QStringLiteral("Phone + Desktop"), {{0.85, 0.3, QStringLiteral("Set or require a PIN so no one else can open your wallet")}, {0.85, 0.55, QStringLiteral("Proof of Life keeps your vaults sealed to you")}}}},
      {10, {QStringLiteral("platform_register.jpg"), 0.561, QStringLiteral("Register a Platform"), QStringLiteral("Profile → Register a Platform. Your registration is signed by your wallet; a one-time Mox fee goes to the node operator pool."), QStringLiteral("Phone + Desktop"), {{0.5, 0.35, QStringLiteral("Enter your website's domain")}, {0.5, 0.47, QStringLiteral("Your callback URL — where the network sends the signed login result")}, {0.5, 0.56, QStringLiteral("Tap \"Register & Pay Fee\" — done. Citizens can now sign in to your site with their Mox ID")}}}},
      {10, {QStringLiteral("mox_link_verify.jpg"), 0.561, QStringLiteral("Signing in to a website — what the citizen sees"), QStringLiteral("On the website they click \"Sign in with Mox\"; the wallet shows this. They type the 6-digit code from the site — one tap proves they are a real, unique human."), QStringLiteral("Phone + Desktop"), {{0.5, 0.42, QStringLiteral("The website shows a 6-digit code — type it here")}, {0.5, 0.6, QStringLiteral("It proves your personhood ONCE — the site never sees your wallet, messages, or anything else")}, {0.5, 0.9, QStringLiteral("Tap Continue — you are signed in as a verified human, no password")}}}},
  };
  return pictures;
}
namespace {

// Word wrap lets these sentences shrink with the page. A QLabel that does not wrap needs the width
// of its longest line, so one long sentence would hold the whole tour at that width. Short fixed
// labels such as "Full Node" use textLabel directly.
QLabel* wrapped(const QString& text, TextRole role, QWidget* parent) {
  auto* l = textLabel(text, role, parent);
  l->setWordWrap(true);
  return l;
}

// Works on its own copy, so the palette colour passed in keeps its alpha. The new value, from 0 to
// 255, replaces the old one rather than scaling it; the 110 that panel() passes is about 43%
// opacity.
QColor tinted(QColor color, int alpha) {
  color.setAlpha(alpha);
  return color;
}

// The shell that the three drawn panels share: a Card with the accent colour in its border, whose
// content the caller puts into body(). It has no parent until buildVisualTour adds it to the
// column.
Card* panel(const QString& name, const QColor& accent) {
  auto* card = new Card;
  card->setObjectName(name);
  // The rule is tied to the object name because QLabel is itself a QFrame: a bare QFrame selector
  // would draw this background and border around the text and icon labels inside the card too. The
  // name set above and the one in the selector must stay equal, so both come from the same
  // argument. The first arg() call fills the three text places together, the second fills the
  // radius.
  card->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3;"
                                     " border-radius: %4px; }")
                          .arg(name, Theme::css(colors::surface), Theme::css(tinted(accent, 110)))
                          .arg(radius::card));
  card->body()->setSpacing(space::sm);
  return card;
}

// Sets the number disc beside a column with the title above the subtitle. The number also goes
// into the object name, from academy_tour_stage_1 to academy_tour_stage_10, so it has to be unique
// for a heading to be found by name.
QWidget* stageHeading(const TourStage& stage) {
  auto* heading = new QWidget;
  heading->setObjectName(QStringLiteral("academy_tour_stage_%1").arg(QString::fromUtf8(stage.number)));
  auto* row = new QHBoxLayout(heading);
  row->setContentsMargins(0, space::sm, 0, 0);
  row->setSpacing(space::sm);
  auto* number = new QLabel(QString::fromUtf8(stage.number), heading);
  // A 30-unit square with a corner radius of 15, half its side, comes out as a circle, so size and
  // radius have to change together. The disc must also have room for "10", the widest number.
  number->setFixedSize(30, 30);
  number->setAlignment(Qt::AlignCenter);
  number->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 15px;"
                                       " font-weight: 800; }")
                            .arg(Theme::css(colors::textOnAccent), Theme::css(colors::gold)));
  row->addWidget(number, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(wrapped(QString::fromUtf8(stage.title), TextRole::title, heading));
  texts->addWidget(wrapped(QString::fromUtf8(stage.subtitle), TextRole::secondary, heading));
  // The stretch of 1 gives the texts the width that the disc leaves. The nested layout has no
  // owner until this call, but its labels already have the heading as their parent.
  row->addLayout(texts, 1);
  return heading;
}

// The chips share one object name, so a search by that name finds the whole set and not one
// particular port. The plain-text format shows a label exactly as it is written.
QWidget* portChip(const QString& label, QWidget* parent) {
  auto* chip = new QLabel(label, parent);
  chip->setObjectName(QStringLiteral("academy_tour_port"));
  chip->setTextFormat(Qt::PlainText);
  chip->setFont(Theme::monoFont(type::small));
  chip->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border: 1px solid %3;"
                                     " border-radius: 6px; padding: 2px 8px; }")
                          .arg(Theme::css(colors::textSecondary), Theme::css(colors::raised),
                               Theme::css(colors::border)));
  return chip;
}

QWidget* phoneVersusDesktop() {
  auto* card = panel(QStringLiteral("academy_tour_panel_phone_desktop"), colors::blue);
  auto* row = new QHBoxLayout;
  row->setSpacing(space::sm);
  row->addWidget(Theme::iconLabel(QStringLiteral("desktop_windows"), 28, colors::blue, card), 0,
                 Qt::AlignTop);
  // The label starts empty and gets its format before its text, so the bold tag is read as markup
  // whatever format textLabel gave it. Words added to this paragraph must therefore escape
  // characters such as < and &.
  auto* text = wrapped(QString(), TextRole::body, card);
  text->setTextFormat(Qt::RichText);
  text->setText(QStringLiteral(
      "<b>Phone vs desktop: </b>the two apps are the same, with one addition on the desktop: a "
      "Full Node switch on the node screen. Turned on, it makes your computer help carry the "
      "network, and it earns you the monthly operator payout. The phone app connects to nodes; "
      "it never runs one."));
  row->addWidget(text, 1);
  card->body()->addLayout(row);
  return card;
}

// A still likeness of a running node's panel, stacked from top to bottom in the card's body: title
// with switch, explanation, status, ports and dashboard address. Nothing here asks a node for its
// state, so the uptime and the ports are fixed sample texts.
QWidget* fullNode() {
  auto* card = panel(QStringLiteral("academy_tour_panel_full_node"), colors::tealSoft);
  auto* top = new QHBoxLayout;
  top->setSpacing(space::sm);
  top->addWidget(Theme::iconLabel(QStringLiteral("dns"), 26, colors::tealSoft, card));
  top->addWidget(textLabel(QStringLiteral("Full Node"), TextRole::title, card), 1);
  auto* toggle = new QFrame(card);  // a switch drawn on, not a control
  toggle->setFixedSize(44, 24);
  toggle->setStyleSheet(QStringLiteral("QFrame { background: %1; border-radius: 12px; }")
                            .arg(Theme::css(colors::tealSoft)));
  // The knob is in no layout but placed by hand in the track's coordinates: 22 + 20 leaves 2 units
  // at the right of the 44, and 2 + 20 leaves 2 below in the 24. That is the "on" position; "off"
  // would start at x = 2. These numbers hold because the track's size is fixed.
  auto* knob = new QFrame(toggle);
  knob->setGeometry(22, 2, 20, 20);
  // The track's rule matches QFrames below it as well, the knob included. The knob's own sheet
  // takes precedence over the inherited one and makes it white; without it the knob would vanish
  // into the track.
  knob->setStyleSheet(QStringLiteral("QFrame { background: white; border-radius: 10px; }"));
  top->addWidget(toggle);
  card->body()->addLayout(top);
  card->body()->addWidget(wrapped(
      QStringLiteral("This computer is serving the Mox network. Keep it on, serving without a "
                     "break, for at least 21 days of a 30-day period and the operator payout is "
                     "credited to your wallet when the period closes."),
      TextRole::body, card));
  auto* status = new QHBoxLayout;
  status->setSpacing(space::xxs);
  status->addWidget(Theme::iconLabel(QStringLiteral("bolt"), 16, colors::gold, card));
  status->addWidget(textLabel(QStringLiteral("Serving • uptime 6d 4h"), TextRole::secondary, card), 1);
  card->body()->addLayout(status);
  // The ports take a second line on a narrow window rather than hold the page wider than it.
  auto* ports = new FlowLayout(nullptr, space::xs, space::xs);
  for (const char* port : {"WSS :443", "mesh :7771", "dashboard :8080"}) {
    ports->addWidget(portChip(QString::fromUtf8(port), card));
  }
  card->body()->addLayout(ports);
  card->body()->addWidget(wrapped(
      QStringLiteral("Operator dashboard: http://127.0.0.1:8080/dashboard"), TextRole::secondary, card));
  card->body()->addWidget(wrapped(
      QStringLiteral("One switch lets this computer carry the network and earn. The phone app "
                     "connects to nodes and never runs one."),
      TextRole::secondary, card));
  return card;
}

// Imitates the system's firewall question so that the reader recognises it: a heading, an inner
// box with the question, the program and two buttons, then an explanation under the box. The
// buttons are labels, so nothing in the panel reacts to a click.
QWidget* firewallPrompt() {
  auto* card = panel(QStringLiteral("academy_tour_panel_firewall"), colors::gold);
  auto* top = new QHBoxLayout;
  top->setSpacing(space::sm);
  top->addWidget(Theme::iconLabel(QStringLiteral("shield"), 24, colors::gold, card), 0, Qt::AlignTop);
  top->addWidget(wrapped(QStringLiteral("When you turn the node ON, Windows will ask this"),
                         TextRole::bodyStrong, card),
                 1);
  card->body()->addLayout(top);

  auto* prompt = new QFrame(card);
  prompt->setObjectName(QStringLiteral("academy_tour_firewall_prompt"));
  // Tied to the object name for the same reason as in panel(): the labels inside are QFrames too,
  // and a general rule would box each of them.
  prompt->setStyleSheet(QStringLiteral("QFrame#academy_tour_firewall_prompt { background: %1;"
                                       " border: 1px solid %2; border-radius: 8px; }")
                            .arg(Theme::css(colors::raised), Theme::css(colors::border)));
  auto* inside = new QVBoxLayout(prompt);
  inside->setContentsMargins(space::md, space::sm, space::md, space::sm);
  inside->setSpacing(space::xs);
  inside->addWidget(textLabel(QStringLiteral("Windows Security"), TextRole::caption, prompt));
  inside->addWidget(wrapped(
      QStringLiteral("Do you want to allow public and private networks to access this app?"),
      TextRole::bodyStrong, prompt));
  auto* program = new QHBoxLayout;
  program->addWidget(Theme::iconLabel(QStringLiteral("terminal"), 18, colors::textSecondary, prompt));
  program->addWidget(textLabel(QStringLiteral("mox-node"), TextRole::mono, prompt), 1);
  inside->addLayout(program);
  // A flow layout, so the hint and the buttons can wrap on a narrow page. The hint goes in first
  // because its arrow points to the right, at "Allow"; a button placed between the two would get
  // the reader to click the wrong one.
  auto* buttons = new FlowLayout(nullptr, space::xs, space::xs);
  auto* hint = textLabel(QStringLiteral("click this →"), TextRole::caption, prompt);
  hint->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(Theme::css(colors::gold)));
  buttons->addWidget(hint);
  // Each pair holds a caption and whether that button is the emphasised one: "Allow" gets the
  // accent's text colour on blue, "Cancel" the normal text on the pressed shade. std::pair turns
  // the literals into const char*, so both entries have the same type although the words differ in
  // length, as the braced list requires.
  for (const auto& [label, strong] : {std::pair{"Allow", true}, std::pair{"Cancel", false}}) {
    auto* face = new QLabel(QString::fromUtf8(label), prompt);
    face->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 4px;"
                                       " padding: 3px 14px; font-weight: 600; }")
                            .arg(Theme::css(strong ? colors::textOnAccent : colors::text),
                                 Theme::css(strong ? colors::blue : colors::pressed)));
    buttons->addWidget(face);
  }
  inside->addLayout(buttons);
  card->body()->addWidget(prompt);
  card->body()->addWidget(wrapped(
      QStringLiteral("This prompt is normal and safe: mox-node is the Mox node software running on "
                     "your computer. Allowing it lets other citizens reach your node, so that it "
                     "serves the network and earns the operator payout. Windows asks once for each "
                     "new version. After \"Cancel\" the node still runs, but other citizens cannot "
                     "reach it."),
      TextRole::secondary, card));
  return card;
}

// The card gets its own copy of the entry, so the constant table is untouched. It is named through
// rename() rather than setObjectName() because its look depends on the name; the first card is
// academy_tour_shot_1.
QWidget* shotCard(const TourPicture& picture, int index) {
  auto* shot = new AcademyShot(picture.entry);
  shot->rename(QStringLiteral("academy_tour_shot_%1").arg(index));
  return shot;
}

}  // namespace

// The section belongs to the parent, or to the caller when there is none. Each call builds a
// complete new tour. The outer margins are zero, so the page around the section decides its
// distance from the edges.
QWidget* buildVisualTour(QWidget* parent) {
  auto* section = new QWidget(parent);
  section->setObjectName(QStringLiteral("academy_tour"));
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::md);

  auto* heading = new QHBoxLayout;
  heading->setSpacing(space::xs);
  heading->addWidget(Theme::iconLabel(QStringLiteral("tour"), 24, colors::gold, section));
  heading->addWidget(textLabel(QStringLiteral("A visual tour of the app"), TextRole::title, section), 1);
  column->addLayout(heading);
  column->addWidget(wrapped(
      QStringLiteral("The pictures below are real screens of the Mox app, and the numbered dots "
                     "show exactly what to tap. The phone and desktop apps look the same; only the "
                     "desktop can also run a full node."),
      TextRole::secondary, section));

  // The index runs on through both loops over the pictures, so the shot names are unique and
  // follow the page: thirty shots come before stage 8, its two ordinary ones are 31 and 32, the
  // held-back picture is 33, and stage 9 starts at 34.
  const auto& pictures = tourPictures();
  int index = 0;
  for (const auto& stage : tourStages()) {
    const int number = QString::fromUtf8(stage.number).toInt();
    column->addWidget(stageHeading(stage));
    // The whole picture table is scanned for each stage, 10 times 37 rows, so the rows of a stage
    // need not stand together; their order relative to one another is what shows.
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      if (pictures[i].stage != number) continue;
      // The reachability picture stands among the full-node panels after the stage's others.
      if (pictures[i].entry.file == QLatin1String("win_reach_modes.jpg")) continue;
      column->addWidget(shotCard(pictures[i], ++index));
    }
    // The panels come after the stage's own pictures: phone against desktop, the full node, the
    // reach-modes picture, then the firewall question. If the stages are renumbered, this 8 has to
    // change with them.
    if (number == 8) {
      column->addWidget(phoneVersusDesktop());
      column->addWidget(fullNode());
      for (const auto& picture : pictures) {
        // The picture is found by its file name, which must be the same in the table, in the skip
        // above and here. If it changed in the table alone, the skip would miss it, and the
        // picture would show among the stage's others and be absent here.
        if (picture.entry.file == QLatin1String("win_reach_modes.jpg")) {
          column->addWidget(shotCard(picture, ++index));
        }
      }
      column->addWidget(firewallPrompt());
    }
  }
  return section;
}

}  // namespace mox::screens
