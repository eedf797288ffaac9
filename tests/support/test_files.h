// Where a test program finds what it reads: everything is named relative to
// the program's own folder, as the build lays it out (the DLLs and helper
// programs beside it, the capture library's builds, the type library and the
// test data in folders next to it), so that the same programs run from any
// folder they are copied to with that layout, under Wine or on Windows.
#pragma once

#include <string>

namespace orv::test {

// The folder of this program, with a trailing backslash.
const std::wstring& TestProgramFolder();

// A file beside this program (a DLL or helper program of the build).
std::wstring BesideTestProgram(const std::wstring& name);

// What the build places next to the program folder, each as a full path.
enum class TestFile
{
    CaptureLibrary,                // VoxCapLib64.dll with its four exports
    CaptureLibraryWithoutPeak,     // the build without GetCapturePeakValue
    CaptureLibraryWithHelper,      // the build that imports VoxCapHelper.dll
    CaptureHelper,                 // VoxCapHelper.dll
    TypeLibrary,                   // OrvWovApi.tlb, as the client kit ships it
};
std::wstring TestFilePath(TestFile which);

// A file of the test data (the machine descriptions under "machines\", the
// WAV files under "data\"), by its path relative to the data folder.
std::wstring TestDataPath(const std::wstring& relative);

} // namespace orv::test
