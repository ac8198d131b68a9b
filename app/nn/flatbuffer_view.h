#pragma once
// Read-only access to a flatbuffer held in memory, for files we did not write. Every offset,
// length and vtable entry is checked against the buffer before it is followed; anything out of
// bounds throws ModelError. Nothing is copied and nothing is allocated here.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "nn/model.h"

namespace mox::nn::fb {

class Buffer {
 public:
  explicit Buffer(std::span<const std::uint8_t> bytes) : _bytes(bytes) {}
  std::size_t size() const { return _bytes.size(); }
  const std::uint8_t* data() const { return _bytes.data(); }

  // A little-endian value of type T at `pos`, checked.
  template <typename T>
  T read(std::size_t pos) const {
    check(pos, sizeof(T));
    T value;
    std::memcpy(&value, _bytes.data() + pos, sizeof(T));
    return value;
  }
  // Throws unless [pos, pos + length) lies inside the buffer.
  void check(std::size_t pos, std::size_t length) const;

 private:
  std::span<const std::uint8_t> _bytes;
};

class Table;

// A vector of scalars, of offsets (tables, strings) or of structs, as laid out in the buffer.
class Vector {
 public:
  Vector() = default;
  Vector(const Buffer* buffer, std::size_t pos, std::size_t elementSize);
  std::size_t size() const { return _size; }
  std::size_t dataPos() const { return _data; }

  template <typename T>
  T scalar(std::size_t index) const {
    checkIndex(index);
    return _buffer->read<T>(_data + index * sizeof(T));
  }
  Table table(std::size_t index) const;
  std::string_view bytes() const;

 private:
  void checkIndex(std::size_t index) const;
  const Buffer* _buffer = nullptr;
  std::size_t _data = 0;
  std::size_t _size = 0;
};

class Table {
 public:
  Table() = default;
  Table(const Buffer* buffer, std::size_t pos);
  static Table root(const Buffer& buffer);
  bool valid() const { return _buffer != nullptr; }

  bool has(int field) const { return fieldPos(field) != 0; }
  template <typename T>
  T scalar(int field, T fallback) const {
    const std::size_t pos = fieldPos(field);
    return pos ? _buffer->read<T>(pos) : fallback;
  }
  // An absent table field gives an invalid Table, an absent vector an empty one.
  Table table(int field) const;
  Vector vector(int field, std::size_t elementSize) const;
  std::string string(int field) const;

 private:
  std::size_t fieldPos(int field) const;  // 0 when absent
  std::size_t follow(std::size_t pos) const;
  const Buffer* _buffer = nullptr;
  std::size_t _pos = 0;
  std::size_t _vtable = 0;
  std::size_t _vtableSize = 0;
  std::size_t _tableSize = 0;
};

}  // namespace mox::nn::fb
