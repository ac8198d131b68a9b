#pragma once
// What the detectors and embedders need of a neural model: the shapes of its float32 inputs and
// outputs, and one inference at a time. The runner of model files implements it; tests put
// scripted models behind the same interface to drive the code around a model.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace mox::nn {

using Shape = std::vector<int>;

// Elements of a shape; 0 for an empty shape list entry such as [0, 3].
std::size_t elementCount(const Shape& shape);
std::string shapeText(const Shape& shape);

// A model file that cannot be read, or a model that cannot run as asked (wrong input sizes).
class ModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Model {
 public:
  virtual ~Model() = default;
  virtual std::size_t inputCount() const = 0;
  virtual std::size_t outputCount() const = 0;
  virtual Shape inputShape(std::size_t index) const = 0;
  virtual Shape outputShape(std::size_t index) const = 0;
  // Runs the model once. inputs[i] holds exactly elementCount(inputShape(i)) values; outputs[i]
  // is filled with elementCount(outputShape(i)) values. One call runs at a time per model: a
  // second caller waits. Throws ModelError when the sizes do not match.
  virtual void run(std::span<const std::span<const float>> inputs,
                   std::span<const std::span<float>> outputs) = 0;
};

}  // namespace mox::nn
