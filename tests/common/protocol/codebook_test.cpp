/*
 * Pins the lookup tables that let the app and the node exchange short codes in place of long
 * operation names. The lists at the top are written out by hand as expected data, so a changed
 * codebook entry fails a test instead of silently changing the wire format. The tests check the
 * lookups against one another: encode() goes from a name the app sends to its code, decode() from
 * a code to the name the app reads, requestNameForCode() to the request the node dispatches, and
 * codeForReply() from a reply to its code. One code can therefore mean a request in one direction
 * and a reply in the other.
 */
#include "common/protocol/codebook.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace mox::protocol {
namespace {

using Names = std::vector<std::string_view>;

// Every name the app shortens to a code.
const Names kEncodedNames = {"HELLO",
                             "PING",
                             "HEARTBEAT",
                             "MESSAGE_SEND",
                             "MESSAGE_READ",
                             "MESSAGE_DELIVERY_RECEIPT",
                             "MESSAGE_REACT",
                             "MESSAGE_UNREACT",
                             "WATCH_ADD",
                             "WATCH_REMOVE",
                             "MOX_TRANSFER",
                             "MOX_BALANCE_QUERY",
                             "BALANCE_QUERY",
                             "TX_HISTORY_REQUEST",
                             "RELAY_LIST_REQUEST",
                             "HOP_BRIDGE_DISCOVER",
                             "HOP_BRIDGE_REGISTER",
                             "FRAG_ANNOUNCE",
                             "FRAG_REQUEST",
                             "FRAG_DELIVER",
                             "MESH_HELLO",
                             "ENROLLMENT_REGISTER",
                             "PALM_EMBEDDING_REGISTER",
                             "PALM_DUPLICATE_CHECK",
                             "ENROLL_REQUEST",
                             "MOX_REQUEST_CREATE",
                             "MOX_REQUEST_LIST",
                             "PAY_REQ_CREATE",
                             "PAY_REQ_LIST",
                             "PAY_REQ_CANCEL",
                             "VAULT_LOCK",
                             "VAULT_CLAIM_INIT",
                             "ISSUANCE_CLAIM",
                             "GUARDIAN_ADD",
                             "GUARDIAN_REMOVE",
                             "GUARDIAN_LIST",
                             "GUARDIAN_RECOVERY_REQUEST",
                             "GUARDIAN_APPROVE",
                             "GUARDIAN_REJECT",
                             "EXCHANGE_LIST_ORDER",
                             "EXCHANGE_FILL_ORDER",
                             "EXCHANGE_CONFIRM",
                             "EXCHANGE_CONFIRM_DELIVERY",
                             "EXCHANGE_REFUND",
                             "EXCHANGE_EDIT_ORDER",
                             "EXCHANGE_CANCEL_ORDER",
                             "EXCHANGE_ORDER_BOOK",
                             "EXCHANGE_PRICE_HISTORY",
                             "EXCHANGE_MY_ORDERS",
                             "EXCHANGE_VIEW_ORDERS",
                             "EXCHANGE_VIEW_MY_LISTINGS",
                             "EXCHANGE_VIEW_MY_FILLS",
                             "EXCHANGE_CHAT_SEND",
                             "EXCHANGE_CHAT_LIST",
                             "EXCHANGE_CHAT_THREADS",
                             "EXCHANGE_SUBSCRIBE",
                             "EXCHANGE_UNSUBSCRIBE",
                             "GROUP_CREATE",
                             "GROUP_SEND",
                             "GROUP_LIST",
                             "GROUP_HISTORY",
                             "GROUP_ADD_MEMBER",
                             "GROUP_LEAVE",
                             "JUSTICE_DISPUTE_OPEN",
                             "JUSTICE_DISPUTE_LIST",
                             "JUSTICE_DISPUTE_GET",
                             "JUSTICE_VOTE",
                             "JUSTICE_JUROR_RESPOND",
                             "JUSTICE_EXPAND_PANEL",
                             "POLL_CREATE",
                             "POLL_VOTE",
                             "POLL_LIST",
                             "POLL_GET",
                             "PETITION_CREATE",
                             "PETITION_SIGN",
                             "PETITION_LIST",
                             "GOV_PARAM_GET",
                             "GOV_PARAMS_ALL",
                             "MOX_VALUE_STATUS",
                             "MOX_VALUE_SUBMIT",
                             "ACADEMY_PUBLISH",
                             "ACADEMY_LIST",
                             "ACADEMY_GET",
                             "ACADEMY_UPVOTE",
                             "ENCLAVE_POST",
                             "ENCLAVE_REPLY",
                             "ENCLAVE_LIST",
                             "ENCLAVE_GET",
                             "MOX_LOGIN_CHALLENGE_CREATE",
                             "MOX_LOGIN_RESPOND",
                             "MOX_LOGIN_VERIFY",
                             "MOX_LOGIN_AUTHORIZE_APP",
                             "MOX_LOGIN_SESSION_INFO",
                             "PALM_NAME_QUERY",
                             "CALL_INVITE",
                             "CALL_ANSWER",
                             "CALL_END",
                             "CALL_REJECT",
                             "ALLOCATION_CREATE",
                             "ALLOCATION_LIST",
                             "ALLOCATION_CANCEL",
                             "ALLOCATION_COUNCIL_VOTE",
                             "ALLOCATION_MY_COUNCILS",
                             "ALLOCATION_CLAIM_STAGE1",
                             "ALLOCATION_CLAIM_STAGE2",
                             "LEDGER_SYNC_REQUEST",
                             "PIONEER_VERIFY",
                             "PIONEER_REGISTER",
                             "PIONEER_GET_STATUS",
                             "PIONEER_START_ASSESSMENT",
                             "PIONEER_SUBMIT_ASSESSMENT",
                             "EXCHANGE_VIEW_REPUTATION",
                             "NODE_STATS",
                             "NETWORK_STATS",
                             "LEDGER_SYNC_ACK",
                             "PUBLIC_KEY_QUERY",
                             "NODE_QUERY"};

// Messages only the node sends that the app's decode table names.
const Names kNodeOnlyReplies = {"PONG",
                                "RELAY_LIST_RESULT",
                                "MOX_REQUEST_CREATED",
                                "MOX_REQUEST_LIST_RESULT",
                                "GUARDIAN_ADD_RESULT",
                                "GUARDIAN_APPROVE_RESULT",
                                "GUARDIAN_REJECT_RESULT",
                                "GUARDIAN_REMOVE_RESULT",
                                "GUARDIAN_LIST_RESULT",
                                "GUARDIAN_RECOVERY_INIT_RESULT",
                                "ISSUANCE_CLAIM_RESULT",
                                "PALM_NAME_RESULT",
                                "PLATFORM_REGISTER_RESULT",
                                "MOX_LOGIN_AUTHORIZE_APP_RESULT",
                                "MOX_LOGIN_SESSION_INFO_RESULT",
                                "EXCHANGE_CHAT_INCOMING",
                                "EXCHANGE_ESCROW_LOCKED",
                                "EXCHANGE_ORDER_FILLED_NOTIFY",
                                "ENCLAVE_ERROR",
                                "ENCLAVE_NEW_POST",
                                "ENCLAVE_NEW_REPLY",
                                "CALL_INVITE_RESULT",
                                "CALL_ANSWER_RESULT",
                                "CALL_ANSWERED",
                                "CALL_ENDED",
                                "CALL_REJECTED",
                                "LEDGER_SYNC_RESPONSE",
                                "NODE_STATS_RESULT",
                                "PUBLIC_KEY_RESULT",
                                "HELLO_ACK",
                                "MESSAGE_INCOMING",
                                "MESSAGE_ACK",
                                "MESSAGE_READ_RECEIPT",
                                "CITIZEN_ONLINE",
                                "CITIZEN_OFFLINE",
                                "MOX_TRANSFER_RESULT",
                                "MOX_TRANSFER_RECEIVED",
                                "BALANCE_RESULT",
                                "TX_HISTORY_RESULT",
                                "NODE_RESPONSE",
                                "ENROLL_RESULT",
                                "EXCHANGE_ORDER_UPDATE",
                                "GROUP_CREATED",
                                "GROUP_MESSAGE_INCOMING",
                                "GROUP_LIST_RESULT",
                                "GROUP_HISTORY_RESULT",
                                "GROUP_INVITE",
                                "GROUP_UPDATE"};

// The fourteen replies whose codes have three characters, all of them also in kNodeOnlyReplies. It
// is a set so that it can be compared directly with the set collected from entries(), whatever
// order those come in.
const std::set<std::string_view> kThreeCharReplies = {"MOX_REQUEST_CREATED",
                                                      "MOX_REQUEST_LIST_RESULT",
                                                      "GUARDIAN_ADD_RESULT",
                                                      "GUARDIAN_APPROVE_RESULT",
                                                      "GUARDIAN_REJECT_RESULT",
                                                      "GUARDIAN_REMOVE_RESULT",
                                                      "GUARDIAN_LIST_RESULT",
                                                      "GUARDIAN_RECOVERY_INIT_RESULT",
                                                      "ISSUANCE_CLAIM_RESULT",
                                                      "CALL_INVITE_RESULT",
                                                      "CALL_ANSWER_RESULT",
                                                      "CALL_ANSWERED",
                                                      "CALL_ENDED",
                                                      "CALL_REJECTED"};

// The size and the membership loop prove the content only together: 117 distinct names are looked
// up and the table holds 117, so there is no room for an unlisted one. Adding an operation means
// updating the list and the counts here.
TEST(Codebook, TablesHoldExactlyTheNamesAndCounts) {
  const auto& enc = encodeTable();
  EXPECT_EQ(enc.size(), 117u);
  for (auto name : kEncodedNames) EXPECT_TRUE(enc.contains(name)) << name;
  // A set drops repeated codes, so its size is the number of different codes rather than the
  // number of names.
  std::set<std::string_view> codes;
  for (const auto& [name, code] : enc) codes.insert(code);
  // Seven pairs of names share a code, as the alias test lists, so 117 names need 117 - 7 = 110
  // codes.
  EXPECT_EQ(codes.size(), 110u);
  // The decode table has one entry per code it understands: the 110 request codes, less the 9
  // requests it leaves out, plus the 48 node-only replies, which makes 110 - 9 + 48 = 149.
  EXPECT_EQ(decodeTable().size(), 149u);
  // Guards the list in this test rather than the codebook: a name dropped from it by accident
  // would otherwise just go unchecked.
  EXPECT_EQ(kNodeOnlyReplies.size(), 48u);
}

// Two request names on one code cannot be told apart after encoding, so both sides must agree on a
// single name for it. The node and the app may choose differently, which is why the two directions
// are checked separately.
TEST(Codebook, AliasesShareOneCodeAndDecodeToOneName) {
  // The name in first is the one the node dispatches, other is its alias, and decoded is what the
  // app reads back, which may be either of the two.
  struct Row {
    std::string_view first, other, decoded;
  };
  // The decoded column follows no pattern and has to be spelled out: PAY_REQ_CREATE comes back as
  // MOX_REQUEST_CREATE, while PAY_REQ_LIST comes back as itself.
  const Row rows[] = {
      {"PING", "HEARTBEAT", "PING"},
      {"BALANCE_QUERY", "MOX_BALANCE_QUERY", "MOX_BALANCE_QUERY"},
      {"HOP_BRIDGE_DISCOVER", "HOP_BRIDGE_REGISTER", "HOP_BRIDGE_DISCOVER"},
      {"PAY_REQ_CREATE", "MOX_REQUEST_CREATE", "MOX_REQUEST_CREATE"},
      {"PAY_REQ_LIST", "MOX_REQUEST_LIST", "PAY_REQ_LIST"},
      {"EXCHANGE_CONFIRM", "EXCHANGE_CONFIRM_DELIVERY", "EXCHANGE_CONFIRM"},
      {"NODE_STATS", "NETWORK_STATS", "NODE_STATS"},
  };
  for (const auto& row : rows) {
    auto code = encode(row.first);
    // Has to be an ASSERT, since the lines below dereference the optional; an EXPECT would carry
    // on with an empty one.
    ASSERT_TRUE(code) << row.first;
    // Compares optional with optional, so an alias that lost its code fails here instead of being
    // dereferenced.
    EXPECT_EQ(encode(row.other), code) << row.other;
    EXPECT_EQ(decode(*code), row.decoded) << row.first;
    // The node's view of the code: it gives first even where decode() gives the alias, as for
    // BALANCE_QUERY, which the app decodes as MOX_BALANCE_QUERY.
    EXPECT_EQ(requestNameForCode(*code), row.first);
    // An alias that arrives by its full name must lead to the same operation as the shared code
    // does.
    EXPECT_EQ(canonicalNodeName(row.other), row.first);
  }
}

// Code length is part of the format: two characters, or three for the listed replies. Letters and
// digits alone also keep a code free of characters that JSON would have to escape.
TEST(Codebook, CodesAreTwoPrintableCharactersExceptTheFourteenReplies) {
  std::set<std::string_view> threeChar;
  for (const auto& e : entries()) {
    // The cast matters because isalnum() is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    for (char c : e.code) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << e.code;
    if (e.code.size() == 3) {
      // Collects the names instead of checking them one by one, so that the comparison after the
      // loop also notices a listed reply whose code has become shorter.
      threeChar.insert(e.name);
    } else {
      EXPECT_EQ(e.code.size(), 2u) << e.name;
    }
  }
  // Equality works both ways: a new three-character code and a missing one both fail.
  EXPECT_EQ(threeChar, kThreeCharReplies);
}

// Eight requests share their code with the reply to them, so the meaning depends on who reads it.
// The app's decode() must give the reply, and the node's requestNameForCode() must give the
// request.
TEST(Codebook, ReusedRequestCodesDecodeToTheirReplies) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"EXCHANGE_VIEW_ORDERS", "EXCHANGE_ORDERS_LIST"},
      {"EXCHANGE_VIEW_MY_LISTINGS", "EXCHANGE_MY_LISTINGS_LIST"},
      {"EXCHANGE_VIEW_MY_FILLS", "EXCHANGE_MY_FILLS_LIST"},
      {"ENCLAVE_REPLY", "ENCLAVE_REPLY_RESULT"},
      {"ENCLAVE_LIST", "ENCLAVE_LIST_RESULT"},
      {"ENCLAVE_GET", "ENCLAVE_REPLIES_RESULT"},
      {"EXCHANGE_SUBSCRIBE", "EXCHANGE_STATE"},
      {"EXCHANGE_UNSUBSCRIBE", "EXCHANGE_UNSUBSCRIBED"},
  };
  for (const auto& [request, replyName] : rows) {
    auto code = encode(request);
    ASSERT_TRUE(code) << request;
    // The app never sees its own request name here: the code of EXCHANGE_VIEW_ORDERS, for example,
    // reads back as EXCHANGE_ORDERS_LIST.
    EXPECT_EQ(decode(*code), replyName);
    EXPECT_EQ(requestNameForCode(*code), request);  // the node still dispatches the request
    EXPECT_EQ(codeForReply(replyName), code);       // and answers under the same code
  }
}

