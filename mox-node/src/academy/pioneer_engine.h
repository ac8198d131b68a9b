#pragma once
// The certification programme's status: which of the three tracks a citizen is certified in,
// their pioneer code and rank, and their recent failed assessments per track. The status is
// public (clients judge a service provider by it), so any citizen's may be asked for by ID.
//
// Every status reply carries the held certifications and the attempts under both names apps
// read: `certs` and `certifications`, `assessment_attempts` and `attempts_by_spec`.

#include "gateway/citizen_gateway.h"
#include "storage/database_source.h"

namespace mox::node {

class PioneerEngine {
 public:
  // Registers PIONEER_GET_STATUS with the gateway.
  PioneerEngine(CitizenGateway& gateway, DatabaseSource db);

  void status(const GatewayCall& call);

 private:
  CitizenGateway& _gateway;
  DatabaseSource _db;
};

}  // namespace mox::node
