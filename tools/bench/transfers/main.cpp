// mox_bench_transfers: C citizens, M signed transfers over loopback TLS WebSockets.
//
//   mox_bench_transfers [--citizens C] [--transfers M] [--window W] [--client-threads T]
//   mox_bench_transfers --nodes 3 [--citizens C] [--transfers M]
//
// Runs the node's own citizen gateway, ledger engines and encrypted database in this process
// (one io_context on one thread, as in the node, with the node's journal and sync settings),
// with the admission limits lifted: the per-connection frame rate and the per-address
// connection cap would otherwise measure the limits, not the ledger. Clients run on T other
// threads: they enrol C citizens, greet, and keep up to W transfers of each citizen in flight
// until M are confirmed. Prints transfers/s, p50 and p99 latency, and the single-core Ed25519
// verify rate measured in the same run, before and after the transfers: the ratio takes the
// higher of the two, as a busy machine only ever makes a measure lower.
//
// With --nodes 3 it starts three real mox-node processes (the mox-node beside this program) that
// meet on loopback, enrols C citizens on two of them and has every citizen pay, one transfer at
// a time, through the third: each result waits for the citizen's home node's spend lock and a
// peer's acknowledgement. Prints the cross-node latency p50 and p99 (target p50 under 50 ms).

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/protocol/envelope.h"
#include "common/util/help.h"
#include "common/util/time.h"
#include "enrollment/enrollment_engine.h"
#include "gateway/citizen_gateway.h"
#include "gateway/gateway_store.h"
#include "ledger/ledger_engines.h"
#include "startup/component_stack.h"
#include "startup/node_threads.h"
#include "storage/encrypted_vfs.h"
#include "storage/node_db.h"
#include "support/node_process.h"
#include "tools/bench/verify_rate.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using mox::json::Json;
using Clock = std::chrono::steady_clock;

struct Options {
  int citizens = 8;
  int transfers = 20000;
  int window = 16;
  int clientThreads = 3;
  int nodes = 1;
};

struct Citizen {
  std::string id;
  mox::crypto::Bytes seed;
  std::string keyHex;
  std::int64_t envelopeNonce = 0;
};

Citizen makeCitizen(int index) {
  Citizen c;
  c.seed = mox::crypto::randomBytes(32);
  c.keyHex = mox::crypto::toHex(mox::crypto::ed25519FromSeed(c.seed)->publicKey);
  char id[32];
  std::snprintf(id, sizeof id, "MOX-BENCH%011d", index);
  c.id = id;
  return c;
}

std::string envelope(Citizen& c, Json frame) {
  const auto now = mox::util::nowMs();
  mox::protocol::completeEnvelope(frame, c.id, now, [&](const Json& state) {
    return mox::protocol::signFrame(state, c.id, ++c.envelopeNonce, c.seed, now);
  });
  return mox::json::compact(frame);
}

// One client connection driven synchronously for setup, then asynchronously for the run.
class Client {
 public:
  Client(net::io_context& io, ssl::context& tls, Citizen citizen)
      : citizen(std::move(citizen)), _ws(io, tls) {}

  void connect(std::uint16_t port) {
    auto& lowest = beast::get_lowest_layer(_ws);
    lowest.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    lowest.socket().set_option(tcp::no_delay(true));
    _ws.next_layer().handshake(ssl::stream_base::client);
    _ws.handshake("127.0.0.1", "/");
    _nodeId = mox::json::getString(readType("RELAY_HELLO"), "node_id");
  }
  Json readType(const std::string& type) {
    for (;;) {
      beast::flat_buffer buffer;
      _ws.read(buffer);
      auto frame = mox::json::parse(beast::buffers_to_string(buffer.data()));
      if (frame && mox::json::getString(*frame, "type") == type) return *frame;
    }
  }
  void write(const std::string& text) { _ws.write(net::buffer(text)); }