// Some requests have a code for sending but no entry in the decode table. Pinning the exact set
// catches both a request that loses its decoding and one that gains it unnoticed.
TEST(Codebook, DecodeTableCoversEncodedCodesExceptTheExcludedRequests) {
  // These nine are the difference between the 110 request codes and the 101 of them that decode()
  // knows.
  const std::set<std::string_view> excluded = {
      "MESSAGE_REACT", "MESSAGE_UNREACT", "EXCHANGE_CHAT_THREADS", "GROUP_CREATE", "GROUP_SEND",
      "GROUP_LIST",    "GROUP_HISTORY",   "GROUP_ADD_MEMBER",      "GROUP_LEAVE"};
  for (auto name : kEncodedNames) {
    auto code = encode(name);
    ASSERT_TRUE(code);
    // Comparing the two booleans checks both directions at once: a listed name must not decode,
    // and an unlisted one must.
    EXPECT_EQ(decode(*code).has_value(), !excluded.contains(name)) << name;
  }
}

// Replies have to stay one-way. If such a code also named a request, a node that received one
// could take an answer for something to carry out.
TEST(Codebook, NodeOnlyRepliesDecodeButAreNeverDispatched) {
  for (auto name : kNodeOnlyReplies) {
    auto code = codeForReply(name);
    ASSERT_TRUE(code) << name;
    // Unlike the reused request codes, these stand for the reply alone, so the round trip ends at
    // the same name.
    EXPECT_EQ(decode(*code), name);
    EXPECT_FALSE(requestNameForCode(*code)) << name;
    // The encode table holds only what the app sends, so a reply name has to be looked up through
    // codeForReply().
    EXPECT_FALSE(encode(name)) << name;
  }
}

