#pragma once
// The certification programme: a citizen's status, and the assessments that certify them.
//
// The status is public (clients judge a service provider by it), so any citizen's may be asked
// for by ID. Every status reply carries the held certifications and the attempts under both
// names apps read: `certs` and `certifications`, `assessment_attempts` and `attempts_by_spec`.
//
// Assessments act for the signed connection's citizen only. A start draws up to 15 active
// questions of the track at random and sends them without their letters; a submit grades the
// drawn questions once. A graded assessment is never graded again: a second submit answers the
// recorded result, so that one draw cannot be submitted over and over to learn its letters.
// Three failures within 48 hours close the track until the oldest of them is 48 hours old.

#include "gateway/citizen_gateway.h"
#include "gateway/engine_kit.h"
#include "storage/database_source.h"

namespace mox::node {

namespace academy {
class PioneerStore;
struct Attempt;
}  // namespace academy

class PioneerEngine {
 public:
  // Registers PIONEER_GET_STATUS, PIONEER_START_ASSESSMENT and PIONEER_SUBMIT_ASSESSMENT with
  // the gateway. The question bank that ships with the node is written into the database the
  // first time the engine reaches it.
  PioneerEngine(CitizenGateway& gateway, DatabaseSource db);

  void status(const GatewayCall& call);
  void start(const GatewayCall& call);
  void submit(const GatewayCall& call);

 private:
  // The reply to a graded attempt, as it was graded.
  json::Json _graded(academy::PioneerStore& store, const academy::Attempt& attempt,
                     std::int64_t nowMs) const;

  CitizenGateway& _gateway;
  DatabaseSource _db;
  Replies _replies;
};

}  // namespace mox::node