  void enrolAndGreet(const Json& palm) {
    enrol(palm);
    greet();
    readType("HELLO_ACK");
  }
  void enrol(const Json& palm) {
    write(envelope(citizen, Json{{"type", "ENROLLMENT_REGISTER"},
                                 {"quendal_id", citizen.id},
                                 {"public_key", citizen.keyHex}}));
    readType("ENROLLMENT_ACK");
    write(envelope(citizen, Json{{"type", "PALM_EMBEDDING_REGISTER"},
                                 {"quendal_id", citizen.id},
                                 {"embedding", mox::json::compact(palm)}}));
    auto result = readType("PALM_EMBEDDING_RESULT");
    if (result["success"] != true) throw std::runtime_error("enrolment refused: " + result.dump());
  }
  // Sends a signed HELLO for the node that greeted this connection.
  void greet() {
    const auto ts = mox::util::nowMs();
    const auto text = mox::protocol::helloSignedText(citizen.id, std::to_string(ts), _nodeId);
    Json hello{{"type", "HELLO"},
               {"quendal_id", citizen.id},
               {"public_key", citizen.keyHex},
               {"timestamp", ts},
               {"signature", mox::crypto::toHex(*mox::crypto::ed25519Sign(
                                 citizen.seed, mox::crypto::asBytes(text)))}};
    mox::protocol::addOpCode(hello);
    write(mox::json::compact(hello));
  }
  // The first frame of one of `types`, or of an ERROR.
  Json readAny(std::initializer_list<std::string_view> types) {
    for (;;) {
      beast::flat_buffer buffer;
      _ws.read(buffer);
      auto frame = mox::json::parse(beast::buffers_to_string(buffer.data()));
      if (!frame) continue;
      const auto type = mox::json::getString(*frame, "type");
      if (type == "ERROR") return *frame;
      for (const auto wanted : types) {
        if (type == wanted) return *frame;
      }
    }
  }

  // ---- the timed run
  std::deque<std::pair<std::string, std::string>> queued;  // tx_id, signed frame text
  std::unordered_map<std::string, Clock::time_point> inFlight;
  std::vector<double> latencies;
  std::atomic<int>* remaining = nullptr;
  int window = 1;
  int failures = 0;
  std::function<void()> onDone;
  Citizen citizen;

  void run() {
    _pump();
    _read();
  }

 private:
  void _pump() {
    while (!queued.empty() && static_cast<int>(inFlight.size()) < window) {
      auto [txId, text] = std::move(queued.front());
      queued.pop_front();
      inFlight[txId] = Clock::now();
      _outbox.push_back(std::move(text));
    }
    _write();
  }
  void _write() {
    if (_writing || _outbox.empty()) return;
    _writing = true;
    _ws.text(true);
    _ws.async_write(net::buffer(_outbox.front()), [this](beast::error_code ec, std::size_t) {
      _writing = false;
      _outbox.pop_front();
      if (ec) throw std::runtime_error("write: " + ec.message());
      _write();
    });
  }
  void _read() {
    _ws.async_read(_buffer, [this](beast::error_code ec, std::size_t) {
      if (ec) return;
      auto frame = mox::json::parse(beast::buffers_to_string(_buffer.data()));
      _buffer.consume(_buffer.size());
      if (frame && mox::json::getString(*frame, "type") == "MOX_TRANSFER_RESULT") {
        auto it = inFlight.find(mox::json::getString(*frame, "tx_id"));
        if (it != inFlight.end()) {
          const std::chrono::duration<double, std::milli> took = Clock::now() - it->second;
          latencies.push_back(took.count());
          inFlight.erase(it);
          if ((*frame)["success"] != true) {
            if (++failures <= 1) std::cerr << "refused: " << frame->dump() << "\n";
          }
          if (--*remaining == 0 && onDone) onDone();
        }
        _pump();
      }
      _read();
    });
  }

