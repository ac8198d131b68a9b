// Start-up order and the reverse-order stop, also when a start fails half-way.

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "startup/component_stack.h"
#include "startup/helper_pool.h"

namespace {

using namespace mox::node;

// Recorders write their starts and stops to one log held by reference, so a test can compare the
// order across components as a single list. runToEnd drives startAll on a loop of its own and
// hands back the exception, if there was one. The HelperPool test spawns and runs a coroutine in
// the same way, but compares thread ids to see where work ran.
class Recorder final : public Component {
 public:
  Recorder(std::string name, std::vector<std::string>& log, bool fail = false)
      : _name(std::move(name)), _log(log), _fail(fail) {}
  std::string_view name() const override { return _name; }
  asio::awaitable<void> start() override {
    // Throws before the push, so a failed start leaves no line in the log.
    if (_fail) throw StartupError(_name + " failed");
    _log.push_back("start " + _name);
    co_return;
  }
  void stop() noexcept override { _log.push_back("stop " + _name); }

 private:
  std::string _name;
  std::vector<std::string>& _log;
  bool _fail;
};

// Returns once the loop has no work left; failure stays null when every component started.
void runToEnd(ComponentStack& stack, std::exception_ptr& failure) {
  asio::io_context io;
  asio::co_spawn(io, stack.startAll(), [&](std::exception_ptr e) { failure = e; });
  io.run();
}

TEST(ComponentStack, StartsInOrderAndStopsInReverse) {
  std::vector<std::string> log;
  Recorder a("a", log), b("b", log), c("c", log);
  ComponentStack stack;
  stack.add(a);
  stack.add(b);
  stack.add(c);
  std::exception_ptr failure;
  runToEnd(stack, failure);
  EXPECT_FALSE(failure);
  stack.stopAll();
  stack.stopAll();  // a second stop does nothing
  EXPECT_EQ(log, (std::vector<std::string>{"start a", "start b", "start c", "stop c", "stop b",
                                           "stop a"}));
}

TEST(ComponentStack, AFailedStartStopsWhatAlreadyRuns) {
  std::vector<std::string> log;
  Recorder a("a", log), b("b", log), broken("broken", log, true), d("d", log);
  ComponentStack stack;
  for (Component* component : {static_cast<Component*>(&a), static_cast<Component*>(&b),
                               static_cast<Component*>(&broken), static_cast<Component*>(&d)}) {
    stack.add(*component);
  }
  std::exception_ptr failure;
  runToEnd(stack, failure);
  // Must be fatal, since rethrowing a null exception_ptr is undefined behaviour.
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), StartupError);
  // The failed component gets no stop, and d, which comes after it, is neither started nor
  // stopped.
  EXPECT_EQ(log, (std::vector<std::string>{"start a", "start b", "stop b", "stop a"}));
}

// The findings go out through references, which stay valid because the caller runs the loop to its
// end before its locals die.
asio::awaitable<void> offLoop(HelperPool& pool, std::thread::id loop, bool& ranElsewhere,
                              bool& resumedOnLoop, bool& rethrown) {
  auto job = pool.run([loop] { return std::this_thread::get_id() != loop; });
  ranElsewhere = co_await std::move(job);
  resumedOnLoop = std::this_thread::get_id() == loop;
  // The body only throws, so without the explicit int the lambda's return type would be deduced as
  // void.
  auto failing = pool.run([]() -> int { throw std::runtime_error("boom"); });
  try {
    co_await std::move(failing);
  } catch (const std::runtime_error&) {
    rethrown = true;
  }
}

TEST(HelperPool, RunsOffTheLoopAndResumesOnIt) {
  HelperPool pool;
  asio::io_context io;
  bool ranElsewhere = false, resumedOnLoop = false, rethrown = false;
  // The id is taken on the test's own thread, which is also the one that calls io.run() and so is
  // the loop's thread.
  asio::co_spawn(io,
                 offLoop(pool, std::this_thread::get_id(), ranElsewhere, resumedOnLoop, rethrown),
                 asio::detached);
  io.run();
  EXPECT_TRUE(ranElsewhere);
  EXPECT_TRUE(resumedOnLoop);
  EXPECT_TRUE(rethrown);
}

}  // namespace
