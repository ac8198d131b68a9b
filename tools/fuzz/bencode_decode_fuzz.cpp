// Any bytes: the decoder must answer or refuse without crashing, and whatever it accepts must
// encode to something that decodes to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/bencode/bencode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto value = mox::bencode::decode(input);
  if (value) {
    auto again = mox::bencode::decode(mox::bencode::encode(*value));
    if (!again || !(*again == *value)) std::abort();
  }
  return 0;
}
