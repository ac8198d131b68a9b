/*
 * Assembles a model as a tree of FbNode objects and turns it into bytes in one recursive pass.
 * ModelWriter collects tensors, buffers and operators; its tensor methods return indices that op()
 * and the inputs and outputs lists refer to. bytes() joins them under a model table and calls
 * FbNode::file(), where a parent reserves room for its offsets and fills them in as its children
 * are written. Indices, shapes and data lengths are not checked, which lets a test write a broken
 * model. Numbers are copied in host byte order, so the host must be little-endian like the format.
 */
#pragma once
// Writes small model files in the on-device flatbuffer format, so the runner's tests can make
// one-operator models (and broken ones) without any outside tool. Objects are laid out front
// to back: a table's vtable just before it, children after their parent, every offset forward.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace mox::nn::testing {

class FbNode;
using FbPtr = std::shared_ptr<FbNode>;

class FbNode {
 public:
  // The kind decides which members count: Table uses _fields, Bytes uses _count and _bytes, Nodes
  // uses _children.
  enum class Kind { Table, Bytes, Nodes };

  // The constructor is private, so std::make_shared could not reach it.
  static FbPtr table() { return FbPtr(new FbNode(Kind::Table)); }
  // A vector of scalars (or a string, with a NUL after it).
  template <typename T>
  static FbPtr vector(const std::vector<T>& values) {
    FbPtr n(new FbNode(Kind::Bytes));
    // Counts elements, not bytes: 54 floats give 54 here and 216 bytes of data.
    n->_count = static_cast<std::uint32_t>(values.size());
    n->_bytes.resize(values.size() * sizeof(T));
    if (!values.empty()) std::memcpy(n->_bytes.data(), values.data(), n->_bytes.size());
    return n;
  }
  static FbPtr string(const std::string& text) {
    FbPtr n = vector(std::vector<char>(text.begin(), text.end()));
    // Added after the count is set, so the NUL is stored but not counted: "t0" has count 2 and 3
    // bytes.
    n->_bytes.push_back(0);
    return n;
  }
  static FbPtr nodes(std::vector<FbPtr> children) {
    FbPtr n(new FbNode(Kind::Nodes));
    n->_children = std::move(children);
    return n;
  }

  template <typename T>
  FbNode& scalar(int field, T value) {
    // T must be the width the format gives the field, because the bytes are stored as they are.
    Field f{field, std::vector<std::uint8_t>(sizeof(T)), nullptr};
    std::memcpy(f.inlineBytes.data(), &value, sizeof(T));
    _fields.push_back(std::move(f));
    return *this;
  }
  FbNode& child(int field, FbPtr node) {
    _fields.push_back({field, {}, std::move(node)});
    return *this;
  }

  // The whole file: root offset, file identifier, then the objects.
  std::vector<std::uint8_t> file(const char identifier[4]) {
    std::vector<std::uint8_t> out(8, 0);
    std::memcpy(out.data() + 4, identifier, 4);
    // The root offset is counted from byte 0, so the position write returns can be stored
    // unchanged.
    const std::uint32_t root = write(out);
    std::memcpy(out.data(), &root, 4);
    return out;
  }

 private:
  // A null node means the value is in inlineBytes; otherwise the slot holds an offset to the node.
  struct Field {
    int id;
    std::vector<std::uint8_t> inlineBytes;
    FbPtr node;
  };
  explicit FbNode(Kind kind) : _kind(kind) {}

