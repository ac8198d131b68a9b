#pragma once
// Windows hands a program one command-line text that the program splits itself
// (CommandLineToArgvW's rules). Quoting each argument by those rules makes the text split back
// into exactly the arguments given, whatever spaces, quotes or backslashes they hold.

#include <string>
#include <string_view>
#include <vector>

namespace mox::launcher {

std::string quoteWindowsArgument(std::string_view argument);
std::string windowsCommandLine(const std::vector<std::string>& arguments);

}  // namespace mox::launcher
