// A node whose node.db was damaged on disk (a flipped byte in a page): a damaged table list stops
// the start with a block naming the file; a damaged table answers the requests that read it with
// a storage-fault error, and the log names the table.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "support/node_database.h"
#include "support/node_process.h"
#include "support/probe_node.h"

namespace {

using namespace std::chrono_literals;
using mox::json::Json;
using mox::test::NodeDatabase;
using mox::test::NodeProcess;
using mox::test::ProbeNode;

constexpr int kPageSize = 4096;

// The pages of the table list ("sqlite_schema"), or of a table with its indexes, in a stopped
// node's database.
std::vector<int> pagesOf(const std::filesystem::path& dataDir, const std::string& table) {
  NodeDatabase db(dataDir);
  std::vector<int> pages;
  for (const auto& row : db.db().query("SELECT pageno FROM dbstat WHERE name = ?1 OR name IN "
                                       "(SELECT name FROM sqlite_schema WHERE tbl_name = ?1)",
                                       table)) {
    pages.push_back(row["pageno"].get<int>());
  }
  return pages;
}

void flipByte(const std::filesystem::path& file, int page) {
  std::fstream data(file, std::ios::in | std::ios::out | std::ios::binary);
  const auto at = static_cast<std::streamoff>(page - 1) * kPageSize + 200;
  data.seekg(at);
  char byte = 0;
  data.read(&byte, 1);
  byte = static_cast<char>(byte ^ 0x5a);
  data.seekp(at);
  data.write(&byte, 1);
  ASSERT_TRUE(data.good()) << file << " page " << page;
}

TEST(DamagedDatabase, ADamagedTableListStopsTheStart) {
  mox::test::TempDir home;
  ProbeNode node(home.path());
  node.stop();
  auto pages = pagesOf(node.dataDir(), "sqlite_schema");
  std::erase(pages, 1);  // page 1 fails like a wrong key, which has a message of its own
  ASSERT_FALSE(pages.empty());
  flipByte(node.dataDir() / "node.db", pages.back());

  NodeProcess restarted(MOX_NODE_EXECUTABLE,
                        NodeProcess::defaultEnv(node.dataDir(), mox::test::NodePorts{}),
                        home.path());
  EXPECT_EQ(restarted.waitExit(30s), 1) << restarted.output();
  EXPECT_EQ(restarted.countLines("CANNOT START — the node database is damaged"), 1u)
      << restarted.output();
  EXPECT_GE(restarted.countLines((node.dataDir() / "node.db").string()), 1u);
}

TEST(DamagedDatabase, ARequestOnADamagedTableIsAnsweredWithAStorageFault) {
  mox::test::TempDir home;
  ProbeNode node(home.path());
  const auto citizen = node.enrolled();
  node.stop();
  const auto pages = pagesOf(node.dataDir(), "transactions");
  ASSERT_FALSE(pages.empty());
  for (const int page : pages) flipByte(node.dataDir() / "node.db", page);

  node.start();
  // The history reads the damaged table: the answer says why no history comes.
  const auto lines = node.exchange(citizen, Json{{"type", "TX_HISTORY_REQUEST"}}, "ERROR");
  const auto errors = mox::test::ofType(lines, "ERROR");
  ASSERT_EQ(errors.size(), 1u) << mox::json::compact(Json(lines));
  EXPECT_EQ(errors[0]["code"], "STORAGE_FAULT");
  EXPECT_EQ(errors[0]["request"], "TX_HISTORY_REQUEST");
  const auto logged = node.process().waitForLine("[DB] STORAGE FAULT", 5s);
  ASSERT_TRUE(logged) << node.process().output();
  EXPECT_NE(logged->find("damaged: transactions"), std::string::npos) << *logged;
  node.stop();
}

}  // namespace