// Some operations travel under their full name. The first loop checks that known examples are
// listed, the second that nothing listed has been given a code as well.
TEST(Codebook, FullNameOperationsStayUncoded) {
  for (std::string_view name : {"LIVENESS_CHECK", "TX_HISTORY_CONFIRMED", "PLATFORM_REGISTER",
                                "UNCLAIMED_BROADCAST_SEARCH", "GUARDIAN_RECOVERY_STATUS",
                                "NODE_REGISTER", "DTN_PACKET", "WITNESS_CONFIRM", "NODE_PONG"}) {
    // The begin and end iterators come from separate calls, so this relies on uncodedRequests()
    // returning the same container each time.
    EXPECT_NE(std::find(uncodedRequests().begin(), uncodedRequests().end(), name),
              uncodedRequests().end())
        << name;
  }
  // Walks the whole list, not just the examples above, so an entry added later is covered without
  // touching this test.
  for (std::string_view name : uncodedRequests()) {
    EXPECT_FALSE(encode(name)) << name;
    EXPECT_FALSE(codeForReply(name)) << name;
  }
}

// A request may arrive under several kinds of name, and isRequestName() has to accept them all
// while refusing whatever only the node sends.
TEST(Codebook, RequestNamesAreEveryNameAClientMaySend) {
  // The samples cover the different kinds: a coded name, the aliases HEARTBEAT and NETWORK_STATS,
  // the node's own DISPUTE_OPEN beside the app's JUSTICE_DISPUTE_OPEN, and two operations that
  // have no code.
  for (std::string_view name : {"HELLO", "HEARTBEAT", "NETWORK_STATS", "DISPUTE_OPEN",
                                "JUSTICE_DISPUTE_OPEN", "LIVENESS_CHECK", "DTN_PACKET"}) {
    EXPECT_TRUE(isRequestName(name)) << name;
  }
  // Replies, codes and strangers are not requests.
  for (std::string_view name : {"HELLO_ACK", "PONG", "RELAY_HELLO", "C0", "", "NO_SUCH_OP"}) {
    EXPECT_FALSE(isRequestName(name)) << name;
  }
}

