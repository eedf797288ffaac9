// Placing the virtual codec's capture library where a test wants the product
// to find it. The build keeps its builds of VoxCapLib64.dll outside the folder
// of the test programs; a case places a copy for its own life
// (CaptureLibraryPlacement) and takes it away again, so that nothing is left
// behind. It never overwrites or removes a library that was there before:
// on a machine with the driver package, that is the real library, and the
// case would test it instead of the build's, so the case skips instead. The
// programs that place one run their cases one at a time.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace orv::test {

enum class CaptureLibrary
{
    Complete,         // all four exports
    WithoutPeakValue, // GetCapturePeakValue missing
    WithHelper,       // all four exports, and an import of VoxCapHelper.dll
};

// The build's copy, as a full path.
std::wstring CaptureLibrarySource(CaptureLibrary which);

// The system folder, and the driver package's folder under Program Files.
std::wstring SystemFolder();
std::wstring DriverPackageFolder();

// Whether a file exists.
bool FileExists(const std::wstring& path);

// The copies a case placed, removed again (with the folders made for them)
// when it goes.
class CaptureLibraryPlacement
{
public:
    CaptureLibraryPlacement() = default;
    ~CaptureLibraryPlacement();
    CaptureLibraryPlacement(const CaptureLibraryPlacement&) = delete;
    CaptureLibraryPlacement& operator=(const CaptureLibraryPlacement&) = delete;

    // Copies the library into the folder as VoxCapLib64.dll, creating the
    // folder; VoxCapHelper.dll, which CaptureLibrary::WithHelper imports. The
    // installed path, or "" with Refusal() telling why: the file is there
    // already, or the folder cannot be written (on Windows the system folder
    // and Program Files need an elevated process).
    std::wstring Library(CaptureLibrary which, const std::wstring& folder);
    std::wstring Helper(const std::wstring& folder);
    // Why a placement was refused ("" when none was).
    const std::string& Refusal() const { return m_refusal; }
    // Removes everything placed so far; "" when it could, else what is left.
    // A library that the process cannot delete because the system keeps it
    // mapped (Wine does after a load that failed on a missing import) is
    // handed, with its folders, to orv-remove-after-exit.exe, which removes
    // it once the process has ended.
    std::string Remove();

private:
    std::wstring Place(const std::wstring& source, const std::wstring& folder, const wchar_t* name);

    std::vector<std::wstring> m_files;
    std::vector<std::wstring> m_folders; // in the order they were made
    std::string m_refusal;
};

// Skips the case with the placement's reason when it was refused.
#define ORV_SKIP_IF_REFUSED(placement)                                                             \
    do {                                                                                           \
        if (!(placement).Refusal().empty())                                                        \
            GTEST_SKIP() << (placement).Refusal();                                                 \
    } while (0)

// Whether the process has the capture library loaded now.
bool CaptureLibraryLoaded();

} // namespace orv::test
