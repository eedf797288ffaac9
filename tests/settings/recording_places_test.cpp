// Where the capture library is looked for. Each program of this source places
// the library in one place (or nowhere) for each case, and takes it away again:
//   RECORDING_FROM_PROGRAM_FILES  the complete library in the driver package's folder
//   RECORDING_WITHOUT_PEAK_VALUE  the library without GetCapturePeakValue in the
//                                 system folder, the complete one under Program Files
//   RECORDING_NOT_INSTALLED       nowhere
//   RECORDING_HELPER_BESIDE       the build that imports VoxCapHelper.dll in the driver
//                                 package's folder, with the helper beside it
//   RECORDING_HELPER_PLANTED      the same build there without the helper, which is
//                                 only in a folder that the test makes the current
//                                 directory and puts on PATH
// The test programs' own folder never holds one.
#include <cstring>
#include <string>

#include "capture_library.h"
#include "kws_fixture.h"

namespace orv::test {
namespace {

std::wstring OwnFolder()
{
    WCHAR path[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder = path;
    return folder.substr(0, folder.find_last_of(L'\\'));
}

// A case that needs a place without the library skips where one is there.
#define SKIP_IF_PRESENT(folder, what)                                                              \
    do {                                                                                           \
        if (FileExists((folder) + L"\\VoxCapLib64.dll"))                                          \
            GTEST_SKIP() << "a VoxCapLib64.dll is in " << what                                     \
                         << " (the driver package's, or one left behind): the case needs it "    \
                            "elsewhere or nowhere";                                                \
    } while (0)

class RecordingPlacesTest : public KwsApiTest
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(FileExists(OwnFolder() + L"\\VoxCapLib64.dll")) << "the test programs' folder must hold no copy";
#if defined(RECORDING_FROM_PROGRAM_FILES)
        SKIP_IF_PRESENT(SystemFolder(), "the system folder");
        m_installed = m_placed.Library(CaptureLibrary::Complete, DriverPackageFolder());
#elif defined(RECORDING_WITHOUT_PEAK_VALUE)
        m_placed.Library(CaptureLibrary::WithoutPeakValue, SystemFolder());
        m_placed.Library(CaptureLibrary::Complete, DriverPackageFolder());
#elif defined(RECORDING_HELPER_BESIDE)
        SKIP_IF_PRESENT(SystemFolder(), "the system folder");
        m_installed = m_placed.Library(CaptureLibrary::WithHelper, DriverPackageFolder());
        m_placed.Helper(DriverPackageFolder());
#elif defined(RECORDING_HELPER_PLANTED)
        SKIP_IF_PRESENT(SystemFolder(), "the system folder");
        m_placed.Library(CaptureLibrary::WithHelper, DriverPackageFolder());
        if (FileExists(DriverPackageFolder() + L"\\VoxCapHelper.dll"))
            GTEST_SKIP() << "a VoxCapHelper.dll is in the driver package's folder: the case needs it missing there";
#else
        SKIP_IF_PRESENT(SystemFolder(), "the system folder");
        SKIP_IF_PRESENT(DriverPackageFolder(), "the driver package's folder");
#endif
        ORV_SKIP_IF_REFUSED(m_placed);
        KwsApiTest::SetUp();
        // The start must get past the endpoint: only the library may be missing.
        long fSupported = 0;
        ASSERT_HR(S_OK, m_api->IsKwsSupported(&fSupported));
        ASSERT_EQ(1, fSupported) << "no keyword detector on the machine";
        VcClearAdapterCalls();
    }
    void TearDown() override
    {
        KwsApiTest::TearDown();
        EXPECT_FALSE(CaptureLibraryLoaded());
        EXPECT_EQ("", m_placed.Remove()) << "the placed capture library could not be removed";
    }

    void ExpectNothingStarted()
    {
        EXPECT_FALSE(CaptureLibraryLoaded());
        VcCaptureState state{};
        EXPECT_HR(S_OK, VcGetCaptureState(&state));
        EXPECT_EQ(0u, state.nStarts);
        unsigned char* recording = nullptr;
        long cbRecording = 0;
        EXPECT_HR(E_FAIL, m_training->StopRecordingKeyword(&recording, &cbRecording));
    }