// Works on entries(), the rows themselves, because a clash may no longer be visible in a lookup
// table, where one key can hold only one value.
TEST(Codebook, NoTwoOperationsCollide) {
  // One code per entry, also when case is ignored (a lenient reader must not confuse two).
  std::set<std::string> codes;
  // Every name the codebook knows, under whatever role, stands for exactly one code.
  std::map<std::string_view, std::string_view> codeOfName;
  // Records the first code seen for a name and reports a later, different one. The same name may
  // turn up again under the same code, since one entry can repeat it in several roles.
  auto claim = [&](std::string_view name, std::string_view code) {
    // Entries with an empty field would otherwise all claim the empty name, each under its own
    // code, and be reported as clashes.
    if (name.empty()) return;
    // emplace() leaves an existing element alone, so it->second is still the earlier code and the
    // message can show both.
    auto [it, inserted] = codeOfName.emplace(name, code);
    EXPECT_TRUE(inserted || it->second == code) << name << " has " << it->second << " and " << code;
  };
  for (const auto& e : entries()) {
    std::string folded(e.code);
    // Only the copy is lowered; the cast to unsigned char is needed for tolower() just as it is
    // for isalnum().
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // With codes such as "aB" and "Ab", both would fold to "ab" and the second insert would report
    // false.
    EXPECT_TRUE(codes.insert(folded).second) << e.code;
    claim(e.name, e.code);
    claim(e.otherName, e.code);
    claim(e.nodeName, e.code);
    claim(e.decodedAs, e.code);
  }
}

