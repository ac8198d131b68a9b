#pragma once
// What the engines' request handlers share: whom a request acts for, the check that it names
// nobody else, and the shape of their answers to the connection that asked.

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "gateway/citizen_gateway.h"

namespace mox::node {

// The citizen a request acts for: always the connection's, the one its HELLO proved.
const std::string& actingCitizen(const GatewayCall& call);

// True when one of `keys` names a citizen other than `citizenId`. A request may leave such a
// field out or empty, or repeat its actor's own ID (white space around it aside); it never acts
// for anybody else.
bool namesAnotherActor(const json::Json& frame, std::string_view citizenId,
                       std::initializer_list<std::string_view> keys);
// The same against the connection's citizen.
bool namesAnotherActor(const GatewayCall& call, std::initializer_list<std::string_view> keys);

// `base` with the members of `more` (an object; anything else adds nothing): new ones last,
// those it has already replaced in place.
json::Json merged(json::Json base, const json::Json& more);

// A refusal as the apps read one: `success` false, what the request named (`echo`: its order,
// case, post…), then the `error`.
json::Json refusal(std::string_view error, const json::Json& echo = json::Json::object());

// An engine's answers to the connection that asked.
class Replies {
 public:
  // `stamped`: every answer ends with the node's time, as "ts".
  Replies(CitizenGateway& gateway, bool stamped) : _gateway(gateway), _stamped(stamped) {}

  // A frame of `type` holding `fields`.
  void reply(const GatewayCall& call, std::string_view type, json::Json fields) const;
  // A success: `success` true, what the request named (`echo`), then `fields`.
  void succeed(const GatewayCall& call, std::string_view type, const json::Json& echo,
               const json::Json& fields = json::Json::object()) const;
  // A refusal (see refusal()) echoing `echo`, then `extra`.
  void refuse(const GatewayCall& call, std::string_view type, const json::Json& echo,
              std::string_view error, const json::Json& extra = json::Json::object()) const;

 private:
  CitizenGateway& _gateway;
  bool _stamped;
};

}  // namespace mox::node
