/*
 * Turns a Value tree into bencode and back, by recursion both ways. encodeInto appends to a single
 * output string. Decoder moves one cursor, _pos, over the input, and item picks the reader from
 * the byte under it. A reader that succeeds leaves _pos just past what it read, which is how list
 * and dict read one item after another; a failure at any level makes the whole decode nullopt,
 * with no partial result.
 */
#include "common/bencode/bencode.h"

#include <charconv>

namespace mox::bencode {

const Value* Value::find(std::string_view key) const {
  const Dict* d = dict();
  if (d == nullptr) return nullptr;
  // Dict uses the default comparison, which cannot look up a string_view, so the key is copied
  // into a string first.
  auto it = d->find(std::string(key));
  return it == d->end() ? nullptr : &it->second;
}

namespace {

// Appends the value to out, so nested values need no strings of their own. A dictionary with a = 1
// and b = [2] comes out as d1:ai1e1:bli2eee.
void encodeInto(const Value& value, std::string& out) {
  if (const Integer* i = value.integer()) {
    out += 'i';
    out += std::to_string(*i);
    out += 'e';
  } else if (const ByteString* s = value.bytes()) {
    out += std::to_string(s->size());
    out += ':';
    out += *s;
  } else if (const List* l = value.list()) {
    out += 'l';
    for (const Value& element : *l) encodeInto(element, out);
    out += 'e';
  } else if (const Dict* d = value.dict()) {
    out += 'd';
    for (const auto& [key, member] : *d) {
      out += std::to_string(key.size());
      out += ':';
      out += key;
      encodeInto(member, out);
    }
    out += 'e';
  }
}

// Reads a signed decimal integer that must fill `text` exactly and fit in 64 bits.
std::optional<Integer> readInteger(std::string_view text) {
  // from_chars accepts a minus sign but not a plus, so a leading plus is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  Integer result = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return result;
}

class Decoder {
 public:
  explicit Decoder(std::string_view data) : _data(data) {}

  std::optional<Value> item(int depth) {
    // The outermost item has depth 0, so items down to depth 64 are read and one at 65 is refused.
    // The position check also guards the read of _data[_pos] below.
    if (_pos >= _data.size() || depth > kMaxDepth) return std::nullopt;
    switch (_data[_pos]) {
      case 'i':
        return integer();
      case 'l':
        return list(depth);
      case 'd':
        return dict(depth);
      default:
        return byteString();
    }
  }

 private:
  std::optional<Value> integer() {
    std::size_t end = _data.find('e', _pos + 1);
    if (end == std::string_view::npos) return std::nullopt;
    auto value = readInteger(_data.substr(_pos + 1, end - _pos - 1));
    if (!value) return std::nullopt;
    _pos = end + 1;
    return Value(*value);
  }

  // Reads the length up to the colon, then that many raw bytes: for 4:spam the data starts at 2
  // and _pos ends at 6. Input that starts with no known letter also lands here and fails as a
  // length.
  std::optional<Value> byteString() {
    std::size_t colon = _data.find(':', _pos);
    if (colon == std::string_view::npos) return std::nullopt;
    auto length = readInteger(_data.substr(_pos, colon - _pos));
    if (!length || *length < 0) return std::nullopt;
    std::size_t start = colon + 1;
    // Compared with the bytes left rather than by adding to start, so a huge length cannot
    // overflow. The colon lies inside the data, so start is at most its size and the subtraction
    // cannot wrap.
    if (static_cast<std::uint64_t>(*length) > _data.size() - start) return std::nullopt;
    _pos = start + static_cast<std::size_t>(*length);
    return Value(ByteString(_data.substr(start, static_cast<std::size_t>(*length))));
  }

  // A container ends at its "e", or at the end of the data (accepted: truncated peers exist).
  bool containerEnds() {
    if (_pos >= _data.size()) return true;
    if (_data[_pos] == 'e') {
      ++_pos;
      return true;
    }
    return false;
  }

  std::optional<Value> list(int depth) {
    ++_pos;
    List items;
    while (!containerEnds()) {
      auto element = item(depth + 1);
      if (!element) return std::nullopt;
      items.push_back(std::move(*element));
    }
    return std::optional<Value>(std::in_place, std::move(items));
  }

  std::optional<Value> dict(int depth) {
    ++_pos;
    Dict members;
    // The data may end between members but not within one: d1:ai1e gives a = 1, while d1:a fails
    // because the key has no value.
    while (!containerEnds()) {
      auto key = item(depth + 1);
      if (!key || !key->isBytes()) return std::nullopt;
      auto member = item(depth + 1);
      if (!member) return std::nullopt;
      members.insert_or_assign(std::move(*std::get_if<ByteString>(&key->v)), std::move(*member));
    }
    return std::optional<Value>(std::in_place, std::move(members));
  }

  std::string_view _data;
  std::size_t _pos = 0;
};

}  // namespace

std::string encode(const Value& value) {
  std::string out;
  encodeInto(value, out);
  return out;
}

std::optional<Value> decode(std::string_view data) {
  return Decoder(data).item(0);
}

}  // namespace mox::bencode
