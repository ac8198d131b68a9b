#pragma once
// A model whose outputs the test writes: it keeps every input it was given and asks the test's
// script to fill the outputs of each call. Stands behind the same interface as the runner.

#include <functional>
#include <vector>

#include "nn/model.h"

namespace mox::sdk::testing {

class ScriptedModel : public nn::Model {
 public:
  using Script = std::function<void(int call, std::span<const float> input,
                                    std::span<const std::span<float>> outputs)>;
  ScriptedModel(std::vector<nn::Shape> inputs, std::vector<nn::Shape> outputs, Script script)
      : _in(std::move(inputs)), _out(std::move(outputs)), _script(std::move(script)) {}

  std::size_t inputCount() const override { return _in.size(); }
  std::size_t outputCount() const override { return _out.size(); }
  nn::Shape inputShape(std::size_t i) const override { return _in.at(i); }
  nn::Shape outputShape(std::size_t i) const override { return _out.at(i); }
  void run(std::span<const std::span<const float>> inputs,
           std::span<const std::span<float>> outputs) override {
    seen.emplace_back(inputs[0].begin(), inputs[0].end());
    for (auto o : outputs) std::fill(o.begin(), o.end(), 0.0f);
    _script(calls++, inputs[0], outputs);
  }

  int calls = 0;
  std::vector<std::vector<float>> seen;

 private:
  std::vector<nn::Shape> _in, _out;
  Script _script;
};

}  // namespace mox::sdk::testing
