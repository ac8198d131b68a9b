/*
 * Builds a shell link in memory through COM, then saves it to disk as the last step, so a failure
 * before that writes no file. Errors are carried as text: the first failing step ends the chain
 * and its message is returned. Outside Windows the same function only returns a fixed message.
 */
#include "platform/windows_shortcut.h"

#ifdef _WIN32
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <windows.h>

#include <cstdio>
#endif

namespace mox::platform {

#ifdef _WIN32
namespace {

// For example, a save that fails with 0x80070005 gives "Saving the shortcut failed (0x80070005)".
std::string failure(const char* step, HRESULT result) {
  char text[96];
  std::snprintf(text, sizeof text, "%s failed (0x%08lX)", step,
                static_cast<unsigned long>(result));
  return text;
}

// Releases a COM interface when it goes out of scope.
template <class T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p) p->Release();
  }
};

}  // namespace

std::string writeShellLink(const ShellLink& wanted) {
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // S_FALSE and RPC_E_CHANGED_MODE mean COM is already up on this thread; both are usable.
  const bool ownsCom = SUCCEEDED(init);
  // The inner block makes both interfaces release before CoUninitialize, which must not run while
  // they are still in use.
  std::string error;
  {
    ComPtr<IShellLinkW> link;
    HRESULT result = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IShellLinkW, reinterpret_cast<void**>(&link.p));
    if (FAILED(result)) {
      error = failure("Creating the shell link", result);
    } else if (FAILED(result = link.p->SetPath(wanted.target.c_str()))) {
      error = failure("Setting the shortcut target", result);
    } else if (FAILED(result = link.p->SetWorkingDirectory(wanted.workingDirectory.c_str()))) {
      error = failure("Setting the working folder", result);
    } else if (FAILED(result = link.p->SetDescription(wanted.description.c_str()))) {
      error = failure("Setting the description", result);
    } else {
      ComPtr<IPersistFile> file;
      result = link.p->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file.p));
      if (FAILED(result)) {
        error = failure("Opening the shortcut file", result);
      } else if (FAILED(result = file.p->Save(wanted.linkPath.c_str(), TRUE))) {
        error = failure("Saving the shortcut", result);
      }
    }
  }
  // S_FALSE counts as success and must be balanced here; RPC_E_CHANGED_MODE is a failure code and
  // must not be.
  if (ownsCom) CoUninitialize();
  return error;
}

#else

std::string writeShellLink(const ShellLink&) {
  return "Windows shortcuts can only be made on Windows.";
}

#endif

}  // namespace mox::platform