// Some operations have one name in the app and another on the node. The mapping must be
// reversible, or a request could not be traced back to the name that carries its code.
TEST(Codebook, NodeNamesMapBothWays) {
  // The pairs are listed because no prefix rule would give them: JUSTICE_DISPUTE_OPEN loses its
  // prefix, but JUSTICE_VOTE, checked below, keeps it.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"JUSTICE_DISPUTE_OPEN", "DISPUTE_OPEN"},
      {"JUSTICE_DISPUTE_LIST", "DISPUTE_LIST"},
      {"JUSTICE_DISPUTE_GET", "DISPUTE_GET"},
      {"JUSTICE_JUROR_RESPOND", "JUROR_RESPOND"},
      {"JUSTICE_EXPAND_PANEL", "EXPAND_PANEL"},
      {"GUARDIAN_RECOVERY_REQUEST", "RECOVERY_REQUEST"},
      {"MOX_LOGIN_CHALLENGE_CREATE", "LOGIN_CHALLENGE_CREATE"},
      {"MOX_LOGIN_RESPOND", "LOGIN_RESPOND"},
      {"MOX_LOGIN_VERIFY", "LOGIN_VERIFY"},
  };
  for (const auto& [app, node] : rows) {
    EXPECT_EQ(canonicalNodeName(app), node);
    EXPECT_EQ(appNameForNodeName(node), app);
    EXPECT_FALSE(encode(node)) << node;  // the app never sends the node's name
  }
  // A name without a separate node name comes back unchanged, whether it has a code or, like
  // LIVENESS_CHECK, has none.
  EXPECT_EQ(canonicalNodeName("JUSTICE_VOTE"), "JUSTICE_VOTE");
  EXPECT_EQ(canonicalNodeName("LIVENESS_CHECK"), "LIVENESS_CHECK");
  // The reverse lookup gives nothing when both sides use the same name, so a caller must be ready
  // for an empty result.
  EXPECT_FALSE(appNameForNodeName("JUSTICE_VOTE"));
}

}  // namespace
}  // namespace mox::protocol
