#pragma once
// Pieces of compact() for writers that build a record's text field by field.

#include <string>
#include <string_view>

namespace mox::json {

// Appends one string's compact text, quoted and escaped as compact() writes it.
void appendString(std::string& out, std::string_view text);

}  // namespace mox::json
