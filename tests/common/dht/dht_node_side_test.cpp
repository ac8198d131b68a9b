// What the node needs of the DHT beyond the app's client: a walk toward an info hash without
// sockets, and the answers to other nodes' queries.

#include <gtest/gtest.h>

#include <string>

#include "common/bencode/bencode.h"
#include "common/dht/lookup_state.h"
#include "common/dht/mainline_dht_krpc.h"

namespace mox::dht {
namespace {

std::string id(char first) {
  return std::string(1, first) + std::string(19, '\0');
}

// A compact node record: id, 127.0.0.1, port.
std::string compactNode(const std::string& nodeId, std::uint16_t port) {
  return nodeId + std::string("\x7f\x00\x00\x01", 4) +
         std::string{static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
}

TEST(LookupState, AsksClosestFirstAndEachContactOnce) {
  const std::string target = id('\x10');
  LookupState walk(target);
  krpc::Message response;
  response.kind = krpc::Message::Kind::Response;
  response.nodes = krpc::parseCompactNodes(compactNode(id('\x70'), 7) + compactNode(id('\x11'), 1) +
                                           compactNode(id('\x30'), 3));
  walk.onResponse(response, 0x7F000001, 9);
  const auto first = walk.next(2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].port, 1);
  EXPECT_EQ(first[1].port, 3);
  // Named again by another responder: already asked, never queued twice.
  walk.onResponse(response, 0x7F000001, 10);
  const auto second = walk.next(5);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].port, 7);
  EXPECT_TRUE(walk.exhausted());
}

TEST(LookupState, KeepsPeersOnceAndTheClosestTokens) {
  const std::string target = id('\x10');
  LookupState walk(target);
  for (const auto& [responder, port, token] :
       {std::tuple{id('\x90'), 1, "far"}, std::tuple{id('\x11'), 2, "near"},
        std::tuple{id('\x30'), 3, "mid"}}) {
    krpc::Message response;
    response.kind = krpc::Message::Kind::Response;
    response.id = responder;
    response.token = token;
    response.peers = {"127.0.0.1:7771", "10.0.0.1:7771"};
    walk.onResponse(response, 0x7F000001, static_cast<std::uint16_t>(port));
  }
  EXPECT_EQ(walk.peers(), (std::vector<std::string>{"127.0.0.1:7771", "10.0.0.1:7771"}));
  const auto closest = walk.closestWithTokens(2);
  ASSERT_EQ(closest.size(), 2u);
  EXPECT_EQ(closest[0].second, "near");
  EXPECT_EQ(closest[1].second, "mid");
}

TEST(KrpcAnswers, PingAnsweredStorageRefusedTheRestIgnored) {
  const std::string own(20, 'n');
  const auto query = [](const char* method, const char* tid) {
    krpc::Message m;
    m.kind = krpc::Message::Kind::Query;
    m.query = method;
    m.tid = tid;
    return m;
  };
  const auto pong = krpc::answerQuery(query("ping", "aa"), own);
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, "d1:rd2:id20:" + own + "e1:t2:aa1:y1:re");
  for (const char* storage : {"get", "put"}) {
    EXPECT_EQ(krpc::answerQuery(query(storage, "bb"), own),
              "d1:eli203e19:storage not offerede1:t2:bb1:y1:ee");
  }
  EXPECT_FALSE(krpc::answerQuery(query("find_node", "cc"), own));
  EXPECT_FALSE(krpc::answerQuery(query("announce_peer", "cc"), own));
  EXPECT_FALSE(krpc::answerQuery(query("ping", ""), own));
  krpc::Message response = query("ping", "dd");
  response.kind = krpc::Message::Kind::Response;
  EXPECT_FALSE(krpc::answerQuery(response, own));

  // The query name comes from the datagram.
  const auto parsed =
      krpc::parse("d1:ad2:id20:" + std::string(20, 'x') + "e1:q3:get1:t2:ee1:y1:qe");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->query, "get");
  EXPECT_EQ(parsed->tid, "ee");
}

}  // namespace
}  // namespace mox::dht
