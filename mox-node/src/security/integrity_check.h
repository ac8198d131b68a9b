#pragma once
// The first start-up step: makes sure the data folder can hold the node's secrets before any
// of them is read or written — it is a folder, the node can write to it, and the secret files
// in it are readable by the node's user only (wider modes are narrowed, with a warning), as is
// everything else the folder holds.

#include <filesystem>
#include <string>
#include <vector>

#include "startup/component.h"

namespace mox::node {

class IntegrityCheck final : public Component {
 public:
  IntegrityCheck(std::filesystem::path dataDir, std::vector<std::string> secretFiles);

  std::string_view name() const override { return "integrity self-check"; }
  asio::awaitable<void> start() override;

 private:
  std::filesystem::path _dataDir;
  std::vector<std::string> _secretFiles;
};

}  // namespace mox::node