  static void align(std::vector<std::uint8_t>& out, std::size_t to) {
    while (out.size() % to) out.push_back(0);
  }
  static void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    std::memcpy(out.data() + at, &v, 4);
  }

  // Appends this object and what hangs below it, and returns the position a parent must point to.
  // Positions are indices, not pointers, because out may move as it grows.
  std::uint32_t write(std::vector<std::uint8_t>& out) {
    switch (_kind) {
      case Kind::Bytes: {
        align(out, 8);
        out.resize(out.size() + 4);  // keep the data 8-aligned after the count
        align(out, 8);
        // The count sits in the 4 bytes just before the data: starting from size 13, the padding
        // leads to 24, so the count is at 20 and the data at 24.
        const std::size_t at = out.size() - 4;
        put32(out, at, _count);
        out.insert(out.end(), _bytes.begin(), _bytes.end());
        return static_cast<std::uint32_t>(at);
      }
      case Kind::Nodes: {
        align(out, 4);
        const std::size_t at = out.size();
        out.resize(at + 4 + 4 * _children.size());
        put32(out, at, static_cast<std::uint32_t>(_children.size()));
        for (std::size_t i = 0; i < _children.size(); ++i) {
          const std::size_t slot = at + 4 + 4 * i;
          const std::uint32_t target = _children[i]->write(out);
          // An offset is relative to its own slot: a slot at 20 and a child at 48 store 28.
          put32(out, slot, target - static_cast<std::uint32_t>(slot));
        }
        return static_cast<std::uint32_t>(at);
      }
      case Kind::Table:
        break;
    }
    // Stays -1 for a table without fields, which leaves slots empty and the vtable at its 4-byte
    // header. A slot of 0 marks an absent field, for which a reader uses the default.
    int maxField = -1;
    for (const Field& f : _fields) maxField = std::max(maxField, f.id);
    // Table body: the vtable offset, then each field at a 4-byte-aligned slot.
    std::vector<std::uint16_t> slots(maxField + 1, 0);
    std::size_t tableSize = 4;
    for (const Field& f : _fields) {
      slots[f.id] = static_cast<std::uint16_t>(tableSize);
      // Sizes round up to multiples of 4, and a child, with no inline bytes, gets 4 for its
      // offset. An operator with fields 0 to 4 has them at 4, 8, 12, 16 and 20, so tableSize is
      // 24.
      tableSize += 4 * ((std::max<std::size_t>(f.inlineBytes.size(), 4) + 3) / 4);
    }
    align(out, 4);
    const std::size_t vtable = out.size();
    const std::size_t vtableSize = 4 + 2 * slots.size();
    out.resize(vtable + vtableSize);
    const std::uint16_t header[2] = {static_cast<std::uint16_t>(vtableSize),
                                     static_cast<std::uint16_t>(tableSize)};
    std::memcpy(out.data() + vtable, header, 4);
    if (!slots.empty()) std::memcpy(out.data() + vtable + 4, slots.data(), 2 * slots.size());
    align(out, 4);
    const std::size_t table = out.size();
    out.resize(table + tableSize);
    // A reader subtracts this from the table's position to find the vtable, so it is positive when
    // the vtable comes first.
    const std::int32_t soffset = static_cast<std::int32_t>(table - vtable);
    std::memcpy(out.data() + table, &soffset, 4);
    for (const Field& f : _fields) {
      if (!f.node) {
        std::memcpy(out.data() + table + slots[f.id], f.inlineBytes.data(), f.inlineBytes.size());
      }
    }
    // Children go last because they are appended to out, and the table's body must already be
    // complete.
    for (const Field& f : _fields) {
      if (f.node) {
        const std::size_t slot = table + slots[f.id];
        const std::uint32_t target = f.node->write(out);
        put32(out, slot, target - static_cast<std::uint32_t>(slot));
      }
    }
    return static_cast<std::uint32_t>(table);
  }

  Kind _kind;
  std::uint32_t _count = 0;
  std::vector<std::uint8_t> _bytes;
  std::vector<FbPtr> _children;
  std::vector<Field> _fields;
};

// Builds a one-subgraph model: tensors, operators and the subgraph's inputs and outputs.
class ModelWriter {
 public:
  enum Type : std::int8_t { kFloat32 = 0, kFloat16 = 1, kInt32 = 2, kUint8 = 3 };

