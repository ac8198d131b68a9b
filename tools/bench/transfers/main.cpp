// mox_bench_transfers: C citizens, M signed transfers over loopback TLS WebSockets.
//
//   mox_bench_transfers [--citizens C] [--transfers M] [--window W] [--client-threads T]
//   mox_bench_transfers --nodes 3 [--citizens C] [--transfers M] [--payers P] [--rounds R]
//                       [--one-node-transfers N]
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
// With --nodes 3 it first makes that run (the yardstick, of N transfers: 20000), then starts
// three real mox-node processes (the mox-node beside this program) that meet on loopback,
// enrols citizens on two of them and has them pay each other through the third, so that each
// result waits for the citizen's home node's spend lock and a peer's acknowledgement. First C
// citizens pay one transfer at a time, M in all (800 unless given): the cross-node latency p50
// and p99 (target p50 under 50 ms). Then P citizens (768), each on a connection of its own
// within the gateway's admission limits, pay R transfers each (20) as fast as the nodes take
// them: the cross-node rate against the yardstick's (target 0.5). Last, every node must hold
// the same ledger (each stopped node's wallets and transfers, compared) with the whole supply;
// the exit code is not 0 when a transfer was refused, the ledgers differ or the supply does not
// add up.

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
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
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
#include "support/http_client.h"
#include "support/node_database.h"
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
  int transfers = 20000;  // --nodes 3: of the latency run, 800 unless given
  bool transfersGiven = false;
  int payers = 768;  // --nodes 3: citizens of the throughput run
  // --nodes 3: transfers of each of them, signed before the run: it must end within the
  // minute a transfer's timestamp stays good.
  int rounds = 20;
  int oneNodeTransfers = 20000;  // --nodes 3: of the one-node run it is compared with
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

  // `source`: the loopback address the connection comes from (the gateway admits a few
  // connections per address).
  void connect(std::uint16_t port, const std::string& source = {}) {
    auto& lowest = beast::get_lowest_layer(_ws);
    if (!source.empty()) {
      lowest.socket().open(tcp::v4());
      lowest.socket().bind(tcp::endpoint(net::ip::make_address(source), 0));
    }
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
  // At least this long between two sends: under the gateway's per-connection frame rate.
  Clock::duration spacing{};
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
      const auto now = Clock::now();
      if (spacing != Clock::duration{} && now < _nextSend) {
        if (!_waiting) {
          _waiting = true;
          _pace.expires_at(_nextSend);
          _pace.async_wait([this](beast::error_code) {
            _waiting = false;
            _pump();
          });
        }
        break;
      }
      _nextSend = now + spacing;
      auto [txId, text] = std::move(queued.front());
      queued.pop_front();
      inFlight[txId] = now;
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
            // The first refusal of the process is shown; the counts tell the rest.
            static std::atomic<bool> shown = false;
            ++failures;
            if (!shown.exchange(true)) std::cerr << "refused: " << frame->dump() << "\n";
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
  net::steady_timer _pace{_ws.get_executor()};
  Clock::time_point _nextSend{};
  bool _waiting = false;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::stoi(argv[i + 1]);
    if (flag == "--citizens")
      o.citizens = value;
    else if (flag == "--transfers") {
      o.transfers = value;
      o.transfersGiven = true;
    }
    else if (flag == "--window")
      o.window = value;
    else if (flag == "--client-threads")
      o.clientThreads = value;
    else if (flag == "--nodes")
      o.nodes = value;
    else if (flag == "--payers")
      o.payers = value;
    else if (flag == "--rounds")
      o.rounds = value;
    else if (flag == "--one-node-transfers")
      o.oneNodeTransfers = value;
  }
  o.citizens = std::max(2, o.citizens);
  o.window = std::max(1, o.window);
  o.clientThreads = std::max(1, o.clientThreads);
  if (o.nodes == 3 && !o.transfersGiven) o.transfers = 800;
  return o;
}

// The node's gateway, ledger and database in this process, limits lifted: its transfers/s.
struct OneNodeRun {
  int exitCode = 0;
  double rate = 0.0;
};
OneNodeRun runOneNode(const Options& options) {
  using namespace mox::node;
  OneNodeRun result;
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
    result.rate = rate;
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
    std::printf("ratio               %.1f %% of the verify rate (target 100 %%)\n",
                100.0 * rate / verifiesPerSecond);
    const auto invariant = database.supply().check();
    std::printf("supply invariant    %s\n", invariant.ok ? "ok" : "BROKEN");
    if (failures > 0 || !invariant.ok || static_cast<int>(latencies.size()) != options.transfers) {
      result.exitCode = 1;
    }
    clients.clear();
  } catch (const std::exception& e) {
    std::cerr << "bench failed: " << e.what() << "\n";
    result.exitCode = 1;
  }
  net::post(nodeIo, [&] {
    stack.stopAll();
    nodeIo.stop();
  });
  nodeThread.join();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return result;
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

