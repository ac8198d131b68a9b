/*
 * Holds the reading matter of the academy as constant text: a fixed array of 49 entries, handed
 * out through one function, and two separate passages. An entry is four strings in a fixed order:
 * title, a short lower-case name, a key, and the body, where a blank line separates paragraphs.
 * The key does not identify an entry, as transfer_fee stands in three of them. The figures are
 * typed into the prose and not read from any setting, and many occur in several entries, so one
 * changed rule can mean several edits.
 */
#include "academy/knowledge_bank.h"

#include <array>

namespace mox::screens::academy {
namespace {

// Figures below follow the node's governance defaults, genesis pools and constants; a change
// there means a change here.
constexpr std::array<KnowledgeEntry, 49> kEntries{{
    {"What Mox is, and what it is not", "info", "",
     "Mox is a network of money, messages and votes that its citizens run themselves. It is not "
     "a blockchain: there are no miners and no blocks, and no company stands behind it. The "
     "nodes that carry it are run by citizens, each on a machine of their own.\n\n"
     "You join once, as yourself. The app reads your palm and your face on your own device, and "
     "the pictures never leave it. The network receives your public key and two numeric "
     "templates, which it uses for one purpose only: to refuse a second enrolment of the same "
     "person. One living human, one wallet."},
    {"The world needed something new", "public", "",
     "Money without banks was a start, but money alone was not enough. People also need to know "
     "that the one they pay is a real person, to talk without a company reading along, and to "
     "have a say in the rules they live under.\n\n"
     "Mox puts all of this in one network. Your identity, your coins, your messages and your "
     "vote belong to you, and the rules change only when citizens vote for a change."},
    {"Not a blockchain — a Quendal Mesh", "hub", "",
     "Every node keeps the whole ledger. A payment is settled by the node you are connected to, "
     "which hands it to a peer and waits up to two seconds for that peer to hold it too before "
     "it confirms. Nodes pass each entry on to their own peers and compare fingerprints of what "
     "they hold, fetching anything they lack.\n\n"
     "Nobody mines and no power is spent on puzzles. What is new is proof of personhood: every "
     "wallet belongs to one enrolled human. In one sentence: a mesh of equal nodes that witness "
     "each other's payments, for people who are known to be people."},
    {"Your identity is your key — nothing else", "key", "",
     "Mox asks for no password, no phone number and no e-mail address. Your identity is a "
     "signing key made on your device when you enrol, and your citizen ID — MOX- followed by "
     "sixteen characters — comes from the same secret. The ID never changes: it is what others "
     "pay and write to.\n\n"
     "Your palm is read on the device only. The twelve words you are shown at enrolment bring "
     "back the same key, and with it the same citizen ID, on a new device."},
    {"Everything Bitcoin is — and everything it is not", "currency_bitcoin", "",
     "Like Bitcoin, Mox has a fixed supply that nobody can inflate, and no bank stands between "
     "you and your coins. Unlike Bitcoin, every wallet belongs to one verified human, so the "
     "network can tell people from bots and give each citizen one equal vote.\n\n"
     "Beside the money it carries what digital gold never did: messages sealed between "
     "citizens, polls and petitions that change its rules, and juries of citizens that settle "
     "disputes."},
    {"The last network that can be built this way", "hourglass_bottom", "",
     "A network like this can be built while people can still run servers at home, reach them "
     "through ordinary ports and keep their keys on their own devices. Mox is made for harder "
     "days: the app connects on port 443 like any secure web page, a node behind a router opens "
     "its ports itself or asks a peer to relay for it, and no central server holds the list of "
     "nodes — they find each other.\n\n"
     "With no company to serve papers to and no single machine to switch off, the network lasts "
     "as long as its citizens keep nodes running."},
    {"Works behind firewalls and in blackouts", "wifi_off", "",
     "Everything the app sends travels inside TLS on port 443, which almost every firewall lets "
     "through, and nodes pass messages to one another when the recipient is connected "
     "elsewhere.\n\n"
     "When the citizen you write to is away, no node keeps a copy of your message. It waits in "
     "your own app's outbox; the node is asked to tell your app when that citizen comes back "
     "online, and the message goes out at that moment. Nothing is lost while one of you is "
     "offline: it waits for the next chance."},
    {"How Mox works", "lightbulb", "",
     "Mox is a currency checked by its peers and anchored to real people. Each citizen enrols "
     "once, with a palm and a face read by the app; the network refuses a second enrolment of "
     "the same person, and every new wallet receives the enrolment reward of 1,000 Mox from the "
     "enrolment pool.\n\n"
     "Payments, messages and votes are signed on your device and carried by nodes that citizens "
     "run. Anyone with a computer that has a camera can take part."},
    {"One human, one wallet", "fingerprint", "one_human",
     "Each person holds exactly one wallet. At enrolment the node compares your face template "
     "with the face of every enrolled citizen and refuses one that is too much alike (a "
     "similarity of 0.90 or more, by default); your palm template is checked too.\n\n"
     "Because nobody can hold two wallets, every citizen carries the same weight: one vote in a "
     "poll, one signature on a petition, one seat when drawn for a jury."},
    {"Justice without courts", "gavel", "",
     "A citizen who feels wronged in a payment or a trade can open a dispute. It costs a bond of "
     "10 Mox, and the network invites 3 citizens drawn at random to be the jury. Each has 48 "
     "hours to accept; one who declines or stays silent is replaced, and the panel can grow to "
     "7.\n\n"
     "As soon as more than half of the panel votes the same way the case is decided; otherwise "
     "it ends after 72 hours and the larger side wins, a tie dismissing it. An upheld case gives "
     "the bond back; a dismissed one sends it to the treasury pool. A disputed exchange trade is "
     "settled by the verdict, its escrow going to the side that won; in other disputes the "
     "verdict is a public judgment and no coins are taken from anyone."},
    {"Your vote actually changes the rules", "how_to_vote", "",
     "The constitution is a table of nine network protocols and twenty-four settings. Any "
     "citizen may put one of them to a poll, and every enrolled citizen has one vote of the same "
     "weight as everyone else's.\n\n"
     "A poll runs between one and seven days. When it closes with at least 1% of enrolled "
     "citizens voting and one option ahead, its result is written at once on every node: a "
     "protocol is switched on or off, or a setting takes the value chosen."},
    {"Mox Value and the ⟡ symbol", "price_change", "",
     "⟡ is the sign of Mox: the app writes a balance as ⟡ 12.50. A coin divides into a million "
     "seeds, so ⟡ 0.000001 is the smallest amount there is.\n\n"
     "What a Mox is worth in everyday money is for citizens to say. Each citizen may propose a "
     "value in US dollars, from 0.0001 to 50, and the network takes the middle of the proposals "
     "made in the current one-minute round — the median — as the reference rate, so a few "
     "extreme proposals cannot pull it far."},
    {"A real economy — not a speculation game", "storefront", "",
     "Coins enter circulation in plain ways: each new citizen receives 1,000 Mox from the "
     "enrolment pool, and node operators are paid every month from the operator pool for "
     "keeping their nodes running. Nothing is paid for recruiting others.\n\n"
     "From there coins move because citizens serve one another: goods and services paid from "
     "citizen to citizen, trades on the exchange, and the fees that flow back to the operators "
     "who carry the network."},
    {"Sending and receiving Mox", "send", "transfer_fee",
     "To pay someone you need their citizen ID, typed, pasted or scanned from their QR code. "
     "The payment is signed on your device and confirmed by a node in seconds, and the "
     "recipient gets the full amount.\n\n"
     "You pay a small fee on top: 0.1% of the amount, never more than 1 Mox. It goes to the "
     "operator pool, which pays the citizens who run nodes. Your history is brought up to date "
     "each time the app connects, and Backup & Restore in your profile keeps a copy of your "
     "wallet."},
    {"Mox Speak — messaging with receipts", "chat", "",
     "Write to any citizen by their ID. Texts, voice notes, photos and files are sealed on your "
     "device for the recipient alone; nodes carry them without being able to read them.\n\n"
     "Each message shows how far it got: sending, sent, delivered, and read once the other side "
     "has opened it. From a conversation you can also send Mox to the person you are talking "
     "to."},
    {"Protecting your wallet", "shield", "",
     "Three things keep your wallet yours. The twelve-word recovery phrase, shown once at "
     "enrolment, restores your identity on any device: write it on paper and keep it somewhere "
     "safe and offline. A six-digit PIN, when you switch it on, locks the app on this "
     "device.\n\n"
     "Guardians are citizens you trust. Name up to 5; if you lose both your device and your "
     "phrase, 2 of them approving within 72 hours let you take your account back with a new "
     "key."},
    {"Running the network", "dns", "no_center",
     "The network is its nodes, and its nodes are run by citizens. Each keeps the whole ledger, "
     "delivers messages for the citizens connected to it and passes every payment on to its "
     "peers, so that each witnesses the others' work.\n\n"
     "A node runs for one operator, the citizen named when it starts. Its peers check that "
     "operator before they take the node in, and check on the node every ten minutes once it "
     "is in."},
    {"Mox Link — sign into any website as a verified human", "link", "mox_link",
     "A website that supports Mox Link lets you sign in as a verified human without an account "
     "of its own. The first visit links the site: it shows a six-digit code, you type the code "
     "into the app, check the site the network names for it, confirm, and choose a password for "
     "that site.\n\n"
     "After that, signing in takes one step: the site opens a sign-in that your app approves "
     "with your key, or you give the site the password you chose and the network checks it. "
     "Your key never leaves your device, and the site never learns it."},
    {"Why Mox Link does not use QR codes", "qr_code_2", "",
     "A QR code on a login page can be photographed and used by whoever captured it, from "
     "anywhere. Mox Link has you type a six-digit code instead: it belongs to one sign-in opened "
     "by one site, it works once, and it expires after five minutes.\n\n"
     "When you type it, the app shows you the site the network holds for that code — not a name "
     "the page claims — so a code copied from one page cannot quietly sign you in to another."},
    {"Mox Link — full protocol walkthrough", "route", "mox_link_flow",
     "The walkthrough comes with the software as working code: every site registration hands "
     "its owner a site kit, and the project's source tree holds a small demo site "
     "(tools/site-login-demo) that pairs, signs in and checks a password against a real "
     "node.\n\n"
     "Step by step: the site opens a pairing on a node's public port and shows its six-digit "
     "code; you confirm it in the app over your encrypted connection and set a site password; "
     "the node tells the site in a callback signed with the site's secret. Later the site opens "
     "a sign-in that your app approves, or checks the password you give it through the node. "
     "Every request of the site and every callback to it is signed with HMAC-SHA256."},
    {"Mox Link — developer guide", "code", "mox_link_flow",
     "The site kit is the developer guide: a ZIP holding mox-login.php, one small PHP class with "
     "your site's values already written in. It covers both server pieces a site needs.\n\n"
     "The sign-in page calls MoxLogin::initiate() for the six-digit code to show, or "
     "MoxLogin::signInLink() for a link the app opens. The callback page calls "
     "MoxLogin::handleCallback(), which accepts only a callback whose signature and time hold "
     "and returns the citizen ID and palm name that signed in. MoxLogin::checkPassword() checks "
     "a returning citizen's site password."},
    {"For platform builders — connect in 15 minutes", "rocket_launch", "mox_link_flow",
     "A platform is connected once: register its domain from the app, put the site kit on your "
     "server and give the callback address of your callback page.\n\n"
     "Then add a \"Sign in with Mox\" button that shows the pairing code, and accept the "
     "callback signed with your secret. Key your accounts by citizen ID: each ID belongs to one "
     "verified human, so one account per ID is one account per person."},
    {"Connecting a new platform to the network", "add_link", "",
     "Any enrolled citizen can connect a website. Registration costs 10 Mox, paid into the "
     "operator pool, and lasts 365 days; renewing it pays again. While a registration runs, no "
     "other citizen can register the same domain.\n\n"
     "The site then talks to the public HTTP port of a node, and every node serves the same "
     "sign-in routes. Registrations travel to all nodes, so a code made on one node can be "
     "confirmed on another."},
    {"Add \"Sign in with Mox\" — the exact steps", "checklist", "",
     "The site's owner, in the app: 1. open Register a Platform in your profile; 2. enter the "
     "site's domain; 3. enter the callback address the network should call; 4. confirm and pay "
     "the fee; 5. download the site kit you are handed.\n\n"
     "The site's developer: 1. put mox-login.php on the server; 2. make the callback page call "
     "MoxLogin::handleCallback() and sign the citizen in when it returns an event; 3. add the "
     "sign-in button that shows the code from MoxLogin::initiate()."},
    {"Protocol: Why Mox has no usernames", "badge", "",
     "There are no names to choose, so there is nothing to squat, impersonate or trade. Each "
     "citizen is known by their citizen ID, and the app derives a readable palm name from it — "
     "an adjective and a noun joined, such as IronHawk — the same on every device.\n\n"
     "You may give any contact a label of your own in your address book; the label stays on "
     "your device."},
    {"Protocol: The Sealed-Launch Invariant (§905)", "lock", "",
     "There is no administrator. No node holds a key or a command that changes the network's "
     "rules, moves a citizen's coins or acts in a citizen's name.\n\n"
     "Every request that spends, votes or publishes must come over a connection signed with the "
     "citizen's own key. The rules change only when a poll or a petition carries the change. A "
     "new release of the software is taken only once enough trusted release keys have signed "
     "its manifest, and the app installs an update only when the file matches the signed "
     "hash."},
    {"Protocol: Petitions — the off-cadence governance path", "campaign", "",
     "A petition asks for an active protocol to be switched off without waiting for a poll. Any "
     "citizen may start one, and signs it by starting it; others add their signatures.\n\n"
     "When the signatures reach 67% of enrolled citizens (the default), the protocol goes off at "
     "once. At 33% a poll opens between \"Deactivate\" and \"Keep active\". A petition that "
     "reaches neither within 30 days lapses. Both shares are settings that citizens vote on."},
    {"Protocol: How citizens govern every value (4-part contract)", "tune", "",
     "Every value the network uses follows one contract. It is declared with the choices a poll "
     "may offer: the transfer fee cap, for example, may be 0, 1, 5, 10 or 50 Mox. It is seeded "
     "with a default when a node first starts. It is read at the moment it is used, so a poll "
     "that passes takes effect at once. And the constitution page offers a poll for it, ready to "
     "start.\n\n"
     "A protocol is on when its value is exactly the text \"1\". Nodes compare the text, not a "
     "number, so every node reads a switch the same way."},
    {"Protocol: Network fees — small, capped, and paid to the people who run it", "percent",
     "transfer_fee",
     "Three fees exist, and all of them go to the operator pool that pays node operators. A "
     "transfer costs 0.1% of the amount, never more than 1 Mox, paid by the sender on top. A "
     "completed exchange trade costs 1% of the coins released from escrow. Registering a website "
     "for Mox Link costs 10 Mox a year.\n\n"
     "The network holds each fee as a governance value, and the transfer fee and its cap are "
     "among the settings that citizens can put to a poll."},
    {"Protocol: Operator income — earning by keeping the network alive", "payments",
     "operator_income",
     "Operators are paid for service, as their peers measure it. Nodes challenge each other "
     "every ten minutes. A node that answered from the last 21 days of a 30-day period to its "
     "end, and was never silent for more than an hour, earns its operator a payout when the "
     "period closes.\n\n"
     "The payout for an operator's first node is 100 Mox. It comes from the operator pool, which "
     "started with 10,000,000 Mox and takes in every fee the network charges."},
    {"Protocol: Why a second node earns less than your first", "stacked_line_chart", "",
     "Rewards fall steeply with each node one operator runs: the first earns the full 100 Mox, "
     "the second and the third a quarter each (25 Mox), the fourth and later nothing. However "
     "many nodes you run, your payout is at most one and a half times the base: 150 Mox a "
     "period.\n\n"
     "This keeps the network spread over many citizens rather than a few large farms. Nodes are "
     "counted in the order their operator registered them."},
    {"Protocol: How a new node is let in", "how_to_reg", "",
     "A node that joins a network names its operator, a citizen ID, when it first starts. Up to "
     "five of its peers, drawn at random, check it: the operator must be enrolled in their "
     "ledger and run fewer than 10 registered nodes. Each of them signs its verdict.\n\n"
     "When most approve, every node registers the newcomer; when most refuse, it is revoked and "
     "turns citizens away. The first node of a new network registers itself."},
    {"Protocol: One human, one identity — the face lock", "face", "",
     "A person has two palms, so palms alone could open two wallets. The face closes that gap: "
     "during enrolment the app takes a face template from its liveness check, and the node "
     "compares it with the face of every enrolled citizen. A face alike at 0.90 or more (the "
     "default) is refused, whichever hand was scanned.\n\n"
     "Like the palm picture, the face picture stays on your device: only the numeric template "
     "is compared."},
    {"Run a node — where to host it (free or paid)", "cloud", "op_providers",
     "A node needs a machine that stays on, a public IPv4 address and ports you can open. Four "
     "paths are common: Oracle Cloud's always-free machines, Google Cloud's e2-micro, Amazon's "
     "free first year, or a computer at home running the Mox app, which has a node built "
     "in.\n\n"
     "This edition is built and tested on 64-bit x86 machines (Intel or AMD) running Debian 12, "
     "so choose such a machine; ARM machines such as Oracle Ampere or AWS Graviton are not "
     "tested."},
    {"Run a node — opening the firewall (the part that blocks people)", "security",
     "op_firewall",
     "Most clouds filter traffic twice: a firewall in the provider's console and another on the "
     "machine itself. Both must let the node's ports in.\n\n"
     "Open TCP 443 for citizens, 7771 for the peer mesh and 80 for the node's public pages (its "
     "signed list of nodes, the economy snapshot and website sign-in). Keep 22 for SSH, limited "
     "to your own address. Never open 8080: it is the operator dashboard, which answers only the "
     "machine itself."},
    {"Google Cloud — stand up a free node", "cloud_queue", "op_gcp",
     "In Google Cloud, create an e2-micro instance in one of the always-free regions, choose a "
     "64-bit x86 Debian 12 image (the system this edition is tested on) and note the external "
     "IP. Then add a VPC firewall rule for ingress on TCP 443, 7771 and 80, and 22 for "
     "yourself.\n\n"
     "Free tiers change and mistakes cost money: set a budget alert before you leave the "
     "machine running."},
    {"Amazon AWS — stand up a node", "cloud_circle", "op_aws",
     "On AWS, launch a t3.micro or t2.micro instance with a 64-bit x86 Debian 12 image, keep the "
     "key pair it gives you for SSH and note the public IPv4. In the instance's security group, "
     "add inbound rules for TCP 443, 7771 and 80 from anywhere, and limit SSH to your own "
     "address.\n\n"
     "The free tier lasts 12 months; after that the instance is billed, so for a node meant to "
     "last, weigh the cost against an always-free host."},
    {"Oracle Cloud — free-forever node (recommended)", "verified", "op_oracle",
     "Oracle's always-free VM.Standard.E2.1.Micro shape (AMD, 64-bit x86) does not expire. "
     "Create the instance with a public IPv4 address and your SSH key.\n\n"
     "Oracle filters traffic in two layers and both must be opened: add ingress rules for TCP "
     "22, 80, 443 and 7771 to the network's security list, then open the same ports in the "
     "machine's own iptables rules and save them with netfilter-persistent so that they survive "
     "a reboot."},
    {"Installing the node software (the snap)", "download", "op_snap",
     "This edition is not packaged as a snap, and nodes do not hand out their own software: the "
     "diagram shows a way of installing that this edition does not offer. This is how its node "
     "is installed.\n\n"
     "On a Debian 12 machine holding the project's source tree, scripts/run installs what is "
     "missing, builds everything and starts the node. To keep it running, install "
     "mox-node/packaging/mox-node.service: systemd then starts the node at boot and restarts it "
     "when it stops answering. Its settings go in a .env file or the environment: MOX_PORT "
     "(443), SYNC_PORT (7771), MOX_HTTP_PORT (80), DASHBOARD_PORT (8080), MOX_PEERS (the mesh "
     "addresses of nodes to join) and OPERATOR_QUENDAL_ID (your citizen ID, needed when a new "
     "node joins a network).\n\n"
     "Follow its log, logs/mox-node.log in its data folder or journalctl -u mox-node: a node "
     "that has joined prints a \"[MESH] Peer … verified\" line for each peer. New releases "
     "arrive as manifests that trusted release keys have signed."},
    {"Run a node on macOS or Linux", "laptop", "",
     "On your own computer there is nothing separate to install: the desktop app carries a "
     "node. Open the node status page from Home and switch on Full Node. This edition is built "
     "for Linux; there is no macOS build of it.\n\n"
     "Reachability comes first and is automatic: the node opens its ports on your router "
     "(UPnP or NAT-PMP), or asks a peer to relay citizens to it when it cannot. If your "
     "connection allows no open port at all, choose Tailscale Funnel as the way citizens reach "
     "you: sign in to your own Tailscale account, enable Funnel once, and your node is reachable "
     "at a public HTTPS address with no port forwarding. Keep the computer on: uptime is what "
     "earns."},
    {"Run a node on Windows — no VPS, no Linux", "desktop_windows", "op_windows",
     "The diagram shows the two paths the app's Full Node card offers. Path A, automatic: the "
     "node opens your router's ports by UPnP or NAT-PMP, and when it cannot, a peer relays "
     "citizens to it. Path B, Tailscale Funnel: for hotspots, carrier-grade NAT and routers you "
     "cannot configure, the app signs in to your own Tailscale account and serves your node at "
     "a public HTTPS address.\n\n"
     "This edition's app is built for Linux; a Windows build of it is not part of this edition, "
     "so follow the same two paths on a Linux computer."},
    {"Protocol: The Exchange — turning your Mox into real value", "currency_exchange",
     "transfer_fee",
     "The exchange lets citizens trade Mox for ordinary money, person to person. A seller lists "
     "coins, which move into escrow where nobody can spend them. Buyers ask questions and agree "
     "a price in the order's chat. The buyer pays outside the network, by the method the order "
     "names; when the seller confirms the money arrived, the escrow goes to the buyer less the "
     "1% exchange fee.\n\n"
     "An order nobody takes goes back to the seller when it expires, after 7 days unless the "
     "seller chose another time. A trade gone wrong can be brought before a jury, whose verdict "
     "settles the escrow."},
    {"Protocol: One truth on every node — how the mesh heals itself", "sync", "no_center",
     "Nodes are sometimes away, and a payment can reach one node before the payment that funded "
     "it. The mesh heals itself: when two nodes meet, and every ten seconds after, they compare "
     "a fingerprint of the ledger entries each holds, and when the fingerprints differ they "
     "trade lists of entry ids and send each other what the other lacks.\n\n"
     "Balances are never copied from node to node. Each node works them out by applying the "
     "same entries, each exactly once; an entry that arrives before what it depends on waits "
     "until it can apply. So every node ends with the same ledger, and no payment is lost."},
    {"CLI 1 of 5 — why Mox ships no SDK, and does not need one", "terminal", "",
     "The app itself is the scripting interface. Started as MoxNode --cli with a command, it runs "
     "without a window on the wallet this computer already holds, talks to a node and prints the "
     "answer: plain text for people, or JSON with --json for programs.\n\n"
     "Anything that can start a program can use your wallet: a shell script, a timer job or a "
     "small program of your own. There is no library to install and no second copy of your "
     "keys."},
    {"CLI 2 of 5 — the complete command surface", "list", "",
     "Money: status, balance, send --to <ID> --amount <n> [--memo <text>], history. Messages: "
     "msg --to <ID> \"<text>\", msg --list, contacts. Node: node tells whether a node answers; "
     "node on and node off start and stop the node beside the app. Exchange: exchange orders, "
     "mine, create, chat, chat-send, threads, fill, confirm and cancel. Security: spendlock, "
     "hwlock and automation; restore brings a wallet back from its twelve words.\n\n"
     "Three flags work with every command: --json for output a program can read, --pin to give "
     "the PIN (the MOX_PIN environment variable does the same without showing it to other users "
     "of the machine), and --node to use one node's address for this call."},
    {"CLI 3 of 5 — the four security tiers (read this before automating money)", "security", "",
     "Four layers stand between a script and your coins. The PIN: once it is switched on, every "
     "command needs it. The spend lock: your key is kept encrypted under a password, and signing "
     "works only inside an unlock session of one hour. The hardware lock: the key is sealed by a "
     "key the operating system holds; it needs Windows, so on Linux this edition reports it "
     "unavailable. And the network's own limits: an automation policy on the node caps each "
     "transfer and each day's total, and can allow only listed recipients.\n\n"
     "The last layer holds even when your computer does not: tightening a limit applies at "
     "once, while loosening one waits 48 hours, and you can cancel it from any device in that "
     "time."},
    {"CLI 4 of 5 — building an agent that runs your wallet", "smart_toy", "",
     "An agent is a loop: read what came in (msg --list --json, history --json), decide, act "
     "(send, msg) and wait. Keep its actions small and its permissions smaller.\n\n"
     "Before it runs, set an automation policy: a cap per transfer, a cap per day and, where you "
     "can, a list of the only citizens it may pay. Give it the PIN through MOX_PIN from a file "
     "only it can read, never written into its code, and keep your twelve words far away from "
     "it."},
    {"CLI 5 of 5 — what the CLI deliberately cannot do", "block", "",
     "Some things only a person can do, and the command line does not try. It cannot enrol a "
     "citizen: enrolment needs a palm and a face in front of a camera. It cannot read anyone "
     "else's messages: they are sealed for their recipients' keys. It cannot forge a release: "
     "the app takes only updates signed by trusted release keys.\n\n"
     "And it cannot vote twice, nor vote at all: it has no vote command, and the network counts "
     "one vote per citizen whatever sends it."},
    {"For developers: automate your wallet with the CLI (no SDK needed)",
     "integration_instructions", "",
     "The command line is the app without its window: MoxNode --cli <command>, with --json for "
     "output a program can read. Restore a wallet once, set a PIN, and scripts can check "
     "balances, send Mox, read and send messages and trade on the exchange.\n\n"
     "Mind its limits: it cannot enrol anyone, read others' messages, forge a release or vote, "
     "and it spends only within the automation policy you set on the node — set one before "
     "anything runs unattended."},
}};

}  // namespace

// Returns a view of the entries in the order they are written above, without copying them. The
// array is constant and lives as long as the program, so the view and the text it leads to can be
// kept without an owner, and nothing needs to be set up before the call. The order carries meaning
// for a reader: the five CLI entries are numbered in their titles, and moving or removing one
// means renumbering the rest.
std::span<const KnowledgeEntry> knowledgeBank() {
  // The array converts to a span that takes its length from the array's type, 49. An entry added
  // without raising that number does not compile. The array itself is local to this file, so other
  // code reaches it through this view. When a figure changes, search all the bodies: the transfer
  // fee of 0.1% up to 1 Mox, a cap reached at a payment of 1,000 Mox, is told under both sending
  // and fees, and the operator payouts must still add up, 100 + 25 + 25 = 150, to the stated one
  // and a half times the base.
  return kEntries;
}

// A constant at namespace scope is private to its file unless it was first declared extern, so
// other files can link to this one only through such a declaration in the header. The second const
// keeps the pointer itself from being changed. The pieces are joined with nothing between them,
// which is why each but the last ends in a space; a piece added without one would run two words
// together. The passage is a single paragraph, unlike the bodies above with their blank lines.
const char* const kAcademyIntroduction =
    "Mox is not another app: it is a new way of living together, in which your identity, your "
    "money and your voice belong to you. It is a parallel economy, built by citizens for "
    "citizens, with no company in the middle. The citizens who understand it first are the ones "
    "who will lead it.";

// Kept apart from the entries, so code that goes through knowledgeBank() does not meet it and has
// to name it directly. The same rules of linkage and of joined pieces hold as for the
// introduction. Citizens are told to type [SERVICE] in the memo as it stands here, brackets
// included, so a change of its spelling changes what they will write in new orders. The text also
// relies on the exchange entry above, which describes listing an order and agreeing in its chat;
// the two should keep telling the same story.
const char* const kProviderNote =
    "As a certified citizen you can offer your services to others on the Mox Exchange: list an "
    "order with [SERVICE] in its memo and agree the details in the order's chat. Your badges "
    "and your record of completed trades are what give clients the confidence to choose you. "
    "The network itself pays nothing for the service: you set your price and charge your "
    "client.";

}  // namespace mox::screens::academy
