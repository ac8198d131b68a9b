#pragma once
// The graph of a model file in the flatbuffer format of on-device models, read into plain
// structures. Only what the runner can execute is accepted: one subgraph, float32 activations,
// float32/float16/int32 constants and the operators of OpKind. Everything else is refused with
// a ModelError that names it, before any tensor memory is planned.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nn/model.h"

namespace mox::nn {

// Bounds on what a file may declare: far above the largest model we run, far below what would
// let a small file claim a huge allocation.
inline constexpr std::size_t kMaxTensorElements = std::size_t(1) << 24;
inline constexpr int kMaxRank = 6;

enum class ElementType { Float32, Float16, Int32 };
enum class Activation { None, Relu, ReluN1To1, Relu6, Tanh };
enum class Padding { Same, Valid };

enum class OpKind {
  Conv2d,
  DepthwiseConv2d,
  Add,
  Sub,
  Mul,
  Prelu,
  Abs,
  Relu,
  Pad,
  MaxPool2d,
  Reshape,
  Concatenation,
  Dequantize,
  ResizeBilinear,
};
const char* opName(OpKind kind);

struct TensorInfo {
  std::string name;
  Shape shape;
  ElementType type = ElementType::Float32;
  bool constant = false;
  std::vector<float> floats;       // constant float32 data (float16 is widened at load)
  std::vector<std::int32_t> ints;  // constant int32 data
};

struct OpInfo {
  OpKind kind = OpKind::Abs;
  std::vector<int> inputs;  // tensor indices; -1 for an absent optional input
  std::vector<int> outputs;
  Activation activation = Activation::None;
  Padding padding = Padding::Same;
  int strideW = 1, strideH = 1;
  int dilationW = 1, dilationH = 1;
  int depthMultiplier = 1;
  int filterW = 1, filterH = 1;
  int axis = 0;
  bool alignCorners = false;
  bool halfPixelCenters = false;
  Shape newShape;  // RESHAPE's option form of the target shape (empty when absent)
};

struct Graph {
  std::vector<TensorInfo> tensors;
  std::vector<OpInfo> ops;
  std::vector<int> inputs;
  std::vector<int> outputs;
};

// Throws ModelError for anything malformed or unsupported.
Graph readGraph(std::span<const std::uint8_t> bytes);

}  // namespace mox::nn