// The loopback address of the `index`-th connection of a phase: the gateway admits 8
// connections per address, so each 8 come from one of 127.<phase>.x.y.
std::string sourceAddress(int phase, int index) {
  const int group = index / 8;
  return "127." + std::to_string(phase) + "." + std::to_string(group / 250) + "." +
         std::to_string(2 + group % 250);
}

// A connection greeted by `port`'s node as `citizen` once that node holds the citizen's wallet
// (enrolled on another node, it arrives by replication); nullptr when it never does.
std::unique_ptr<Client> greetWhenKnown(net::io_context& io, ssl::context& tls,
                                       const Citizen& citizen, std::uint16_t port,
                                       const std::string& source, Clock::time_point deadline) {
  for (;;) {
    auto client = std::make_unique<Client>(io, tls, citizen);
    client->connect(port, source);
    client->greet();
    if (client->readAny({"HELLO_ACK"})["type"] == "HELLO_ACK") {
      client->write(envelope(client->citizen, Json{{"type", "BALANCE_QUERY"}}));
      const auto balance = client->readAny({"MOX_BALANCE_RESULT"});
      if (mox::json::getInt(balance, "balance_seeds") > 0) return client;
    }
    if (Clock::now() > deadline) return nullptr;
    client.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Runs `work(i)` for i in [0, count) on `threads` threads; the first failure's text, if any.
std::string inParallel(int count, int threads, const std::function<void(int)>& work) {
  std::atomic<int> next = 0;
  std::mutex mutex;
  std::string failure;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = next++; i < count; i = next++) {
        try {
          work(i);
        } catch (const std::exception& e) {
          std::lock_guard lock(mutex);
          if (failure.empty()) failure = e.what();
          next = count;
        }
      }
    });
  }
  for (auto& thread : pool) thread.join();
  return failure;
}

// What a stopped node's ledger holds, to compare across nodes.
struct LedgerView {
  std::string wallets;    // every wallet's balance and last nonce, in order
  std::string transfers;  // every transfer's id, in order
  std::size_t walletCount = 0;
  std::size_t transferCount = 0;
  bool supplyOk = false;
  bool operator==(const LedgerView& other) const {
    return wallets == other.wallets && transfers == other.transfers;
  }
};

LedgerView readLedger(const std::filesystem::path& dataDir) {
  mox::test::NodeDatabase node(dataDir);
  auto& db = node.db();
  LedgerView view;
  for (const auto& row :
       db.query("SELECT quendal_id, balance_seeds, locked_seeds, last_nonce FROM balances "
                "ORDER BY quendal_id")) {
    view.wallets += mox::json::compact(row) + "\n";
    ++view.walletCount;
  }
  for (const auto& row :
       db.query("SELECT tx_id FROM transactions WHERE kind = 'transfer' ORDER BY tx_id")) {
    view.transfers += mox::json::getString(row, "tx_id") + "\n";
    ++view.transferCount;
  }
  view.supplyOk = node.node().supply().check().ok;
  return view;
}