    CaptureLibraryPlacement m_placed;
    std::wstring m_installed;
};

#if defined(RECORDING_FROM_PROGRAM_FILES)

TEST_F(RecordingPlacesTest, TheDriverPackageFolderIsTheFallback)
{
    ASSERT_HR(S_OK, m_training->StartRecordingKeyword());
    HMODULE library = ::GetModuleHandleW(L"VoxCapLib64.dll");
    ASSERT_NE(nullptr, library);
    WCHAR path[MAX_PATH] = {};
    ::GetModuleFileNameW(library, path, MAX_PATH);
    EXPECT_EQ(0, ::lstrcmpiW(m_installed.c_str(), path)) << "loaded from the wrong place";
    EXPECT_NE(nullptr, std::wcsstr(path, L"\\Orvane\\Audio\\HDA\\VoxCapLib64.dll"));

    unsigned char* recording = nullptr;
    long cbRecording = 0;
    ASSERT_HR(S_OK, m_training->StopRecordingKeyword(&recording, &cbRecording));
    EXPECT_GT(cbRecording, 0);
    ::CoTaskMemFree(recording);
    EXPECT_FALSE(CaptureLibraryLoaded());
}

#elif defined(RECORDING_HELPER_BESIDE)

// The library under Program Files finds its own dependency in its own folder,
// which the system's plain search order would not look in.
TEST_F(RecordingPlacesTest, TheLibraryUnderProgramFilesFindsItsDependenciesBesideIt)
{
    ASSERT_HR(S_OK, m_training->StartRecordingKeyword());
    HMODULE helper = ::GetModuleHandleW(L"VoxCapHelper.dll");
    ASSERT_NE(nullptr, helper);
    WCHAR path[MAX_PATH] = {};
    ::GetModuleFileNameW(helper, path, MAX_PATH);
    EXPECT_EQ(0, ::lstrcmpiW((DriverPackageFolder() + L"\\VoxCapHelper.dll").c_str(), path));

    unsigned char* recording = nullptr;
    long cbRecording = 0;
    ASSERT_HR(S_OK, m_training->StopRecordingKeyword(&recording, &cbRecording));
    ::CoTaskMemFree(recording);
    EXPECT_FALSE(CaptureLibraryLoaded());
}

#elif defined(RECORDING_HELPER_PLANTED)

// A copy of the library's dependency planted in the current directory and on
// PATH, where the plain search order would take it, is not loaded: the
// library's dependencies come from its own folder and the system folder only.
TEST_F(RecordingPlacesTest, TheLibraryUnderProgramFilesTakesNoDependencyFromTheCurrentDirectoryOrPath)
{
    WCHAR temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    const std::wstring planted = std::wstring(temp) + L"orv-planted-helper-" + std::to_wstring(::GetCurrentProcessId());
    CaptureLibraryPlacement plantedHelper;
    ASSERT_FALSE(plantedHelper.Helper(planted).empty()) << plantedHelper.Refusal();
    WCHAR oldDirectory[MAX_PATH] = {};
    ::GetCurrentDirectoryW(MAX_PATH, oldDirectory);
    std::wstring oldPath(32767, L'\0');
    oldPath.resize(::GetEnvironmentVariableW(L"PATH", oldPath.data(), static_cast<DWORD>(oldPath.size())));
    ASSERT_TRUE(::SetCurrentDirectoryW(planted.c_str()));
    ASSERT_TRUE(::SetEnvironmentVariableW(L"PATH", (planted + L";" + oldPath).c_str()));

    // The plain search order would take the planted helper.
    HMODULE plain = ::LoadLibraryW((DriverPackageFolder() + L"\\VoxCapLib64.dll").c_str());
    EXPECT_NE(nullptr, plain);
    if (plain)
        ::FreeLibrary(plain);
    ASSERT_FALSE(CaptureLibraryLoaded());
    ASSERT_EQ(nullptr, ::GetModuleHandleW(L"VoxCapHelper.dll"));

    EXPECT_HR(kNotFound, m_training->StartRecordingKeyword());
    EXPECT_EQ(nullptr, ::GetModuleHandleW(L"VoxCapHelper.dll"));
    ExpectNothingStarted();

    ::SetCurrentDirectoryW(oldDirectory);
    ::SetEnvironmentVariableW(L"PATH", oldPath.c_str());
}

#elif defined(RECORDING_WITHOUT_PEAK_VALUE)

// The library found first lacks an export: refused and freed, and the one
// under Program Files is not tried, since the first load succeeded.
TEST_F(RecordingPlacesTest, ALibraryWithoutPeakValueIsRefused)
{
    EXPECT_HR(E_FAIL, m_training->StartRecordingKeyword());
    ExpectNothingStarted();
}

#else

TEST_F(RecordingPlacesTest, NoLibraryAnywhereIsNotFound)
{
    EXPECT_HR(kNotFound, m_training->StartRecordingKeyword());
    ExpectNothingStarted();
}

// A library planted in the current directory and on PATH, where a plain
// LoadLibrary would find it, is not loaded.
TEST_F(RecordingPlacesTest, NeitherTheCurrentDirectoryNorPathIsSearched)
{
    WCHAR temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    const std::wstring planted = std::wstring(temp) + L"orv-planted-" + std::to_wstring(::GetCurrentProcessId());
    CaptureLibraryPlacement plantedLibrary;
    ASSERT_FALSE(plantedLibrary.Library(CaptureLibrary::Complete, planted).empty()) << plantedLibrary.Refusal();

    WCHAR oldDirectory[MAX_PATH] = {};
    ::GetCurrentDirectoryW(MAX_PATH, oldDirectory);
    std::wstring oldPath(32767, L'\0');
    oldPath.resize(::GetEnvironmentVariableW(L"PATH", oldPath.data(), static_cast<DWORD>(oldPath.size())));
    ASSERT_TRUE(::SetCurrentDirectoryW(planted.c_str()));
    ASSERT_TRUE(::SetEnvironmentVariableW(L"PATH", (planted + L";" + oldPath).c_str()));

    // The plain search order would take it.
    HMODULE plain = ::LoadLibraryW(L"VoxCapLib64.dll");
    EXPECT_NE(nullptr, plain);
    if (plain)
        ::FreeLibrary(plain);
    ASSERT_FALSE(CaptureLibraryLoaded());

    EXPECT_HR(kNotFound, m_training->StartRecordingKeyword());
    ExpectNothingStarted();

    ::SetCurrentDirectoryW(oldDirectory);
    ::SetEnvironmentVariableW(L"PATH", oldPath.c_str());
}

#endif

} // namespace
} // namespace orv::test
