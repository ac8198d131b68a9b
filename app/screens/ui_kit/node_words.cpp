/*
 * Turns the codes a node answers with into sentences for the screens. nodeWords() first looks for
 * the exact text in the table above it. Text that is not there goes through isNodeCode(), which
 * decides by its shape whether it is a code: codes are rewritten as readable words, anything else
 * comes back as it was. The order matters, since some table entries, such as "COOLDOWN" and "Not
 * enrolled", do not have the shape of a code and are found only because the table is asked first.
 * Nothing is changed between calls.
 */
#include "ui_kit/node_words.h"

#include <QRegularExpression>

#include <utility>

namespace mox::ui {
namespace {

// Codes a citizen can meet from the node, in plain words. Sentences end with a full stop so
// that a screen can show them alone or after "Failed: ".
constexpr std::pair<const char*, const char*> kWords[] = {
    // Who is asking
    {"AUTH_REQUIRED", "The node has not confirmed who you are yet. Try again in a moment."},
    {"SIGNATURE_REQUIRED", "The node has not confirmed who you are yet. Try again in a moment."},
    {"INVALID_SIGNATURE", "The node could not check your signature. Try again."},
    {"SENDER_MISMATCH", "The node knows you under another citizen ID."},
    {"CITIZEN_MISMATCH", "The node knows you under another citizen ID."},
    {"QUENDAL_ID_MISMATCH", "The node knows you under another citizen ID."},
    {"KEY_MISMATCH", "This device's key does not match the one the node holds for you."},
    {"NOT_ENROLLED", "Your wallet is not enrolled on this node yet."},
    {"CITIZEN_NOT_ENROLLED", "This citizen is not enrolled on this node."},
    {"SENDER_NOT_ENROLLED", "Your wallet is not enrolled on this node yet."},
    {"USE_CITIZEN_CONNECTION", "Connect to the node as a citizen to do this."},
    {"STALE_TIMESTAMP", "This device's clock is too far from the node's. Check the date and time."},
    {"NONCE_ALREADY_USED", "The node has already seen this request. Try again."},
    {"RATE_LIMITED", "Too many requests at once. Wait a moment and try again."},
    {"HELLO_TIMEOUT", "The node did not hear from this device in time. Reconnecting…"},
    {"HANDSHAKE_TIMEOUT", "The node did not hear from this device in time. Reconnecting…"},
    {"IDLE_TIMEOUT", "The connection was idle for too long. Reconnecting…"},
    // The node itself
    {"DB_UNAVAILABLE", "The node cannot reach its records right now. Try again later."},
    {"INTERNAL_ERROR", "Something went wrong on the node. Try again later."},
    {"CONCURRENT_MODIFICATION", "Something else changed this at the same moment. Try again."},
    {"REGISTRATION_UNAVAILABLE", "This node is not taking new citizens right now."},
    {"INVALID_JSON", "The node could not read the request. Try again."},
    {"MISSING_FIELDS", "Something was missing from the request. Try again."},
    {"Invalid fields", "The node did not accept this value."},
    {"Not enrolled", "Your wallet is not enrolled on this node yet."},
    // Coins
    {"INSUFFICIENT_BALANCE", "Not enough MOX in your wallet."},
    {"INSUFFICIENT_BALANCE_FOR_BOND", "Not enough MOX for the bond."},
    {"INVALID_AMOUNT", "The node did not accept this amount."},
    {"INVALID_RECIPIENT", "That is not a citizen ID the node knows."},
    {"RECIPIENT_NOT_FOUND", "No citizen with this ID is known to the node."},
    {"TX_ID_EXISTS", "This payment was already sent."},
    {"FEE_DEDUCTION_RACE", "Another payment changed your balance at the same moment. Try again."},
    {"SPEND_LOCK_HELD", "Another payment from your wallet is still going through. Try again in "
                        "a moment."},
    {"SPEND_LOCK_DENIED_BY_PEER", "Another node is still settling a payment from your wallet. "
                                  "Try again in a moment."},
    {"CREDIT_FAILED", "The coins could not be credited. Nothing was taken; try again."},
    {"CLAIM_FAILED", "The claim did not go through. Try again."},
    {"ISSUANCE_NOT_ACTIVE", "There is no issuance to claim right now."},
    {"PAYMENT_REQUEST_ALREADY_PAID", "This payment request has already been paid."},
    {"INVALID_REQUEST_ID", "This payment request is not valid."},
    {"MISSING_REQUEST_ID", "This payment request is not valid."},
    {"REQUEST_ID_EXISTS", "A request with this ID already exists. Try again."},
    // Messages, groups and the forum
    {"RECIPIENT_OFFLINE", "The recipient is offline. The message waits for them."},
    {"DELIVERY_FAILED", "The message could not be delivered yet. It will be tried again."},
    {"CANNOT_MESSAGE_SELF", "You cannot message yourself."},
    {"MESSAGE_TOO_LARGE", "The message is too large to send."},
    {"MESSAGE_TOO_LONG", "The message is too long."},
    {"INVALID_MSG_ID", "The node did not accept this message. Try again."},
    {"INVALID_X25519_PUBKEY", "This contact's encryption key is not valid."},
    {"INVALID_PUBLIC_KEY", "This key is not valid."},
    {"GROUP_ALREADY_EXISTS", "A group with this ID already exists. Try again."},
    {"GROUP_FULL", "This group is full."},
    {"GROUP_NOT_FOUND", "This group is no longer on the node."},
    {"INVALID_GROUP_ID", "This group is not valid."},
    {"NOT_ADMIN", "Only the group's admin can do this."},
    {"NOT_A_MEMBER", "You are not a member of this group."},
    {"ENCLAVE_NOT_ACTIVE", "The Enclave is not open on this node yet: posts and replies are "
                           "switched off."},
    {"POST_NOT_FOUND", "This post is no longer on the node."},
    {"POST_ID_EXISTS", "A post with this ID already exists. Try again."},
    {"INVALID_POST_ID", "This post is not valid."},
    {"REPLY_ID_EXISTS", "A reply with this ID already exists. Try again."},
    {"INVALID_REPLY_ID", "This reply is not valid."},
    {"ALREADY_UPVOTED", "You have already upvoted this."},
    // Governance
    {"UNKNOWN_TAG", "This node does not accept a poll on this topic."},
    {"INVALID_OPTIONS", "This node offers other choices for this topic."},
    {"POLL_ALREADY_OPEN", "A vote on this topic is already open."},
    {"COOLDOWN", "A vote on this topic closed recently. Try again once its cool-down is over."},
    {"POLL_ID_EXISTS", "The node already holds a poll with this ID. Try again."},
    {"POLL_NOT_FOUND", "This poll is no longer on the node."},
    {"POLL_CLOSED", "This poll has closed."},
    {"INVALID_OPTION", "That choice is not part of this poll."},
    {"INVALID_VOTE", "The node did not accept this vote."},
    {"ALREADY_VOTED", "You have already voted in this poll."},
    {"INVALID_PARAM_KEY", "Petitions cannot name this protocol."},
    {"INVALID_DIRECTION", "A petition can only switch a protocol off."},
    {"SWITCH_NOT_ACTIVE", "This protocol is not active: there is nothing to switch off."},
    {"PETITION_ALREADY_OPEN", "A petition against this protocol is already open: sign it."},
    {"PETITION_ID_EXISTS", "The node already holds a petition with this ID. Try again."},
    {"PETITION_NOT_FOUND", "This petition is no longer on the node."},
    {"PETITION_CLOSED", "This petition has ended."},
    {"PETITION_EXPIRED", "This petition has expired."},
    {"ALREADY_SIGNED", "You have already signed this petition."},
    // The exchange and justice
    {"ORDER_NOT_FOUND", "This order is not on the node."},
    {"ORDER_NOT_FOUND_OR_CLOSED", "This order is no longer open."},
    {"ORDER_ID_EXISTS", "An order with this ID is already listed."},
    {"ORDER_TOO_LARGE", "This is more than the largest order the node takes."},
    {"ORDER_UNAVAILABLE", "This order is no longer open for messages."},
    {"MISSING_ORDER_ID", "The order has no ID."},
    {"INVALID_PRICE", "The node did not accept this price."},
    {"CANNOT_FILL_OWN_ORDER", "You cannot fill your own order."},
    {"PRICE_NOT_AGREED", "The seller has not agreed to that price."},
    {"NOT_THE_SELLER", "Only the seller of this order can do this."},
    {"NO_BUYER_SPECIFIED", "Choose the buyer to answer."},
    {"EXCHANGE_FAILED", "The node could not complete the request."},
    {"NO_JURORS_AVAILABLE", "No jurors are available to hear a dispute yet."},
    {"CANNOT_DISPUTE_SELF", "You cannot open a dispute against yourself."},
    {"DEFENDANT_NOT_FOUND", "No citizen with this ID is known to the node."},
    {"NOT_A_PARTY", "You are not a party to this case."},
    {"NOT_AN_ACCEPTED_JUROR", "You are not a juror on this case."},
    {"NOT_INVITED_OR_ALREADY_RESPONDED", "You were not invited, or you have already answered."},
    {"CASE_NOT_ACTIVE", "This case is no longer open."},
    {"INVALID_CASE_ID", "This case is not valid."},
    {"PANEL_AT_MAXIMUM", "The panel already has all its jurors."},
    {"EVIDENCE_IMAGE_TOO_LARGE", "This picture is too large to add as evidence."},
    {"INVALID_EVIDENCE_IMAGE", "This picture cannot be added as evidence."},
    {"TOO_MANY_EVIDENCE_IMAGES", "This case already holds as many pictures as it can."},
    // The academy
    {"ARTICLE_NOT_FOUND", "This article is no longer on the node."},
    {"ARTICLE_ID_EXISTS", "An article with this ID already exists. Try again."},
    {"ARTICLE_TOO_LARGE", "The article is longer than the network accepts."},
    {"INVALID_ARTICLE_ID", "This article is not valid."},
    // Enrollment, recovery and devices
    {"ALREADY_ENROLLED", "This citizen ID is already enrolled with another key."},
    {"INVALID_QUENDAL_ID", "This citizen ID is not valid."},
    {"FACE_ALREADY_ENROLLED", "This face is already enrolled."},
    {"PALM_ALREADY_ENROLLED", "This palm is already enrolled."},
    {"ENROLLMENT_FAILED", "Enrollment did not go through. Try again."},
    {"INVALID_EMBEDDING", "The scan could not be read. Try again."},
    {"NOT_A_GUARDIAN", "You are not a guardian of this citizen."},
    {"ALREADY_LINKED", "This device is already linked."},
    {"NOT_LINKED", "This device is not linked."},
    {"LINK_LOCKED", "Linking is locked for now after too many tries. Try again later."},
    {"INVALID_PAIRING_CODE_FORMAT", "That is not a pairing code."},
    {"PAIRING_CODE_NOT_FOUND", "This pairing code is not known. Check it and try again."},
    {"PAIRING_CODE_EXPIRED", "This pairing code has expired. Ask for a new one."},
    {"PAIRING_CODE_ALREADY_USED", "This pairing code has already been used."},
    {"INVALID_PASSWORD_LENGTH", "The password is too short or too long."},
    {"NO_PASSWORD_SET", "No password is set yet."},
    {"SEALED_PASSWORD_UNREADABLE", "The stored password cannot be read."},
    {"INVALID_HMAC", "The node could not check this request. Try again."},
    {"MISSING_QUENDAL_ID", "The request named no citizen."},
    {"MISSING_EPOCH_IDS", "Something was missing from the request. Try again."},
    // Sign-in to sites and platforms
    {"SESSION_EXISTS", "This sign-in is already under way."},
    {"SESSION_EXPIRED", "This sign-in has expired. Start again from the site."},
    {"SESSION_NOT_FOUND", "This sign-in is no longer known. Start again from the site."},
    {"SESSION_NOT_FOUND_OR_EXPIRED", "This sign-in has expired. Start again from the site."},
    {"SESSION_NOT_FOUND_OR_NOT_PENDING", "This sign-in is already answered."},
    {"INVALID_SESSION_ID", "This sign-in is not valid."},
    {"INVALID_RETURN_URL", "The site gave an address the node does not accept."},
    {"INVALID_DOMAIN", "That is not a site address the node accepts."},
    {"DOMAIN_ALREADY_CLAIMED", "Another platform has already claimed this site."},
    {"INVALID_POLICY", "The node did not accept this policy."},
    {"PLATFORM_NOT_REGISTERED", "This site is not registered with the node."},
    {"PLATFORM_EXPIRED", "This site's registration has expired."},
    {"MOX_LOGIN_NOT_ACTIVATED", "Signing in to sites is not switched on for your wallet."},
};

}  // namespace

// Judges the shape alone and never consults the table, so true does not mean that a sentence
// exists, and false does not mean that none does: "COOLDOWN" is false here although the table
// holds it. Empty text is false as well. nodeWords() relies on a true answer to mean that the text
// is not empty and starts with a letter.
bool isNodeCode(const QString& text) {
  // A capital letter first, then capitals and digits, with at least one underscore that has
  // something on both sides. "POLL_CLOSED" and "INVALID_X25519_PUBKEY" match. "COOLDOWN" has no
  // underscore, "POLL_" ends in one, "POLL__CLOSED" has an empty part and "Poll_closed" has small
  // letters, so none of these do. Requiring the underscore keeps a single word in capitals, such
  // as "OK", from being taken for a code. The expression is static, so it is built on the first
  // call and reused afterwards.
  static const QRegularExpression shape(QStringLiteral("^[A-Z][A-Z0-9]*(_[A-Z0-9]+)+$"));
  return shape.match(text).hasMatch();
}

// Accepts any text, not only codes, so a caller can pass on whatever it received. There are three
// outcomes: "POLL_CLOSED" is in the table and gives "This poll has closed."; "QUOTA_EXCEEDED" is
// not, but has the shape of a code and gives "Quota exceeded"; "disk full" is neither and comes
// back unchanged, as does empty text. Only the table's sentences are sure to end with a full stop;
// the other two outcomes add none.
QString nodeWords(const QString& code) {
  // A plain scan from the top in which the first match wins, so a code entered twice would show
  // only its upper sentence. The order of the entries has no other effect, and they can stay
  // grouped by topic. Text that is not in the table is compared with every entry.
  for (const auto& [known, words] : kWords) {
    // The comparison is exact and tells capitals from small letters, which is why "NOT_ENROLLED"
    // and "Not enrolled" are two entries. The codes are plain ASCII, so Latin-1 is enough to
    // compare them. The sentences have to be read as UTF-8, because some of them contain "…",
    // which would otherwise come out as several wrong characters.
    if (code == QLatin1String(known)) return QString::fromUtf8(words);
  }
  // Text without the shape of a code is taken to be worded already. Lowering it and capitalising
  // its first letter would spoil names and abbreviations inside it.
  if (!isNodeCode(code)) return code;
  // Works on a copy, so the caller's code stays as it is. Abbreviations lose their capitals on
  // this path: "BAD_URL_HASH" becomes "bad url hash" here. A code that needs better wording than
  // that needs an entry in the table.
  QString words = code.toLower().replace(QLatin1Char('_'), QLatin1Char(' '));
  // There is a first character to index, because isNodeCode() has rejected empty text. This has to
  // come after the lowering above, which would undo it.
  words[0] = words[0].toUpper();
  return words;
}

}  // namespace mox::ui
