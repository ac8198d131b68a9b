/*
 * Builds the frame's JSON by appending to one string: the constructor writes `op` and `type` and
 * leaves the object open, the setters add one field each through _key, and take() closes it, so it
 * has to be called last and once.
 */
#include "common/protocol/frame_text.h"

#include <charconv>

#include "common/json/json.h"
#include "common/json/json_text.h"
#include "common/protocol/codebook.h"

namespace mox::protocol {

NodeFrameText::NodeFrameText(std::string_view type) {
  _text.reserve(384);
  _text += "{\"op\":";
  json::appendString(_text, codeForReply(type).value_or(type));
  text("type", type);
}

NodeFrameText& NodeFrameText::text(std::string_view key, std::string_view value) {
  _key(key);
  json::appendString(_text, value);
  return *this;
}

NodeFrameText& NodeFrameText::integer(std::string_view key, std::int64_t value) {
  _key(key);
  // The longest 64-bit value, -9223372036854775808, takes 20 characters.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  _text.append(digits, end);
  return *this;
}

NodeFrameText& NodeFrameText::number(std::string_view key, double value) {
  _key(key);
  _text += json::formatNumber(value);
  return *this;
}

NodeFrameText& NodeFrameText::boolean(std::string_view key, bool value) {
  _key(key);
  _text += value ? "true" : "false";
  return *this;
}

std::string NodeFrameText::take() {
  _text.push_back('}');
  return std::move(_text);
}

void NodeFrameText::_key(std::string_view key) {
  // The comma can come first because `op` is already in the text.
  _text.push_back(',');
  json::appendString(_text, key);
  _text.push_back(':');
}

}  // namespace mox::protocol
