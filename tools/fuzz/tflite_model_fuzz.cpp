// Model files are untrusted input: loading any bytes either gives a runnable model or a
// ModelError, and a loaded model runs without touching memory it does not own.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "nn/tflite_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mox::nn;
  try {
    auto model = TfliteModel::load({data, size});
    // Files that plan a long computation are valid but would only slow the fuzzer down.
    if (model->multiplyAdds() > 2'000'000) return 0;
    std::vector<std::vector<float>> inputs, outputs;
    std::vector<std::span<const float>> in;
    std::vector<std::span<float>> out;
    std::size_t total = 0;
    for (std::size_t i = 0; i < model->inputCount(); ++i) {
      inputs.emplace_back(elementCount(model->inputShape(i)), 0.25f);
      total += inputs.back().size();
    }
    for (std::size_t i = 0; i < model->outputCount(); ++i) {
      outputs.emplace_back(elementCount(model->outputShape(i)));
      total += outputs.back().size();
    }
    if (total > 4'000'000) return 0;
    for (auto& v : inputs) in.emplace_back(v);
    for (auto& v : outputs) out.emplace_back(v);
    model->run(in, out);
  } catch (const ModelError&) {
  }
  return 0;
}
