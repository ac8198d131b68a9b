/*
 * Holds the study text of the three certification tracks as constant data and hands out one
 * track's text at a time. Each track has its own array of title and body pairs, and guideFor turns
 * a track key into a view over the matching array. Nothing is allocated, loaded or copied at run
 * time and no state is kept, so calls can come in any order. The arrays live as long as the
 * program, which is what lets a caller keep the returned view. The track keys are the link to
 * PioneerLogic, whose track table uses the same three strings.
 */
#include "academy/pioneer_guides.h"

#include <array>

namespace mox::screens::academy {
namespace {

// The size in the type has to follow the number of topics. One entry more than 8 does not compile,
// but one entry fewer does: the last element is then filled with null title and body pointers,
// which a reader of the span would meet as a topic. Each body is a run of adjacent literals that
// the compiler joins, so the space at the end of a piece is what separates its last word from the
// next piece. Ports recur between topics: 443, 7771 and 80 stand in the first topic and again
// under running a node, so a changed port must be changed in both.
constexpr std::array<GuideSection, 8> kNodeOperator{{
    {"What is a MOX Relay?",
     "A relay — a node — is a server that keeps the whole ledger: every citizen's wallet and "
     "every entry that ever moved coins between them. It settles the payments of the citizens "
     "connected to it as they arrive, and it talks to other nodes over a mesh that stays open "
     "on port 7771.\n\n"
     "The app reaches a node over a secure WebSocket on port 443, like any secure web page. "
     "Each node also serves public pages on port 80: its signed list of nodes, the economy "
     "snapshot and the routes websites use for Mox Link."},
    {"How a Transaction Confirms",
     "A transfer is signed on the sender's device and sent to the node the app is connected "
     "to. The node checks the signature and the wallet's running counter, holds the amount so "
     "that it cannot be spent twice, hands the entry to a peer and waits up to two seconds for "
     "that peer to hold it too before it confirms.\n\n"
     "No miners and no blocks: confirmation takes seconds, and no single machine has to stay up "
     "for the network to work. A node that was offline catches up on what it missed as soon as "
     "it is back."},
    {"How Nodes Stay in Sync",
     "When two nodes meet, and every ten seconds after, they compare a short fingerprint of the "
     "ledger entries each holds. When the fingerprints differ they trade lists of entry ids and "
     "send each other only what the other lacks.\n\n"
     "Balances are never copied from node to node: each node applies the same entries, each "
     "exactly once, and an entry that arrives before the one it depends on waits until it can "
     "apply. A node switched off for a week therefore catches up by itself when it reconnects, "
     "with nothing for its operator to do."},
    {"Why Lookups Stay Fast at Scale",
     "Every wallet is kept under its citizen ID, so a node finds any balance at once, without "
     "scanning, however many citizens the network holds. The ID itself carries a short country "
     "marker, which keeps records that belong together close.\n\n"
     "A node keeps the current state of each wallet and the entries that made it, not a chain "
     "of blocks to be replayed. The history a citizen wants at hand lives in their own app, "
     "which brings it up to date each time it connects."},
    {"Running a Relay Node",
     "A node needs a machine that stays on, a public IPv4 address and ports you can open: a "
     "small cloud server running Debian 12 on 64-bit x86, or your own computer with the desktop "
     "app. On a server, scripts/run in the project's source tree installs what is missing, "
     "builds the node and starts it.\n\n"
     "Install mox-node/packaging/mox-node.service so that systemd starts the node at boot and "
     "restarts it when it stops answering. Open TCP 443, 7771 and 80; keep 22 for your own "
     "address and never open 8080, the operator dashboard."},
    {"Discovery Page and Snap Downloads",
     "Each node serves readable public pages on port 80: the signed list of the nodes it knows, "
     "which apps use to find others, and the economy snapshot with the pools and the supply "
     "check. Citizens and operators can read a node's state there without an account.\n\n"
     "This edition is not packaged as a snap, and nodes do not hand out their own software. New "
     "releases arrive as manifests signed by trusted release keys, and a node or an app takes "
     "an update only when the file matches the signed hash."},
    {"Relay Database Recovery",
     "A node whose database was lost starts again with an empty ledger. It does not need a "
     "backup or a manual import: as soon as it meets its peers, the same fingerprint exchange "
     "that keeps nodes in sync finds everything it lacks, and the peers send it.\n\n"
     "The node applies the entries in order, each exactly once, until its fingerprint matches "
     "its peers'. Watch its log: a node that has joined prints a \"[MESH] Peer … verified\" "
     "line for each peer it trusts."},
    {"Staying Connected and Self-Healing",
     "Nodes keep their links to their peers open, so an entry reaches the rest of the network "
     "moments after it is made. Peers also challenge each other every ten minutes, which is "
     "how the network knows which nodes are serving.\n\n"
     "A link that goes silent is dropped and opened again by the node itself. A node at home "
     "that loses power simply rejoins when it comes back and catches up through its peers; "
     "behind a router it reopens its ports by UPnP or NAT-PMP, or asks a peer to relay citizens "
     "to it."},
}};

// Several numbers here depend on each other or on text elsewhere. The enrolment pool of 25,000,000
// Mox is named again in the first topic of kProtocolExpert, so the two must agree. At the default
// reward of 1,000 Mox that pool covers 25,000,000 / 1,000 = 25,000 enrolments. The guardian topic
// uses three separate limits, up to 5 named, 2 approvals and 72 hours, and changing one does not
// imply the others. The twelve words appear in both the seed phrase topic and the recovery topic.
// The \n\n inside each body is the only mark between its two paragraphs.
constexpr std::array<GuideSection, 9> kEnrollmentHelper{{
    {"The Biometric Commitment",
     "At enrolment the app reads the citizen's palm and face on their own device. The pictures "
     "never leave it: the app turns them into numeric templates, and only those, with the "
     "citizen's public key, go to the node.\n\n"
     "The network uses the templates for one purpose: to refuse a second enrolment of the same "
     "person. Nothing in them lets anyone rebuild a picture of the palm or the face."},
    {"Quendal ID Structure",
     "A citizen ID is \"MOX-\" followed by characters derived from the citizen's own key, with a "
     "three-digit country marker inside, so two citizens never share one. It never changes: it "
     "is what others pay and write to.\n\n"
     "The ID is public and safe to share. It reveals nothing about the person or their palm, and "
     "the app shows a readable palm name derived from it, such as IronHawk, the same on every "
     "device."},
    {"Enrollment Reward Tiers",
     "Every new citizen receives the enrolment reward from the enrolment pool, which started "
     "with 25,000,000 Mox: 1,000 Mox by default, a value citizens can change by vote. There is "
     "no founder allocation, no premine and no team tokens.\n\n"
     "Mox is earned by enrolling, by running a node that serves, and by providing real goods and "
     "services to other citizens. The network pays nothing for recruiting or referring: a "
     "helper earns only the fee their client agrees to pay."},
    {"Seed Phrase and Wallet Backup",
     "Enrolment shows twelve words once. They are the master key: typed on any device they "
     "bring back the same key and the same citizen ID. Write them on paper and keep the paper "
     "somewhere safe and offline; never photograph them, store them online or send them to "
     "anyone, a helper included.\n\n"
     "The app can also write an encrypted backup file, sealed with a password the citizen "
     "chooses. Keep it on a drive you hold, offline, and keep its password apart from it; never "
     "upload it to cloud storage or send it by e-mail."},
    {"Wallet Recovery Methods",
     "There are three ways back into an account on a new device: typing the twelve words; "
     "opening the backup file and giving its password; or asking guardians.\n\n"
     "A citizen may name up to 5 guardians, citizens they trust. When 2 of them approve a "
     "recovery within 72 hours, the account moves to the new device's fresh key. Guardians "
     "approve or refuse a recovery; they can never touch the coins."},
    {"MOX Vault Allocation",
     "A vault sets an amount aside for a beneficiary. The coins are locked at once, out of the "
     "owner's spendable balance, and stay the owner's until the release date; before it the "
     "owner can cancel the vault and have them back.\n\n"
     "After the release date the beneficiary claims the vault with its claim key. If the key is "
     "lost, a second stage opens: the beneficiary gives the family keywords and a statement, "
     "and a council of citizens drawn at random decides the claim."},
    {"The Liveness Check",
     "During enrolment the camera asks for a live gesture, so a photograph or a recording "
     "cannot pass for a person. The face template compared with every other citizen's comes "
     "from this check.\n\n"
     "The node keeps the time of each citizen's latest check, so a helper can show a newcomer "
     "that theirs was recorded. As with enrolment, the pictures stay on the device."},
    {"Palm Duplicate Prevention",
     "Before an enrolment completes, the node compares the new face template with the face of "
     "every enrolled citizen and refuses one alike at 0.90 or more (the default); the palm is "
     "checked as well. A person has two palms, and the face closes that gap.\n\n"
     "One human, one wallet: nobody can hold a second citizen ID, which is why every citizen "
     "carries one equal vote and one seat when drawn for a jury."},
    {"Enrollment Recovery Screen",
     "Enrolment takes several steps, and the app can be closed between them. The app records "
     "how far it got, and at the next start it picks up the unfinished enrolment instead of "
     "starting over.\n\n"
     "A helper should let the newcomer finish on their own device and check, at the end, that "
     "the main screen shows their citizen ID and the enrolment reward."},
}};

// The pools in the first topic must add up to the stated cap: 25,000,000 + 10,000,000 + 7,500,000
// + 5,000,000 + 2,500,000 = 50,000,000, with the contributors pool adding zero. The website fee of
// 10 Mox stands in two topics, while the dispute bond is a different value that happens to be 10
// as well, so a blind replace would change both. An 85% pass mark over 15 questions means 13 right
// answers, since 12 give 80% and 13 give about 86.7%. The ⟡ sign and the dashes are not ASCII, so
// the text has to be decoded as UTF-8 and not as Latin-1.
constexpr std::array<GuideSection, 12> kProtocolExpert{{
    {"MOX Token Economics",
     "The supply is fixed at 50,000,000 Mox, held at genesis in pools the protocol manages: "
     "25,000,000 for enrolment rewards, 10,000,000 for node operators, 7,500,000 for issuance, "
     "5,000,000 for the treasury and 2,500,000 for the certification programme. The community "
     "contributors pool starts at zero and is filled only by a vote.\n\n"
     "Coins enter circulation as the network pays them out: at each enrolment and to operators "
     "for service. Nothing is paid for referrals, and every node's economy snapshot shows that "
     "wallets and pools together never exceed the cap."},
    {"One Human One Vote Governance",
     "Every enrolled citizen has exactly one vote, whatever their balance, and operators carry "
     "no extra weight. A poll runs between one and seven days.\n\n"
     "When it closes with at least 1% of enrolled citizens voting and one option ahead, its "
     "result is written at once on every node. The governance screen gathers the polls, the "
     "petitions and the jury cases."},
    {"Network Constitution",
     "The constitution is a table of nine network protocols and twenty-four settings. Any "
     "citizen may put one of them to a poll from the constitution page, where each stands ready "
     "to vote on.\n\n"
     "A protocol is on when its value is exactly the text \"1\", so every node reads a switch "
     "the same way. Nothing changes until a poll or a petition carries the change."},
    {"MOX Value Protocol",
     "⟡ is the sign of Mox: the app writes a balance as ⟡ 12.50. What a Mox is worth in "
     "everyday money is for citizens to say: each may propose a value in US dollars, from "
     "0.0001 to 50.\n\n"
     "The network takes the median of the proposals in the current round as the reference "
     "rate, so a few extreme proposals cannot pull it far. The rate is advisory: it guides "
     "prices, and nobody is bound to trade at it."},
    {"Justice Protocol",
     "A citizen who feels wronged in a payment or a trade can open a dispute with a bond of 10 "
     "Mox. The network invites 3 citizens drawn at random as the jury; each has 48 hours to "
     "accept, one who declines is replaced, and the panel can grow to 7.\n\n"
     "More than half the panel voting the same way decides the case; otherwise it ends after 72 "
     "hours and the larger side wins. An upheld case returns the bond; a dismissed one sends it "
     "to the treasury. A disputed exchange trade's escrow goes to the side that won."},
    {"MOX Speak Messaging",
     "Messages, voice notes, photos and files are sealed on the sender's device for the "
     "recipient alone; nodes carry them without being able to read them. Each message shows how "
     "far it got: sending, sent, delivered and read.\n\n"
     "When the recipient is offline, no node keeps a copy: the message waits in the sender's "
     "outbox and goes out when the node reports the recipient back. A payment made in a "
     "conversation shows there as a receipt."},
    {"MOX Login Protocol",
     "A website that supports Mox Link lets a citizen sign in as a verified human. The site "
     "shows a six-digit code; the citizen types it into the app, checks the site the network "
     "names for it and confirms. The code works once and expires after five minutes.\n\n"
     "The app approves later sign-ins with the citizen's key, which never leaves the device. "
     "One citizen ID is one human, so a site gets one account per person without captchas, "
     "text messages or identity papers. Citizens never pay to sign in."},
    {"Platform Connection Fee",
     "Registering a website for Mox Link costs 10 Mox and lasts 365 days; renewing pays again. "
     "While a registration runs, nobody else can register the same domain.\n\n"
     "The fee goes to the operator pool, so it moves coins without ever changing the supply. "
     "Like every value of the network, it is a setting citizens can vote on."},
    {"The P2P Exchange",
     "A seller lists coins with a price and a payment method; the coins move into escrow where "
     "nobody can spend them. The buyer pays outside the network, and when the seller confirms "
     "the money arrived, the escrow goes to the buyer less the 1% exchange fee.\n\n"
     "No company holds anyone's money and there is no central order book. An order nobody takes "
     "returns to the seller when it expires, after 7 days by default, and a trade gone wrong "
     "can go before a jury."},
    {"Fair Launch (no founder allocation)",
     "Mox has no founder allocation, no premine and no team tokens. Whoever built it enrols as "
     "a citizen like everyone else and receives the same enrolment reward.\n\n"
     "The stream once meant for founders went to the operator pool (witness_operator), which "
     "takes in every transfer fee, every exchange fee and every 10 Mox website registration. The "
     "developer earns only as any citizen does."},
    {"Certification and Providing Services",
     "A certification shows enough mastery to serve other citizens. Each track — Node Operator, "
     "Enrollment Helper and Protocol Expert — has its own 15-question assessment, passed at 85% "
     "or more; a citizen may hold all three. Three failed attempts in 48 hours close a track "
     "until the oldest of them is 48 hours old.\n\n"
     "Certified citizens set their own price and offer their services on the exchange; the "
     "badge and their record of trades build trust. Nothing is earned by recruiting."},
    {"Double-Spend Prevention",
     "Three guards stand on every transfer. The running counter: each wallet's transfers carry "
     "a number that only goes up, and a reused number is refused, which stops replays. The hold: "
     "the amount is reserved the moment a node accepts a transfer, even when two devices spend "
     "at once. The version: every balance changes only from the version it was read at.\n\n"
     "Across nodes, each entry has one id and is applied exactly once everywhere; nodes compare "
     "fingerprints and fetch what they lack, so every node ends with the same ledger."},
}};

}  // namespace

// Chooses by exact, case-sensitive comparison, so "Relay_Engineer" or a display label such as
// "Node Operator" matches nothing. The three arrays have different types because their lengths
// differ; converting each to a span with a run-time length is what allows one return type for all
// of them. The span is just a pointer and a count, so returning it by value is cheap, and it stays
// valid after the call because the arrays have static storage. Had they been locals of this
// function, the caller would be left with a dangling view.
std::span<const GuideSection> guideFor(const QString& track) {
  // The key is an identifier and not a title: the same string is the key of the Node Operator
  // entry in PioneerLogic::tracks(), and startAssessment passes such keys on to the service.
  // Renaming it here alone would leave that track with an empty guide while its card and its
  // assessment still used the old key. The span made here has 8 elements, a count taken from the
  // array's type, so a topic added to the array together with its new size reaches the caller
  // without a change to this function.
  if (track == QLatin1String("relay_engineer")) return kNodeOperator;
  // This key belongs to the track shown as Enrollment Helper, so the word in the key and the word
  // on the screen differ and only the key may be compared. The result covers 9 topics in the order
  // they are written in the array; moving an entry there changes the number a reader sees beside
  // it, since the position is the only numbering the data carries.
  if (track == QLatin1String("enrollment_agent")) return kEnrollmentHelper;
  // The last of the three known keys, shown to citizens as Protocol Expert, with the longest guide
  // at 12 topics. A further track needs its own array and another comparison beside this one, as
  // well as an entry in PioneerLogic::tracks(); without the comparison here its key would fall
  // through to the empty result below.
  if (track == QLatin1String("protocol_specialist")) return kProtocolExpert;
  // An empty span has a null data pointer and size 0, so a loop over it runs zero times, but
  // reading its first element would be undefined; callers that index must look at the size first.
  // This path can be reached from the page's logic, because PioneerLogic::goGuide stores whatever
  // key it is given without checking it. PioneerLogic::title() has a matching fallback and calls
  // such a guide "Study Guide", so an unknown key ends in a titled page without topics.
  return {};
}

}  // namespace mox::screens::academy
