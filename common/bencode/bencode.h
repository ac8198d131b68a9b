#pragma once
// Bencode: the encoding of DHT (KRPC) messages. Values are integers, byte strings, lists and
// dictionaries keyed by byte strings. Byte strings are raw bytes kept in std::string; nothing
// here assumes they are text.
//
// The decoder is lenient where peers in the wild are sloppy (keys out of order, a repeated key
// keeps the later value, a list or dictionary cut off by the end of the data, bytes after the
// first item) and strict everywhere else: anything it cannot read gives nullopt, never an
// exception and never a read outside the input.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mox::bencode {

struct Value;
using Integer = std::int64_t;
using ByteString = std::string;
using List = std::vector<Value>;
// Keys sort by unsigned byte value, which is the order the encoder must write them in.
using Dict = std::map<std::string, Value>;

struct Value {
  std::variant<Integer, ByteString, List, Dict> v;

  Value() : v(Integer{0}) {}
  Value(Integer i) : v(i) {}                  // NOLINT(google-explicit-constructor)
  Value(int i) : v(Integer{i}) {}             // NOLINT(google-explicit-constructor)
  Value(ByteString s) : v(std::move(s)) {}    // NOLINT(google-explicit-constructor)
  Value(const char* s) : v(ByteString(s)) {}  // NOLINT(google-explicit-constructor)
  Value(List l) : v(std::move(l)) {}          // NOLINT(google-explicit-constructor)
  Value(Dict d) : v(std::move(d)) {}          // NOLINT(google-explicit-constructor)

  bool isInteger() const { return std::holds_alternative<Integer>(v); }
  bool isBytes() const { return std::holds_alternative<ByteString>(v); }
  bool isList() const { return std::holds_alternative<List>(v); }
  bool isDict() const { return std::holds_alternative<Dict>(v); }

  const Integer* integer() const { return std::get_if<Integer>(&v); }
  const ByteString* bytes() const { return std::get_if<ByteString>(&v); }
  const List* list() const { return std::get_if<List>(&v); }
  const Dict* dict() const { return std::get_if<Dict>(&v); }

  // A member of a dictionary, or nullptr when this is no dictionary or the key is absent.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b) { return a.v == b.v; }
};

// Nesting deeper than this is refused by the decoder, so hostile input cannot exhaust the stack.
inline constexpr int kMaxDepth = 64;

std::string encode(const Value& value);

// Decodes the first item of `data`; bytes after it are ignored.
std::optional<Value> decode(std::string_view data);

}  // namespace mox::bencode
