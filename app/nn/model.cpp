/*
 * Counts and prints tensor shapes: an empty shape counts as one element, and a zero or negative
 * dimension makes the whole count 0.
 */
#include "nn/model.h"

namespace mox::nn {

std::size_t elementCount(const Shape& shape) {
  std::size_t count = 1;
  for (int d : shape) count *= d > 0 ? static_cast<std::size_t>(d) : 0;
  return count;
}

std::string shapeText(const Shape& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

}  // namespace mox::nn
