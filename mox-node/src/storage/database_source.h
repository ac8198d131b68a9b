#pragma once
// How components reach the node database: it opens after they are made (start-up order), so
// they hold a source and call it when they run.

#include <functional>

#include "common/sqlite/sqlite.h"

namespace mox::node {

using DatabaseSource = std::function<sqlite::Database&()>;

}  // namespace mox::node
