/*
 * Walks a flatbuffer by position: Table::root follows the offset at byte 0, a Table finds its
 * fields through its vtable, and references lead on to further Tables and Vectors. These hold only
 * a Buffer pointer and positions, so the Buffer and its bytes must outlive them. Reads go through
 * Buffer::check, directly or by way of read.
 */
#include "nn/flatbuffer_view.h"

#include <limits>

namespace mox::nn::fb {

void Buffer::check(std::size_t pos, std::size_t length) const {
  // Written as a subtraction because `pos + length` could wrap around for huge values and pass.
  if (pos > _bytes.size() || length > _bytes.size() - pos) {
    throw ModelError("model file: reference outside the file (" + std::to_string(pos) + "+" +
                     std::to_string(length) + " of " + std::to_string(_bytes.size()) + ")");
  }
}

Vector::Vector(const Buffer* buffer, std::size_t pos, std::size_t elementSize)
    : _buffer(buffer), _data(pos + 4) {
  // This read also proves that `pos + 4` lies within the file, so the subtraction below can't
  // wrap.
  _size = buffer->read<std::uint32_t>(pos);
  // The whole vector must lie in the file, so its length can never justify more than the
  // file's own size.
  if (elementSize && _size > (buffer->size() - _data) / elementSize) {
    throw ModelError("model file: vector longer than the file");
  }
  buffer->check(_data, _size * elementSize);
}

void Vector::checkIndex(std::size_t index) const {
  if (index >= _size) throw ModelError("model file: vector index out of range");
}

Table Vector::table(std::size_t index) const {
  checkIndex(index);
  const std::size_t pos = _data + index * 4;
  const std::uint32_t offset = _buffer->read<std::uint32_t>(pos);
  // The sum is not checked here; the Table constructor's first read does that.
  return Table(_buffer, pos + offset);
}

std::string_view Vector::bytes() const {
  if (!_buffer) return {};
  return {reinterpret_cast<const char*>(_buffer->data() + _data), _size};
}

Table::Table(const Buffer* buffer, std::size_t pos) : _buffer(buffer), _pos(pos) {
  const std::int32_t soffset = buffer->read<std::int32_t>(pos);
  // The stored offset is signed and subtracted, so the vtable may lie before or after its table.
  const std::int64_t vtable = static_cast<std::int64_t>(pos) - soffset;
  if (vtable < 0 || static_cast<std::uint64_t>(vtable) > buffer->size()) {
    throw ModelError("model file: table layout outside the file");
  }
  _vtable = static_cast<std::size_t>(vtable);
  _vtableSize = buffer->read<std::uint16_t>(_vtable);
  _tableSize = buffer->read<std::uint16_t>(_vtable + 2);
  if (_vtableSize < 4 || _vtableSize % 2 != 0 || _tableSize < 4) {
    throw ModelError("model file: malformed table layout");
  }
  buffer->check(_vtable, _vtableSize);
  buffer->check(_pos, _tableSize);
}

Table Table::root(const Buffer& buffer) {
  return Table(&buffer, buffer.read<std::uint32_t>(0));
}

std::size_t Table::fieldPos(int field) const {
  if (!_buffer) return 0;
  // Two 16-bit sizes come first in the vtable. Field 3 has its entry at byte 10, so a 10-byte
  // vtable ends before it and the field counts as absent.
  const std::size_t entry = 4 + 2 * static_cast<std::size_t>(field);
  if (entry + 2 > _vtableSize) return 0;
  const std::uint16_t offset = _buffer->read<std::uint16_t>(_vtable + entry);
  if (offset == 0) return 0;
  // The table's first 4 bytes hold its vtable offset, so no field can start there.
  if (offset < 4 || offset >= _tableSize) throw ModelError("model file: field outside its table");
  return _pos + offset;
}

std::size_t Table::follow(std::size_t pos) const {
  const std::uint32_t offset = _buffer->read<std::uint32_t>(pos);
  if (offset == 0) throw ModelError("model file: empty reference");
  // Tables and vectors both begin with a 4-byte word, which must be readable.
  _buffer->check(pos + offset, 4);
  return pos + offset;
}

Table Table::table(int field) const {
  const std::size_t pos = fieldPos(field);
  return pos ? Table(_buffer, follow(pos)) : Table();
}

Vector Table::vector(int field, std::size_t elementSize) const {
  const std::size_t pos = fieldPos(field);
  return pos ? Vector(_buffer, follow(pos), elementSize) : Vector();
}

std::string Table::string(int field) const {
  const Vector v = vector(field, 1);
  return std::string(v.size() ? v.bytes() : std::string_view());
}

}  // namespace mox::nn::fb
