// What the foreign-server tests and their local server share.
#pragma once

#include <windows.h>

namespace orv::test {

// Set by the local server as soon as it runs.
inline constexpr wchar_t kLocalServerStartedEvent[] = L"Global\\orv-test-local-server-started";
// The program's file name, beside the test's own.
inline constexpr wchar_t kLocalServerProgram[] = L"detection_local_server.exe";

} // namespace orv::test
