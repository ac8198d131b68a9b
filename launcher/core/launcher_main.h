#pragma once
// The launcher's start: find the payload in its own file, unpack it once per payload id into
// the user's cache, start the app host from there. In console mode the host's exit code is
// the launcher's; otherwise the launcher ends at once with 0.

#include <chrono>
#include <string>
#include <string_view>

#include "core/launcher_platform.h"

namespace mox::launcher {

namespace messages {
inline constexpr std::string_view kCannotOpenSelf = "Cannot open self.";
inline constexpr std::string_view kTooSmall = "This build is not packaged correctly (too small).";
inline constexpr std::string_view kMissingPayload =
    "This build is not packaged correctly (missing payload).";
inline constexpr std::string_view kCannotWriteTemp = "Cannot write temp payload.";
inline constexpr std::string_view kUnpackFailed = "Failed to unpack the app payload.";
inline constexpr std::string_view kHostMissing = "Unpacked app is incomplete (inner exe missing).";
inline constexpr std::string_view kCannotLaunch = "Could not launch the app.";
inline constexpr std::string_view kStillUnpacking =
    "Another start is still unpacking the app; try again.";
inline constexpr std::string_view kKeptRunningCopy =
    "WARN: extraction exited nonzero but the inner exe is already in the cache (files likely "
    "locked by a running instance); launching the existing copy. .ready withheld; extraction "
    "will be retried on a later launch.";
inline constexpr std::string_view kMarkerNotWritten =
    "WARN: could not write the .ready marker after 5 attempts; every launch will re-extract "
    "until it can be written.";
}  // namespace messages

inline constexpr std::string_view kProductFolderName = "MoxNode";
inline constexpr std::string_view kLogFileName = "stub.log";
inline constexpr std::string_view kReadyMarkerName = ".ready";
inline constexpr std::string_view kStubEnvironmentVariable = "PORTABLE_STUB_EXE";
inline constexpr std::chrono::milliseconds kExtractionLockLimit = std::chrono::seconds(120);
inline constexpr int kMarkerAttempts = 5;
inline constexpr std::chrono::milliseconds kMarkerRetryPause{200};

// Console mode: "--cli" anywhere in the argument text, even inside a longer argument.
bool launcherConsoleMode(std::string_view argumentText);

// "YYYY-MM-DD hh:mm:ss  text".
std::string formatLogLine(const LocalTime& time, std::string_view text);

// All start steps; the process's exit code.
int launcherMain(LauncherPlatform& platform, std::string_view argumentText);

}  // namespace mox::launcher
