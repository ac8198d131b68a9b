#pragma once
// The Windows pieces of the host's start-up rules (host_start.h), Win32 only.

#ifndef _WIN32
#error "Windows only"
#endif

#include <windows.h>

#include <string>
#include <vector>

namespace mox::host {

inline constexpr wchar_t kSingleInstanceMutex[] = L"MOX_Node_Single_Instance_GUI";
// The class the host registers for its top-level window; a toolkit that names its classes
// itself is still found by the title alone.
inline constexpr wchar_t kWindowClass[] = L"APP_HOST_WINDOW";
inline constexpr wchar_t kWindowTitleW[] = L"MOX Node";

// The process's arguments as Windows splits them, without the program's name, in UTF-8.
std::vector<std::string> commandLineArguments();

// Finds the running instance's window (by class and title, else by title), restores it when
// minimised or shows it, and brings it to the front. False when no window was found.
bool bringRunningWindowForward();

std::string toUtf8(const std::wstring& text);
std::wstring toWide(const std::string& text);

}  // namespace mox::host
