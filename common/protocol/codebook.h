#pragma once
// The op-code codebook shared by the app, the command line and the node. Every table below is
// derived from one list of entries (codebook.cpp), so the three can never disagree on a code.
//
// Three views of the list:
//  - the encode table (operation name → code) that the app uses to shorten its requests; the
//    app's other names of one operation share that operation's code;
//  - the decode table (code → name) that the app uses to name frames arriving with `op` only;
//    a few request codes are reused by the node for their replies and decode to the reply;
//  - the node's dispatch view: the request a code stands for, and the node's own names of some
//    operations.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

namespace mox::protocol {

enum class EntryKind {
  Request,    // an operation the app (or the command line) sends
  NodeReply,  // a message only the node sends; in the decode table
  NodeExtra,  // a message only the node sends, coded for clients that match on `op` alone;
              // not in the app's decode table (the app names it by its `type`)
};

struct CodebookEntry {
  std::string_view code;
  EntryKind kind;
  std::string_view name;       // request: the app's first name; otherwise the message name
  std::string_view otherName;  // the app's other name for the same request, or empty
  std::string_view nodeName;   // the node's own name for the request when it differs, or empty
  std::string_view decodedAs;  // what the decode table gives for the code; empty: not decoded
};

// Every entry, one per code.
std::span<const CodebookEntry> entries();

using NameTable = std::unordered_map<std::string_view, std::string_view>;
const NameTable& encodeTable();  // operation name → code
const NameTable& decodeTable();  // code → name

// The code for an operation name of the encode table.
std::optional<std::string_view> encode(std::string_view type);
// The name the decode table gives for a code.
std::optional<std::string_view> decode(std::string_view code);
// What the node dispatches on: the request (its first name) for a request code, also where the
// decode table names the reply. Nothing for a reply code or an unknown code.
std::optional<std::string_view> requestNameForCode(std::string_view code);
// The code under which the node sends a message: any name of the decode table (reused request
// codes included) and the extra node replies.
std::optional<std::string_view> codeForReply(std::string_view name);

// The node's name for an app name of the encode table: DISPUTE_OPEN for JUSTICE_DISPUTE_OPEN,
// PING for HEARTBEAT, and the name itself where the node uses the app's name or the name is
// unknown.
std::string_view canonicalNodeName(std::string_view appName);
// The reverse, for names the node uses instead of the app's: JUSTICE_DISPUTE_OPEN for
// DISPUTE_OPEN. Nothing for any other name.
std::optional<std::string_view> appNameForNodeName(std::string_view nodeName);

// Requests that have no code and always travel by their full name.
std::span<const std::string_view> uncodedRequests();
// Whether a client may send `name` as a request: any name of a coded request (app names and
// the node's own) or an uncoded request.
bool isRequestName(std::string_view name);

}  // namespace mox::protocol
