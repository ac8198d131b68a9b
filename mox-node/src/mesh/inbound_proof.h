#pragma once
// Reachability as the peer mesh learns it: the method chosen at start-up stays "unverified"
// until a peer on the public internet opens a link to this node. That first time, the node
// drops "-unverified" from its method (a circuit relay turns out to be direct inbound) and
// prints the proof line, which the desktop app reads from the node's output.

#include <string>
#include <string_view>

namespace mox::node::mesh {

class InboundProof {
 public:
  // The method and the advertised address ("" when unknown) chosen at start-up.
  void setReachability(std::string method, std::string publicAddress);

  // A peer reached this node from `peerAddress`, dialling `dialedHost`. The first call that
  // comes from a public address prints the proof line and returns true; nothing else does.
  bool peerReachedUs(std::string_view peerAddress, std::string_view dialedHost);
  // A peer we asked dialled our advertised address and reached us: proof wherever the peer
  // itself is. True the first time.
  bool dialedBack(std::string_view peerAddress);

  const std::string& method() const { return _method; }
  const std::string& publicAddress() const { return _publicAddress; }
  bool proven() const { return _proven; }

 private:
  void _prove(std::string_view peerAddress);

  std::string _method = "direct-unverified";
  std::string _publicAddress;
  bool _proven = false;
};

// The method once inbound reachability is proven.
std::string provenMethod(std::string_view method);
// The proof line as printed (leading blanks included).
std::string inboundProofLine(std::string_view peerAddress, std::string_view publicAddress,
                             std::string_view method);
// True for an address on the public internet: not loopback, private, link-local, carrier-grade
// NAT, unique-local, multicast or unspecified. Text that is no IP address is not public.
bool isPublicAddress(std::string_view ip);

}  // namespace mox::node::mesh
