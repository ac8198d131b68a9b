#pragma once
// A start-up step that is just a function: checks between components, and the places where
// later components join the sequence.

#include <functional>
#include <string>

#include "startup/component.h"

namespace mox::node {

class Step final : public Component {
 public:
  Step(std::string name, std::function<void()> run)
      : _name(std::move(name)), _run(std::move(run)) {}
  std::string_view name() const override { return _name; }
  asio::awaitable<void> start() override {
    _run();
    co_return;
  }

 private:
  std::string _name;
  std::function<void()> _run;
};

}  // namespace mox::node
