/*
 * Expands one compile-time list of codes into lookup tables and answers name and code queries from
 * them. Small builder functions fill the fields of each entry, and build() reads its kind and its
 * non-empty fields to decide which tables it joins. tables() runs build() on first use, and later
 * queries share the result, which stays constant. Stored names and codes are views of string
 * literals, so table results stay valid for the whole run. A change to the list therefore reaches
 * every table without further edits.
 */
#include "common/protocol/codebook.h"

#include <algorithm>
#include <array>

namespace mox::protocol {
namespace {

// Builders that keep the list below readable: one line per code.
constexpr CodebookEntry req(std::string_view code, std::string_view name) {
  // Setting `decodedAs` to the name makes the code work both ways: HELLO encodes to C0 and C0
  // decodes to HELLO.
  return {code, EntryKind::Request, name, {}, {}, name};
}
// Two app names, one operation; `decodedAs` says which one the decode table gives back.
constexpr CodebookEntry alias(std::string_view code, std::string_view name,
                              std::string_view otherName, std::string_view decodedAs) {
  // The decoded name need not be the first one. T1 stands for BALANCE_QUERY when looked up as a
  // request, yet decodes to MOX_BALANCE_QUERY.
  return {code, EntryKind::Request, name, otherName, {}, decodedAs};
}
// The node knows the operation under another name.
constexpr CodebookEntry renamed(std::string_view code, std::string_view name,
                                std::string_view nodeName) {
  // The code decodes to the app's name. The node's name enters only the two name-to-name tables,
  // so encode("DISPUTE_OPEN") finds nothing while encode("JUSTICE_DISPUTE_OPEN") gives J0.
  return {code, EntryKind::Request, name, {}, nodeName, name};
}
// The node answers under the request's own code, so the code decodes to the reply.
constexpr CodebookEntry reused(std::string_view code, std::string_view name,
                               std::string_view reply) {
  // Y5 shows the split: EXCHANGE_SUBSCRIBE encodes to Y5, Y5 decodes to EXCHANGE_STATE, and
  // requestNameForCode("Y5") still gives EXCHANGE_SUBSCRIBE.
  return {code, EntryKind::Request, name, {}, {}, reply};
}
// Coded request whose code the app never needs to name on arrival.
constexpr CodebookEntry undecoded(std::string_view code, std::string_view name) {
  // The empty `decodedAs` keeps the code out of both the decode and the reply tables; encoding and
  // request lookup still work.
  return {code, EntryKind::Request, name, {}, {}, {}};
}
// The NodeReply kind keeps the name out of the encode table; `decodedAs` alone brings it into the
// decode and reply tables.
constexpr CodebookEntry reply(std::string_view code, std::string_view name) {
  return {code, EntryKind::NodeReply, name, {}, {}, name};
}
// With `decodedAs` empty, build() relies on the NodeExtra kind to register the name for sending.
constexpr CodebookEntry extra(std::string_view code, std::string_view name) {
  return {code, EntryKind::NodeExtra, name, {}, {}, {}};
}

// The codes are wire format: never renumber an entry, only add new ones. Two characters per
// code, three for a few replies; the first character groups an area.
constexpr std::array kEntries{
    // Connection and node
    req("C0", "HELLO"),
    alias("C1", "PING", "HEARTBEAT", "PING"),
    req("C2", "RELAY_LIST_REQUEST"),
    alias("C3", "HOP_BRIDGE_DISCOVER", "HOP_BRIDGE_REGISTER", "HOP_BRIDGE_DISCOVER"),
    alias("C4", "NODE_STATS", "NETWORK_STATS", "NODE_STATS"),
    req("C5", "PUBLIC_KEY_QUERY"),
    req("C6", "NODE_QUERY"),
    req("C7", "WATCH_ADD"),
    req("C8", "WATCH_REMOVE"),
    reply("Ca", "PONG"),
    reply("Cb", "HELLO_ACK"),
    reply("Cc", "RELAY_LIST_RESULT"),
    reply("Cd", "NODE_STATS_RESULT"),
    reply("Ce", "PUBLIC_KEY_RESULT"),
    reply("Cf", "NODE_RESPONSE"),
    reply("Cg", "CITIZEN_ONLINE"),
    reply("Ch", "CITIZEN_OFFLINE"),
    extra("Cr", "RELAY_HELLO"),
    // Messages and names
    req("M0", "MESSAGE_SEND"),
    req("M1", "MESSAGE_READ"),
    req("M2", "MESSAGE_DELIVERY_RECEIPT"),
    undecoded("M3", "MESSAGE_REACT"),
    undecoded("M4", "MESSAGE_UNREACT"),
    req("M5", "PALM_NAME_QUERY"),
    reply("Ma", "MESSAGE_INCOMING"),
    reply("Mb", "MESSAGE_ACK"),
    reply("Mc", "MESSAGE_READ_RECEIPT"),
    reply("Md", "PALM_NAME_RESULT"),
    // Groups
    undecoded("G0", "GROUP_CREATE"),
    undecoded("G1", "GROUP_SEND"),
    undecoded("G2", "GROUP_LIST"),
    undecoded("G3", "GROUP_HISTORY"),
    undecoded("G4", "GROUP_ADD_MEMBER"),
    undecoded("G5", "GROUP_LEAVE"),
    reply("Ga", "GROUP_CREATED"),
    reply("Gb", "GROUP_MESSAGE_INCOMING"),
    reply("Gc", "GROUP_LIST_RESULT"),
    reply("Gd", "GROUP_HISTORY_RESULT"),
    reply("Ge", "GROUP_INVITE"),
    reply("Gf", "GROUP_UPDATE"),
    // Calls
    req("K0", "CALL_INVITE"),
    req("K1", "CALL_ANSWER"),
    req("K2", "CALL_END"),
    req("K3", "CALL_REJECT"),
    reply("Kr0", "CALL_INVITE_RESULT"),
    reply("Kr1", "CALL_ANSWER_RESULT"),
    reply("Kr2", "CALL_ANSWERED"),
    reply("Kr3", "CALL_ENDED"),
    reply("Kr4", "CALL_REJECTED"),
    // Ledger
    req("T0", "MOX_TRANSFER"),
    alias("T1", "BALANCE_QUERY", "MOX_BALANCE_QUERY", "MOX_BALANCE_QUERY"),
    req("T2", "TX_HISTORY_REQUEST"),
    req("T3", "LEDGER_SYNC_REQUEST"),
    req("T4", "LEDGER_SYNC_ACK"),
    reply("Ta", "MOX_TRANSFER_RESULT"),
    reply("Tb", "MOX_TRANSFER_RECEIVED"),
    reply("Tc", "BALANCE_RESULT"),
    reply("Td", "TX_HISTORY_RESULT"),
    reply("Te", "LEDGER_SYNC_RESPONSE"),
    // Mesh fragments
    req("F0", "FRAG_ANNOUNCE"),
    req("F1", "FRAG_REQUEST"),
    req("F2", "FRAG_DELIVER"),
    req("F3", "MESH_HELLO"),
    // Enrollment
    req("N0", "ENROLLMENT_REGISTER"),
    req("N1", "PALM_EMBEDDING_REGISTER"),
    req("N2", "PALM_DUPLICATE_CHECK"),
    req("N3", "ENROLL_REQUEST"),
    reply("Na", "ENROLL_RESULT"),
    // Payment requests
    alias("R0", "PAY_REQ_CREATE", "MOX_REQUEST_CREATE", "MOX_REQUEST_CREATE"),
    alias("R1", "PAY_REQ_LIST", "MOX_REQUEST_LIST", "PAY_REQ_LIST"),
    req("R2", "PAY_REQ_CANCEL"),
    reply("Rr0", "MOX_REQUEST_CREATED"),
    reply("Rr1", "MOX_REQUEST_LIST_RESULT"),
    // Vaults and issuance
    req("V0", "VAULT_LOCK"),
    req("V1", "VAULT_CLAIM_INIT"),
    req("V2", "ISSUANCE_CLAIM"),
    reply("Vr0", "ISSUANCE_CLAIM_RESULT"),
    // Guardians
    req("U0", "GUARDIAN_ADD"),
    req("U1", "GUARDIAN_REMOVE"),
    req("U2", "GUARDIAN_LIST"),
    renamed("U3", "GUARDIAN_RECOVERY_REQUEST", "RECOVERY_REQUEST"),
    req("U4", "GUARDIAN_APPROVE"),
    req("U5", "GUARDIAN_REJECT"),
    reply("Ur0", "GUARDIAN_ADD_RESULT"),
    reply("Ur1", "GUARDIAN_APPROVE_RESULT"),
    reply("Ur2", "GUARDIAN_REJECT_RESULT"),
    reply("Ur3", "GUARDIAN_REMOVE_RESULT"),
    reply("Ur4", "GUARDIAN_LIST_RESULT"),
    reply("Ur5", "GUARDIAN_RECOVERY_INIT_RESULT"),
    // Exchange
    req("X0", "EXCHANGE_LIST_ORDER"),
    req("X1", "EXCHANGE_FILL_ORDER"),
    alias("X2", "EXCHANGE_CONFIRM", "EXCHANGE_CONFIRM_DELIVERY", "EXCHANGE_CONFIRM"),
    req("X3", "EXCHANGE_REFUND"),
    req("X4", "EXCHANGE_EDIT_ORDER"),
    req("X5", "EXCHANGE_CANCEL_ORDER"),
    req("X6", "EXCHANGE_ORDER_BOOK"),
    req("X7", "EXCHANGE_PRICE_HISTORY"),
    req("X8", "EXCHANGE_MY_ORDERS"),
    reused("X9", "EXCHANGE_VIEW_ORDERS", "EXCHANGE_ORDERS_LIST"),
    reused("Y0", "EXCHANGE_VIEW_MY_LISTINGS", "EXCHANGE_MY_LISTINGS_LIST"),
    reused("Y1", "EXCHANGE_VIEW_MY_FILLS", "EXCHANGE_MY_FILLS_LIST"),
    req("Y2", "EXCHANGE_CHAT_SEND"),
    req("Y3", "EXCHANGE_CHAT_LIST"),
    undecoded("Y4", "EXCHANGE_CHAT_THREADS"),
    reused("Y5", "EXCHANGE_SUBSCRIBE", "EXCHANGE_STATE"),
    reused("Y6", "EXCHANGE_UNSUBSCRIBE", "EXCHANGE_UNSUBSCRIBED"),
    req("Y7", "EXCHANGE_VIEW_REPUTATION"),
    reply("Xa", "EXCHANGE_CHAT_INCOMING"),
    reply("Xb", "EXCHANGE_ESCROW_LOCKED"),
    reply("Xc", "EXCHANGE_ORDER_FILLED_NOTIFY"),
    reply("Xd", "EXCHANGE_ORDER_UPDATE"),
    extra("Xe", "EXCHANGE_ORDER_LISTED"),
    extra("Xf", "EXCHANGE_CHAT_LIST_RESULT"),
    extra("Xg", "EXCHANGE_CHAT_SEND_RESULT"),
    extra("Xh", "EXCHANGE_CHAT_THREADS_RESULT"),
    extra("Xi", "EXCHANGE_ORDER_FILLED"),
    extra("Xj", "EXCHANGE_DELIVERY_CONFIRMED"),
    extra("Xk", "EXCHANGE_ORDER_CANCELLED"),
    // Justice
    renamed("J0", "JUSTICE_DISPUTE_OPEN", "DISPUTE_OPEN"),
    renamed("J1", "JUSTICE_DISPUTE_LIST", "DISPUTE_LIST"),
    renamed("J2", "JUSTICE_DISPUTE_GET", "DISPUTE_GET"),
    req("J3", "JUSTICE_VOTE"),
    renamed("J4", "JUSTICE_JUROR_RESPOND", "JUROR_RESPOND"),
    renamed("J5", "JUSTICE_EXPAND_PANEL", "EXPAND_PANEL"),
    // Governance
    req("P0", "POLL_CREATE"),
    req("P1", "POLL_VOTE"),
    req("P2", "POLL_LIST"),
    req("P3", "POLL_GET"),
    req("P4", "PETITION_CREATE"),
    req("P5", "PETITION_SIGN"),
    req("P6", "PETITION_LIST"),
    req("P7", "GOV_PARAM_GET"),
    req("P8", "GOV_PARAMS_ALL"),
    req("P9", "MOX_VALUE_STATUS"),
    req("Q0", "MOX_VALUE_SUBMIT"),
    // Academy and pioneers
    req("A0", "ACADEMY_PUBLISH"),
    req("A1", "ACADEMY_LIST"),
    req("A2", "ACADEMY_GET"),
    req("A3", "ACADEMY_UPVOTE"),
    req("A4", "PIONEER_VERIFY"),
    req("A5", "PIONEER_REGISTER"),
    req("A6", "PIONEER_GET_STATUS"),
    req("A7", "PIONEER_START_ASSESSMENT"),
    req("A8", "PIONEER_SUBMIT_ASSESSMENT"),
    // Forum
    req("E0", "ENCLAVE_POST"),
    reused("E1", "ENCLAVE_REPLY", "ENCLAVE_REPLY_RESULT"),
    reused("E2", "ENCLAVE_LIST", "ENCLAVE_LIST_RESULT"),
    reused("E3", "ENCLAVE_GET", "ENCLAVE_REPLIES_RESULT"),
    reply("Ea", "ENCLAVE_ERROR"),
    reply("Eb", "ENCLAVE_NEW_POST"),
    reply("Ec", "ENCLAVE_NEW_REPLY"),
    // Site sign-in
    renamed("L0", "MOX_LOGIN_CHALLENGE_CREATE", "LOGIN_CHALLENGE_CREATE"),
    renamed("L1", "MOX_LOGIN_RESPOND", "LOGIN_RESPOND"),
    renamed("L2", "MOX_LOGIN_VERIFY", "LOGIN_VERIFY"),
    reply("La", "PLATFORM_REGISTER_RESULT"),
    req("L3", "MOX_LOGIN_AUTHORIZE_APP"),
    req("L4", "MOX_LOGIN_SESSION_INFO"),
    reply("Lb", "MOX_LOGIN_AUTHORIZE_APP_RESULT"),
    reply("Lc", "MOX_LOGIN_SESSION_INFO_RESULT"),
    // Allocations
    req("B0", "ALLOCATION_CREATE"),
    req("B1", "ALLOCATION_LIST"),
    req("B2", "ALLOCATION_CANCEL"),
    req("B3", "ALLOCATION_COUNCIL_VOTE"),
    req("B4", "ALLOCATION_MY_COUNCILS"),
    req("B5", "ALLOCATION_CLAIM_STAGE1"),
    req("B6", "ALLOCATION_CLAIM_STAGE2"),
    // Automated wallet
    extra("Za", "AUTOMATION_POLICY_STATE"),
};

// Requests without a code: the app sends them by their full name.
constexpr std::array<std::string_view, 12> kUncodedRequests{
    "LIVENESS_CHECK",
    "TX_HISTORY_CONFIRMED",
    "PLATFORM_REGISTER",
    "UNCLAIMED_BROADCAST_SEARCH",
    "GUARDIAN_RECOVERY_STATUS",
    "NODE_REGISTER",
    "DTN_PACKET",
    "WITNESS_CONFIRM",
    "NODE_PONG",
    "AUTOMATION_POLICY_GET",
    "AUTOMATION_POLICY_SET",
    "AUTOMATION_POLICY_CANCEL",
};

// Indexes over kEntries, filled together by build() and only read afterwards. Keys and values are
// views, so the tables own no text and depend on the literals living as long as the program.
struct Tables {
  NameTable encode;     // app names → code
  NameTable decode;     // code → decoded name
  NameTable replyCode;  // names the node sends → code
  NameTable requestOf;  // request code → first name
  NameTable nodeName;   // app name → node name, where they differ
  NameTable appName;    // node-only name → app name
};

// Makes a single pass over the list. emplace leaves an existing key alone, so a repeated code or
// name would silently keep the earlier entry's value. A new entry therefore needs a code and names
// that no other entry has taken.
Tables build() {
  Tables t;
  for (const CodebookEntry& e : kEntries) {
    if (e.kind == EntryKind::Request) {
      t.encode.emplace(e.name, e.code);
      t.requestOf.emplace(e.code, e.name);
      // C1 puts both PING and HEARTBEAT into `encode`, then maps HEARTBEAT to PING in `nodeName`,
      // because the node goes by the first name. No reverse entry is needed: either name already
      // leads to C1 and from there to PING.
      if (!e.otherName.empty()) {
        t.encode.emplace(e.otherName, e.code);
        t.nodeName.emplace(e.otherName, e.name);
      }
      // J0 maps JUSTICE_DISPUTE_OPEN to DISPUTE_OPEN and back. No builder sets both `otherName`
      // and `nodeName`. An entry with both would map its other name to the app's first name, and
      // canonicalNodeName() does one lookup without following on to the node's name.
      if (!e.nodeName.empty()) {
        t.nodeName.emplace(e.name, e.nodeName);
        t.appName.emplace(e.nodeName, e.name);
      }
    }
    // Stands outside the request branch because reused codes belong to both sides: X9 is a request
    // above and EXCHANGE_ORDERS_LIST here. Plain requests pass through as well, so
    // codeForReply("HELLO") gives C0.
    if (!e.decodedAs.empty()) {
      t.decode.emplace(e.code, e.decodedAs);
      t.replyCode.emplace(e.decodedAs, e.code);
    }
    // Extras join the reply table only. The node can send RELAY_HELLO under Cr, but decode("Cr")
    // gives nothing.
    if (e.kind == EntryKind::NodeExtra) t.replyCode.emplace(e.name, e.code);
  }
  return t;
}

// The local static is built once, on the first call, and C++ makes that initialisation
// thread-safe. Nothing changes the tables afterwards, so concurrent lookups need no lock. Building
// on demand also avoids depending on the order in which globals of other source files are
// initialised.
const Tables& tables() {
  static const Tables t = build();
  return t;
}

// Uses find() so that an unknown key is not inserted, as operator[] would do. No entry stores an
// empty key, so an empty name or code gives nullopt.
std::optional<std::string_view> lookup(const NameTable& table, std::string_view key) {
  auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// The span covers a constant array with static storage, so callers may keep it.
std::span<const CodebookEntry> entries() {
  return kEntries;
}

// The reference is to the shared static tables and stays valid until the program ends; the first
// call builds all of them.
const NameTable& encodeTable() {
  return tables().encode;
}
const NameTable& decodeTable() {
  return tables().decode;
}

// Knows the app's names of coded requests only. Replies such as PONG, uncoded requests such as
// NODE_PONG and node names such as DISPUTE_OPEN give nullopt.
std::optional<std::string_view> encode(std::string_view type) {
  return lookup(tables().encode, type);
}

// For a reused code this is the reply: E1 gives ENCLAVE_REPLY_RESULT. Undecoded requests such as
// M3 give nullopt even though encode() produces their code.
std::optional<std::string_view> decode(std::string_view code) {
  return lookup(tables().decode, code);
}

// Reads the request side, so E1 gives ENCLAVE_REPLY and M3 gives MESSAGE_REACT, while the reply
// code Ca gives nullopt.
std::optional<std::string_view> requestNameForCode(std::string_view code) {
  return lookup(tables().requestOf, code);
}

// EXCHANGE_ORDERS_LIST gives X9 and RELAY_HELLO gives Cr. EXCHANGE_VIEW_ORDERS gives nothing,
// since X9 decodes to the reply and not to that request.
std::optional<std::string_view> codeForReply(std::string_view name) {
  return lookup(tables().replyCode, name);
}

// When the table has no entry, the result is the caller's own view, so it lives only as long as
// the text behind `appName`.
std::string_view canonicalNodeName(std::string_view appName) {
  return lookup(tables().nodeName, appName).value_or(appName);
}

// Only renamed operations have a reverse entry. PING gives nullopt although HEARTBEAT maps to it,
// because PING is itself an app name.
std::optional<std::string_view> appNameForNodeName(std::string_view nodeName) {
  return lookup(tables().appName, nodeName);
}

std::span<const std::string_view> uncodedRequests() {
  return kUncodedRequests;
}

// Joins three sources: the app's names, the node's own names, and a linear scan of the short
// uncoded list. Codes are not names here, so C0 gives false, as does a reply such as PONG.
bool isRequestName(std::string_view name) {
  return tables().encode.contains(name) || tables().appName.contains(name) ||
         std::find(kUncodedRequests.begin(), kUncodedRequests.end(), name) !=
             kUncodedRequests.end();
}

}  // namespace mox::protocol