  websocket::stream<beast::ssl_stream<beast::tcp_stream>> _ws;
  std::string _nodeId;  // the node that greeted, which the HELLO names
  beast::flat_buffer _buffer;
  std::deque<std::string> _outbox;
  bool _writing = false;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::stoi(argv[i + 1]);
    if (flag == "--citizens")
      o.citizens = value;
    else if (flag == "--transfers")
      o.transfers = value;
    else if (flag == "--window")
      o.window = value;
    else if (flag == "--client-threads")
      o.clientThreads = value;
    else if (flag == "--nodes")
      o.nodes = value;
  }
  o.citizens = std::max(2, o.citizens);
  o.window = std::max(1, o.window);
  o.clientThreads = std::max(1, o.clientThreads);
  return o;
}

// ---- three real nodes

Json randomPalm(std::mt19937& rng) {
  std::normal_distribution<double> normal;
  Json palm = Json::array();
  for (int k = 0; k < 128; ++k) palm.push_back(normal(rng));
  return palm;
}

double percentileOf(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0.0;
  return sorted[std::min(sorted.size() - 1,
                         static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

int runThreeNodes(const Options& options) {
  namespace t = mox::test;
  std::error_code ec;
  const auto executable = (std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() /
                           "mox-node")
                              .string();
  if (ec || !std::filesystem::exists(executable)) {
    std::cerr << "bench failed: no mox-node beside this program\n";
    return 1;
  }
  t::TempDir dir;
  // b first; a and c know only b, as a small network grows.
  std::vector<t::NodePorts> ports(3);
  std::vector<std::unique_ptr<t::NodeProcess>> nodes;
  std::vector<std::string> nodeIds;
  for (int i = 0; i < 3; ++i) {
    const auto data = dir.path() / ("node-" + std::to_string(i));
    std::filesystem::create_directories(data);
    // At "info" the mesh's "verified" lines tell when the nodes have met.
    t::NodeProcess::Env extra{{"OPERATOR_QUENDAL_ID", "MOX-0123456789ABCDEF"}};
    if (i > 0) extra["MOX_PEERS"] = "127.0.0.1:" + std::to_string(ports[0].syncPort);
    nodes.push_back(t::startNode(executable, data / "data", data, ports[static_cast<std::size_t>(i)],
                                 extra));
    const auto line = nodes.back()->waitForLine("Node ID: ", std::chrono::seconds(5));
    if (!line) {
      std::cerr << "bench failed: a node did not start\n" << nodes.back()->output();
      return 1;
    }
    nodeIds.push_back(line->substr(line->find("Node ID: ") + 9, 12));
  }
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (i == j) continue;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (!nodes[static_cast<std::size_t>(i)]->waitForLine(
              "Peer " + nodeIds[static_cast<std::size_t>(j)] + " verified",
              std::max(left, std::chrono::milliseconds(1)))) {
        std::cerr << "bench failed: the nodes did not meet\n";
        return 1;
      }
    }
  }
  const auto through = ports[1].moxPort;  // node a: every transfer is made here

  // Citizens enrolled on b and c, alternately; then greeted by a once their wallets are there.
  ssl::context tls(ssl::context::tls_client);
  tls.set_verify_mode(ssl::verify_none);
  net::io_context io;
  std::mt19937 rng(1);
  const int count = std::max(2, options.citizens);
  std::vector<Citizen> citizens;
  for (int i = 0; i < count; ++i) {
    Client home(io, tls, makeCitizen(i));
    home.connect(ports[i % 2 == 0 ? 0 : 2].moxPort);
    home.enrol(randomPalm(rng));
    citizens.push_back(home.citizen);
  }
  std::vector<std::unique_ptr<Client>> clients;
  for (auto& citizen : citizens) {
    std::unique_ptr<Client> greeted;
    for (;;) {
      auto client = std::make_unique<Client>(io, tls, citizen);
      client->connect(through);
      client->greet();
      if (client->readAny({"HELLO_ACK"})["type"] == "HELLO_ACK") {
        client->write(envelope(client->citizen, Json{{"type", "BALANCE_QUERY"}}));
        const auto balance = client->readAny({"MOX_BALANCE_RESULT"});
        if (mox::json::getInt(balance, "balance_seeds") > 0) {
          greeted = std::move(client);
          break;
        }
      }
      if (Clock::now() > deadline + std::chrono::seconds(30)) {
        std::cerr << "bench failed: node a never held " << citizen.id << "\n";
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    clients.push_back(std::move(greeted));
  }

  // Each citizen pays the next one transfer at a time, at most 12 a second (the gateway admits
  // 20 frames a second on a connection).
  const int perCitizen = std::max(1, options.transfers / count);
  std::vector<std::vector<double>> took(static_cast<std::size_t>(count));
  std::atomic<int> refused = 0;
  std::vector<std::thread> payers;
  for (int i = 0; i < count; ++i) {
    payers.emplace_back([&, i] {
      auto& client = *clients[static_cast<std::size_t>(i)];
      const auto& payee = citizens[static_cast<std::size_t>((i + 1) % count)];
      try {
        for (int n = 1; n <= perCitizen; ++n) {
          const auto slot = Clock::now() + std::chrono::milliseconds(85);
          const auto txId = mox::crypto::randomHex(16);
          const auto frame = envelope(client.citizen, Json{{"type", "MOX_TRANSFER"},
                                                           {"from_quendal_id", client.citizen.id},
                                                           {"to_quendal_id", payee.id},
                                                           {"amount_seeds", 1000 + n},
                                                           {"tx_id", txId},
                                                           {"nonce", n},
                                                           {"tx_nonce", n}});
          const auto start = Clock::now();
          client.write(frame);
          Json result;
          do {
            result = client.readAny({"MOX_TRANSFER_RESULT"});
          } while (result["type"] == "MOX_TRANSFER_RESULT" &&
                   mox::json::getString(result, "tx_id") != txId);
          const std::chrono::duration<double, std::milli> latency = Clock::now() - start;
          if (result["success"] != true) {
            if (refused++ == 0) std::cerr << "refused: " << result.dump() << "\n";
            continue;
          }
          took[static_cast<std::size_t>(i)].push_back(latency.count());
          std::this_thread::sleep_until(slot);
        }
      } catch (const std::exception& e) {
        if (refused++ == 0) std::cerr << "payer failed: " << e.what() << "\n";
      }
    });
  }
  for (auto& payer : payers) payer.join();
  std::vector<double> latencies;
  for (const auto& own : took) latencies.insert(latencies.end(), own.begin(), own.end());
  std::sort(latencies.begin(), latencies.end());
  std::printf("nodes               3 on loopback; %d citizens enrolled on two, paying through the "
              "third\n",
              count);
  std::printf("transfers           %zu confirmed of %d (%d refused), one at a time per citizen\n",
              latencies.size(), perCitizen * count, refused.load());
  std::printf("cross-node p50      %.2f ms (target under 50 ms)\n", percentileOf(latencies, 0.50));
  std::printf("cross-node p99      %.2f ms\n", percentileOf(latencies, 0.99));
  clients.clear();
  for (auto& node : nodes) {
    node->signal(SIGTERM);
    if (!node->waitExit(std::chrono::seconds(20))) node->signal(SIGKILL);
  }
  return refused.load() == 0 && static_cast<int>(latencies.size()) == perCitizen * count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace mox::node;
  if (mox::util::answerHelp(argc, argv,
                            "usage: mox_bench_transfers [--citizens C] [--transfers M] [--window W] "
                            "[--client-threads T] [--nodes 3]\n"
                            "C citizens make M signed transfers through the node's gateway and "
                            "ledger over loopback TLS,\nup to W in flight each, from T client "
                            "threads; prints transfers/s and latencies beside this\nmachine's "
                            "single-core Ed25519 verify rate.\nWith --nodes 3: three mox-node processes on loopback, "
                            "transfers made on one node for\ncitizens of the other two; prints "
                            "the cross-node latency.\n")) {
    return 0;
  }
  const auto options = parse(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  if (options.nodes == 3) return runThreeNodes(options);

  const double verifiesBefore = mox::bench::ed25519VerifiesPerSecond();

  // ---- the node side: encrypted database, gateway, ledger engines
  const auto dir = std::filesystem::temp_directory_path() /
                   ("mox-bench-transfers-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  NodeThreads threads;
  auto& nodeIo = threads.loop();
  storage::NodeDB database(dir);
  database.setLogThreads(threads.logSync(), threads.checkpoint(), threads.logWriter(),
                         threads.ledgerMark());
  const auto key = mox::crypto::randomBytes(32);
  database.setOpener([&](const std::filesystem::path& path) {
    return storage::openEncryptedDatabase(path, storage::DatabaseKey(key.data(), key.size()));
  });
  auto databaseRef = [&]() -> mox::sqlite::Database& { return database.db(); };
  GatewayLimits limits;
  limits.rateLimit = 1'000'000;
  limits.connectionsPerAddress = 1'000;
  GatewayStore store(databaseRef);
  CitizenGateway gateway(nodeIo, limits);
  gateway.setStore(&store);
  gateway.setNodeId([] { return std::string(64, 'b'); });
  gateway.setListen(dir, 0, "127.0.0.1");
  gateway.setNetworkThreads(threads.network());
  gateway.setHelperPool(&threads.helpers());  // the certificate is made off the loop
  LedgerEngines engines(gateway, databaseRef, [&] { return database.walSync(); });
  engines.transfers().setSignatureCheckers(threads.signatureCheckers());
  EnrollmentEngine enrollment(gateway, databaseRef);
  ComponentStack stack;
  stack.add(database);
  stack.add(engines);
  stack.add(enrollment);
  stack.add(gateway);
  std::promise<void> started;
  net::co_spawn(nodeIo, stack.startAll(), [&](std::exception_ptr e) {
    if (e)
      started.set_exception(e);
    else
      started.set_value();
  });
  std::thread nodeThread([&] {
    ::pthread_setname_np(::pthread_self(), "bench-loop");  // to find it in a profile
    threads.run();
  });
  int exitCode = 0;
  try {
    started.get_future().get();
    const auto port = gateway.port();
    // MOX_BENCH_PRAGMAS (e.g. "PRAGMA synchronous=NORMAL;") tries other settings than the
    // node's.
    if (const char* pragmas = std::getenv("MOX_BENCH_PRAGMAS")) {
      std::packaged_task<void()> task([&] { database.db().exec(pragmas); });
      auto done = task.get_future();
      net::post(nodeIo, std::move(task));
      done.get();
    }

    // ---- clients: enrol, greet, pre-sign every transfer
    std::vector<std::unique_ptr<net::io_context>> clientIos;
    for (int i = 0; i < options.clientThreads; ++i) {
      clientIos.push_back(std::make_unique<net::io_context>(1));
    }
    ssl::context tls(ssl::context::tls_client);
    tls.set_verify_mode(ssl::verify_none);
    std::mt19937 rng(1);
    std::normal_distribution<double> normal;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < options.citizens; ++i) {
      Json palm = Json::array();
      for (int k = 0; k < 128; ++k) palm.push_back(normal(rng));
      clients.push_back(
          std::make_unique<Client>(*clientIos[i % options.clientThreads], tls, makeCitizen(i)));
      clients.back()->connect(port);
      clients.back()->enrolAndGreet(palm);
    }
    std::vector<std::int64_t> nonces(options.citizens, 0);
    for (int t = 0; t < options.transfers; ++t) {
      const int from = t % options.citizens;
      const int to =
          (from + 1 + static_cast<int>(rng() % (options.citizens - 1))) % options.citizens;
      auto& sender = clients[from]->citizen;
      const auto nonce = ++nonces[from];
      const auto txId = mox::crypto::randomHex(16);
      Json frame{{"type", "MOX_TRANSFER"},
                 {"from_quendal_id", sender.id},
                 {"to_quendal_id", clients[to]->citizen.id},
                 {"amount_seeds", 1000 + static_cast<std::int64_t>(rng() % 1000)},
                 {"tx_id", txId},
                 {"nonce", nonce},
                 {"tx_nonce", nonce}};
      clients[from]->queued.emplace_back(txId, envelope(sender, std::move(frame)));
    }

    // ---- the timed run
    // The event loop's own CPU time, read on its thread: what one transfer costs the loop,
    // whatever else the machine is doing.
    auto loopCpuSeconds = [&] {
      std::packaged_task<double()> task([] {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
      });
      auto value = task.get_future();
      net::post(nodeIo, std::move(task));
      return value.get();
    };
    const double loopCpuAtStart = loopCpuSeconds();
    std::atomic<int> remaining = options.transfers;
    const auto start = Clock::now();
    for (auto& client : clients) {
      client->remaining = &remaining;
      client->window = options.window;
      client->onDone = [&] {
        for (auto& io : clientIos) io->stop();
      };
      client->run();
    }
    std::vector<std::thread> clientThreads;
    for (auto& io : clientIos) {
      clientThreads.emplace_back([&io] { io->run_for(std::chrono::seconds(120)); });
    }
    for (auto& thread : clientThreads) thread.join();
    const std::chrono::duration<double> took = Clock::now() - start;
    const double loopCpu = loopCpuSeconds() - loopCpuAtStart;
    int failures = 0;
    std::vector<double> latencies;
    latencies.reserve(options.transfers);
    for (auto& client : clients) {
      failures += client->failures;
      latencies.insert(latencies.end(), client->latencies.begin(), client->latencies.end());
    }

    std::sort(latencies.begin(), latencies.end());
    auto percentile = [&](double p) {
      if (latencies.empty()) return 0.0;
      return latencies[std::min(
          latencies.size() - 1,
          static_cast<std::size_t>(p * static_cast<double>(latencies.size())))];
    };
    const double rate = static_cast<double>(latencies.size()) / took.count();
    std::printf("citizens            %d (%d client threads)\n", options.citizens,
                options.clientThreads);
    std::printf("transfers           %zu confirmed of %d (%d refused), window %d per citizen\n",
                latencies.size(), options.transfers, failures, options.window);
    std::printf("transfers/s         %.0f\n", rate);
    std::printf("latency p50         %.2f ms\n", percentile(0.50));
    std::printf("latency p99         %.2f ms\n", percentile(0.99));
    std::printf("event loop          %.0f us of CPU per transfer, busy %.0f %% of the run\n",
                latencies.empty() ? 0.0 : 1e6 * loopCpu / static_cast<double>(latencies.size()),
                100.0 * loopCpu / took.count());
    const double verifiesAfter = mox::bench::ed25519VerifiesPerSecond();
    const double verifiesPerSecond = std::max(verifiesBefore, verifiesAfter);
    std::printf("ed25519 verify/s    %.0f (one core; %.0f before the run, %.0f after)\n",
                verifiesPerSecond, verifiesBefore, verifiesAfter);
    std::printf("ratio               %.1f %% of the verify rate (target 50 %%)\n",
                100.0 * rate / verifiesPerSecond);
    const auto invariant = database.supply().check();
    std::printf("supply invariant    %s\n", invariant.ok ? "ok" : "BROKEN");
    if (failures > 0 || !invariant.ok || static_cast<int>(latencies.size()) != options.transfers) {
      exitCode = 1;
    }
    clients.clear();
  } catch (const std::exception& e) {
    std::cerr << "bench failed: " << e.what() << "\n";
    exitCode = 1;
  }
  net::post(nodeIo, [&] {
    stack.stopAll();
    nodeIo.stop();
  });
  nodeThread.join();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return exitCode;
}
