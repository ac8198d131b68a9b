#pragma once
// The compact text of a node frame written field by field, without a Json tree: for frames sent
// at a high rate. The text is that of compact(nodeFrame(type, fields)) (envelope.h) with the
// fields in the order written; keys must be unique and neither `op` nor `type`. The typed
// setters have names of their own, so that a string literal never turns into a boolean.

#include <cstdint>
#include <string>
#include <string_view>

namespace mox::protocol {

class NodeFrameText {
 public:
  explicit NodeFrameText(std::string_view type);
  NodeFrameText& text(std::string_view key, std::string_view value);
  NodeFrameText& integer(std::string_view key, std::int64_t value);
  NodeFrameText& number(std::string_view key, double value);
  NodeFrameText& boolean(std::string_view key, bool value);
  // The finished text; the builder is spent.
  std::string take();

 private:
  void _key(std::string_view key);
  std::string _text;
};

}  // namespace mox::protocol
