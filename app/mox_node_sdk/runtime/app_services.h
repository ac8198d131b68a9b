#pragma once
// The services context: the objects of the app's services that have an identity of their own
// (a controller with values to follow, hubs with signals to connect to), as the owner of the
// services' state (AppRuntime) made them for this run. The start-up hands it to the command
// line and to the window; the window's routes hand it to each screen, whose `XServices::real`
// takes from it what the screen's logic needs. Tests make their own AppRuntime and take its
// context, or fill a screen's services struct themselves.
//
// Stateless calls and the stores keep their static facades (KeyManager, ContactsDb, ...): their
// state belongs to the same owner, and they are reached the same way from everywhere.

namespace mox::sdk {

class IntakeEvents;
class MessageEvents;
class NodeController;
class Tailscale;

struct AppServices {
  NodeController& node;      // the installation's own full node
  Tailscale& tailscale;      // the Tailscale client, for the node's `tailscale` reach mode
  MessageEvents& messages;   // conversations and transactions changed
  IntakeEvents& intake;      // what the intake filed from the node's notices
};

}  // namespace mox::sdk
