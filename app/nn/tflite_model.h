#pragma once
// Runs a model file of the on-device flatbuffer format on the CPU, float32, NHWC. The whole
// plan (shapes, memory, repacked filters) is made when the file is loaded, so a model that
// loads runs without further checks of the file; anything the runner cannot do is refused at
// load with a ModelError. Shapes follow a batch of 1 whatever batch the file declares.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "nn/model.h"
#include "nn/tflite_graph.h"

namespace mox::nn {

class TfliteModel final : public Model {
 public:
  // Throws ModelError for a malformed file or one the runner cannot run.
  static std::unique_ptr<TfliteModel> load(std::span<const std::uint8_t> bytes);

  std::size_t inputCount() const override { return _inputs.size(); }
  std::size_t outputCount() const override { return _outputs.size(); }
  Shape inputShape(std::size_t index) const override;
  Shape outputShape(std::size_t index) const override;
  void run(std::span<const std::span<const float>> inputs,
           std::span<const std::span<float>> outputs) override;

  // Multiply-adds of one run in the convolutions, pooling windows counted alike: the work a
  // run costs, known before running it.
  std::uint64_t multiplyAdds() const { return _multiplyAdds; }

  struct Step;

 private:
  TfliteModel();

 public:
  ~TfliteModel() override;

 private:
  std::vector<Shape> _shapes;               // per tensor, as planned
  std::vector<std::vector<float>> _values;  // per tensor: constants and activations
  std::vector<Step> _steps;
  std::vector<int> _inputs;
  std::vector<int> _outputs;
  std::uint64_t _multiplyAdds = 0;
  std::mutex _running;
};

}  // namespace mox::nn