// The parts of a node's economy snapshot that every node must end with alike.
Json ledgerSummary(std::uint16_t httpPort) {
  const auto answer = mox::test::httpRequest(httpPort, "GET", "/economy/snapshot");
  auto snapshot = mox::json::parse(answer.body).value_or(Json::object());
  return Json{{"pools", snapshot["pools"]},
              {"wallets", snapshot["wallets"]},
              {"inflows", snapshot["inflows"]["all_time_seeds"]}};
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
  // The yardstick first, on a quiet machine: one node of the same build in this process.
  Options one;
  one.clientThreads = options.clientThreads;
  one.transfers = options.oneNodeTransfers;
  const auto oneNode = runOneNode(one);
  if (oneNode.exitCode != 0) return oneNode.exitCode;

  t::TempDir dir;
  // b first; a and c know only b, as a small network grows.
  std::vector<t::NodePorts> ports(3);
  std::vector<std::unique_ptr<t::NodeProcess>> nodes;
  std::vector<std::string> nodeIds;
  std::vector<std::filesystem::path> dataDirs;
  for (int i = 0; i < 3; ++i) {
    const auto data = dir.path() / ("node-" + std::to_string(i));
    std::filesystem::create_directories(data);
    dataDirs.push_back(data / "data");
    // At "info" the mesh's "verified" lines tell when the nodes have met.
    t::NodeProcess::Env extra{{"OPERATOR_QUENDAL_ID", "MOX-0123456789ABCDEF"}};
    if (i > 0) extra["MOX_PEERS"] = "127.0.0.1:" + std::to_string(ports[0].syncPort);
    nodes.push_back(t::startNode(executable, dataDirs.back(), data,
                                 ports[static_cast<std::size_t>(i)], extra));
    const auto line = nodes.back()->waitForLine("Node ID: ", std::chrono::seconds(5));
    if (!line) {
      std::cerr << "bench failed: a node did not start\n" << nodes.back()->output();
      return 1;
    }
    nodeIds.push_back(line->substr(line->find("Node ID: ") + 9, 12));
  }
  auto stopNodes = [&] {
    for (auto& node : nodes) node->signal(SIGTERM);
    for (auto& node : nodes) {
      if (!node->waitExit(std::chrono::seconds(20))) node->signal(SIGKILL);
    }
  };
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
  auto homePort = [&](int i) { return ports[i % 2 == 0 ? 0 : 2].moxPort; };

  // Citizens enrolled on b and c, alternately, from several threads: the few of the latency
  // run, then the payers of the throughput run.
  ssl::context tls(ssl::context::tls_client);
  tls.set_verify_mode(ssl::verify_none);
  const int count = std::max(2, options.citizens);
  const int payers = std::max(2, options.payers);
  std::vector<Citizen> citizens(static_cast<std::size_t>(count + payers));
  const int setupThreads = 8;
  if (auto failure = inParallel(count + payers, setupThreads, [&](int i) {
        net::io_context io;
        std::mt19937 rng(static_cast<std::uint32_t>(i + 1));
        Client home(io, tls, makeCitizen(i));
        home.connect(homePort(i), sourceAddress(10, i % setupThreads * 8));
        home.enrol(randomPalm(rng));
        citizens[static_cast<std::size_t>(i)] = home.citizen;
      });
      !failure.empty()) {
    std::cerr << "bench failed: enrolment: " << failure << "\n";
    stopNodes();
    return 1;
  }

  // ---- latency: each citizen pays the next one transfer at a time, at most 12 a second (the
  // gateway admits 20 frames a second on a connection).
  net::io_context io;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < count; ++i) {
    auto greeted = greetWhenKnown(io, tls, citizens[static_cast<std::size_t>(i)], through, {},
                                  deadline + std::chrono::seconds(30));
    if (!greeted) {
      std::cerr << "bench failed: node a never held " << citizens[static_cast<std::size_t>(i)].id
                << "\n";
      stopNodes();
      return 1;
    }
    clients.push_back(std::move(greeted));
  }
  const int perCitizen = std::max(1, options.transfers / count);
  std::vector<std::vector<double>> took(static_cast<std::size_t>(count));
  std::atomic<int> refused = 0;
  std::vector<std::thread> payersThreads;
  for (int i = 0; i < count; ++i) {
    payersThreads.emplace_back([&, i] {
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
  for (auto& payer : payersThreads) payer.join();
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
  std::fflush(stdout);
  clients.clear();
  bool ok = refused.load() == 0 && static_cast<int>(latencies.size()) == perCitizen * count;

  // ---- throughput: many citizens, each on a connection of its own to a, each paying the next
  // one at most 16 times a second (under the frame rate of a connection): the node, not the
  // clients, sets the pace.
  std::vector<std::unique_ptr<net::io_context>> clientIos;
  for (int i = 0; i < options.clientThreads; ++i) {
    clientIos.push_back(std::make_unique<net::io_context>(1));
  }
  std::vector<std::unique_ptr<Client>> paying(static_cast<std::size_t>(payers));
  const auto greetDeadline = Clock::now() + std::chrono::seconds(60);
  if (auto failure = inParallel(payers, setupThreads, [&](int i) {
        auto greeted = greetWhenKnown(*clientIos[static_cast<std::size_t>(i % options.clientThreads)],
                                      tls, citizens[static_cast<std::size_t>(count + i)], through,
                                      sourceAddress(20, i), greetDeadline);
        if (!greeted) throw std::runtime_error("node a never held a payer");
        paying[static_cast<std::size_t>(i)] = std::move(greeted);
      });
      !failure.empty()) {
    std::cerr << "bench failed: greeting the payers: " << failure << "\n";
    paying.clear();
    stopNodes();
    return 1;
  }
  const int rounds = std::max(1, options.rounds);
  std::atomic<int> remaining = payers * rounds;
  for (int i = 0; i < payers; ++i) {
    auto& client = *paying[static_cast<std::size_t>(i)];
    const auto& payee = citizens[static_cast<std::size_t>(count + (i + 1) % payers)];
    for (int n = 1; n <= rounds; ++n) {
      const auto txId = mox::crypto::randomHex(16);
      client.queued.emplace_back(
          txId, envelope(client.citizen, Json{{"type", "MOX_TRANSFER"},
                                              {"from_quendal_id", client.citizen.id},
                                              {"to_quendal_id", payee.id},
                                              {"amount_seeds", 1000 + n},
                                              {"tx_id", txId},
                                              {"nonce", n},
                                              {"tx_nonce", n}}));
    }
    client.remaining = &remaining;
    client.window = 1;
    client.spacing = std::chrono::milliseconds(60);
    client.onDone = [&] {
      for (auto& context : clientIos) context->stop();
    };
  }
  // The greetings' frames leave the connections' one-second windows first.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const auto start = Clock::now();
  for (auto& client : paying) client->run();
  std::vector<std::thread> clientThreads;
  for (auto& context : clientIos) {
    clientThreads.emplace_back([&context] { context->run_for(std::chrono::seconds(120)); });
  }
  for (auto& thread : clientThreads) thread.join();
  const std::chrono::duration<double> runTook = Clock::now() - start;
  int failures = 0;
  std::vector<double> crossLatencies;
  for (auto& client : paying) {
    failures += client->failures;
    crossLatencies.insert(crossLatencies.end(), client->latencies.begin(),
                          client->latencies.end());
  }
  std::sort(crossLatencies.begin(), crossLatencies.end());
  const int confirmed = static_cast<int>(crossLatencies.size()) - failures;
  const double crossRate = confirmed / runTook.count();
  std::printf("cross-node payers   %d citizens, each on its own connection to the third node, one "
              "transfer at a time, at most 16 a second\n",
              payers);
  std::printf("cross-node rate     %.0f transfers/s (%d confirmed of %d, %d refused); p50 %.2f ms, "
              "p99 %.2f ms\n",
              crossRate, confirmed, payers * rounds, failures, percentileOf(crossLatencies, 0.50),
              percentileOf(crossLatencies, 0.99));
  std::printf("cross-node ratio    %.2f of the one-node rate above, %.0f transfers/s (target 0.5)\n",
              crossRate / oneNode.rate, oneNode.rate);
  std::fflush(stdout);
  ok = ok && failures == 0 && confirmed == payers * rounds;
  paying.clear();

  // ---- every node ends with the same ledger: first their summaries agree (what is on its way
  // arrives), then, stopped, their databases are compared wallet by wallet.
  Json summaries;
  const auto agreeBy = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    summaries = Json::array();
    for (const auto& port : ports) summaries.push_back(ledgerSummary(port.httpPort));
    if (summaries[0] == summaries[1] && summaries[1] == summaries[2]) break;
    if (Clock::now() > agreeBy) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  stopNodes();
  std::vector<LedgerView> ledgers;
  try {
    for (const auto& data : dataDirs) ledgers.push_back(readLedger(data));
  } catch (const std::exception& e) {
    std::cerr << "bench failed: reading a node's ledger: " << e.what() << "\n";
    return 1;
  }
  const bool same = ledgers[0] == ledgers[1] && ledgers[1] == ledgers[2];
  const bool supplyOk = std::all_of(ledgers.begin(), ledgers.end(),
                                    [](const LedgerView& l) { return l.supplyOk; });
  if (same) {
    std::printf("ledgers             the same on all 3 nodes: %zu wallets, %zu transfers\n",
                ledgers[0].walletCount, ledgers[0].transferCount);
  } else {
    std::printf("ledgers             DIFFER: wallets %zu/%zu/%zu, transfers %zu/%zu/%zu\n",
                ledgers[0].walletCount, ledgers[1].walletCount, ledgers[2].walletCount,
                ledgers[0].transferCount, ledgers[1].transferCount, ledgers[2].transferCount);
    std::cerr << "summaries at the end: " << summaries.dump() << "\n";
  }
  std::printf("supply invariant    %s on every node\n", supplyOk ? "ok" : "BROKEN");
  return ok && same && supplyOk ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace mox::node;
  if (mox::util::answerHelp(argc, argv,
                            "usage: mox_bench_transfers [--citizens C] [--transfers M] [--window W] "
                            "[--client-threads T]\n       [--nodes 3 [--payers P] [--rounds R] "
                            "[--one-node-transfers N]]\n"
                            "C citizens make M signed transfers through the node's gateway and "
                            "ledger over loopback TLS,\nup to W in flight each, from T client "
                            "threads; prints transfers/s and latencies beside this\nmachine's "
                            "single-core Ed25519 verify rate.\nWith --nodes 3: that run, then three "
                            "mox-node processes on loopback, transfers made on one node\nfor "
                            "citizens of the other two: the cross-node latency of C citizens paying "
                            "one at a time,\nthe cross-node rate of P citizens paying R transfers "
                            "each against the first run's, and\nwhether every node ends with the "
                            "same ledger.\n")) {
    return 0;
  }
  const auto options = parse(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  if (options.nodes == 3) return runThreeNodes(options);
  return runOneNode(options).exitCode;
}