  // A tensor with no data (an input or an activation).
  int tensor(std::vector<int> shape, Type type = kFloat32) {
    return addTensor(std::move(shape), type, {});
  }
  int constant(std::vector<int> shape, const std::vector<float>& values) {
    std::vector<std::uint8_t> bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return addTensor(std::move(shape), kFloat32, std::move(bytes));
  }
  int constantInts(std::vector<int> shape, const std::vector<std::int32_t>& values) {
    std::vector<std::uint8_t> bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return addTensor(std::move(shape), kInt32, std::move(bytes));
  }
  int constantRaw(std::vector<int> shape, Type type, std::vector<std::uint8_t> bytes) {
    return addTensor(std::move(shape), type, std::move(bytes));
  }

  // An operator with its built-in code and, optionally, its options table and union type.
  FbNode& op(int builtinCode, std::vector<int> inputs, std::vector<int> outputs,
             std::uint8_t optionsType = 0, FbPtr options = nullptr) {
    // Operators with the same code share one entry, and the operator stores the entry's index, not
    // the code.
    int codeIndex = -1;
    for (std::size_t i = 0; i < _codes.size(); ++i) {
      if (_codes[i] == builtinCode) codeIndex = static_cast<int>(i);
    }
    if (codeIndex < 0) {
      codeIndex = static_cast<int>(_codes.size());
      _codes.push_back(builtinCode);
    }
    FbPtr o = FbNode::table();
    o->scalar<std::uint32_t>(0, codeIndex);
    o->child(1, FbNode::vector(inputs));
    o->child(2, FbNode::vector(outputs));
    // Without options, fields 3 and 4 stay absent and the reader sees no options table.
    if (options) {
      o->scalar<std::uint8_t>(3, optionsType);
      o->child(4, options);
    }
    _ops.push_back(o);
    return *o;
  }

  // Tensor indices the test sets before calling bytes().
  std::vector<int> inputs, outputs;

  std::vector<std::uint8_t> bytes() const {
    std::vector<FbPtr> codes;
    for (int code : _codes) {
      FbPtr c = FbNode::table();
      // The one-byte field cannot hold codes above 127, so it stops there and field 3 carries the
      // full code.
      c->scalar<std::int8_t>(0, static_cast<std::int8_t>(code < 127 ? code : 127));
      c->scalar<std::int32_t>(3, code);
      codes.push_back(c);
    }
    FbPtr subgraph = FbNode::table();
    subgraph->child(0, FbNode::nodes(_tensors));
    subgraph->child(1, FbNode::vector(inputs));
    subgraph->child(2, FbNode::vector(outputs));
    subgraph->child(3, FbNode::nodes(_ops));
    FbPtr model = FbNode::table();
    model->scalar<std::uint32_t>(0, 3);
    model->child(1, FbNode::nodes(codes));
    model->child(2, FbNode::nodes({subgraph}));
    model->child(4, FbNode::nodes(_buffers));
    return model->file("TFL3");
  }

 private:
  int addTensor(std::vector<int> shape, Type type, std::vector<std::uint8_t> data) {
    // Tensors without data point to buffer 0, so it must exist before a constant takes the next
    // index.
    if (_buffers.empty()) _buffers.push_back(FbNode::table());  // buffer 0: the empty one
    std::uint32_t buffer = 0;
    if (!data.empty()) {
      FbPtr b = FbNode::table();
      b->child(0, FbNode::vector(data));
      buffer = static_cast<std::uint32_t>(_buffers.size());
      _buffers.push_back(b);
    }
    FbPtr t = FbNode::table();
    t->child(0, FbNode::vector(shape));
    t->scalar<std::int8_t>(1, type);
    t->scalar<std::uint32_t>(2, buffer);
    t->child(3, FbNode::string("t" + std::to_string(_tensors.size())));
    _tensors.push_back(t);
    return static_cast<int>(_tensors.size()) - 1;
  }

  std::vector<int> _codes;
  std::vector<FbPtr> _tensors, _ops, _buffers;
};

}  // namespace mox::nn::testing
