// A unit test of a client's own code, run on the virtual codec inside the
// test's process: nothing is registered, no administrator rights are needed,
// and every other program keeps the machine's audio.
//   - the virtual codec is installed for this process only (VcInstallInProcess)
//     and given a machine with a keyword microphone;
//   - OrvWovApi.dll is loaded from its file and the object made by its own
//     DllGetClassObject, so the DLL needs no registration either;
//   - the client's code under test, ListenOnce, arms, is woken by the keyword
//     (which the test makes the virtual detector hear), reads one packet of
//     the speech and closes the stream;
//   - at the end nothing of the virtual codec is left alive.
// It runs the case in the multithreaded apartment, then in a single-threaded
// one: a client may call the DLL from either.
// Usage: in_process_test MACHINE.json [OrvWovApi.dll]
//   (by default the OrvWovApi.dll beside this program)
// Exit code 0 when every check passed, 1 otherwise.
#include <windows.h>
#include <objbase.h>
#include <mmreg.h>

#include <stdio.h>
#include <wchar.h>

#include "OrvWovApi.h"
#include "vcodec/vcodec.h"

namespace {

int g_failures = 0;

// One check: prints it, and counts it when it failed.
bool Check(bool ok, const char* what, HRESULT hr = S_OK)
{
    printf("%s %s", ok ? "ok  " : "FAIL", what);
    if (FAILED(hr) || !ok)
        printf(" (0x%08lX)", static_cast<unsigned long>(hr));
    printf("\n");
    if (!ok)
        ++g_failures;
    return ok;
}

// --- The client's own code under test -----------------------------------------

struct Heard
{
    unsigned int frames = 0; // in the first packet of the speech
    DWORD sampleRate = 0;
    WORD channels = 0;
};

// The client's listening step: arm, wait for the keyword (speak() makes it
// heard), read one packet of the speech after it, close. False when a step
// failed; *failedCall names it.
template <typename Speak>
bool ListenOnce(IOrvWovApi* api, Speak speak, Heard* heard, const char** failedCall, HRESULT* failedHr)
{
    HANDLE keyword = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE dataReady = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    bool ok = false;
    HRESULT hr = api->RegisterKeywordDetectedEvent(keyword);
    *failedCall = "RegisterKeywordDetectedEvent";
    if (SUCCEEDED(hr)) {
        hr = api->ArmKeywordSpotter();
        *failedCall = "ArmKeywordSpotter";
    }
    if (SUCCEEDED(hr)) {
        speak();
        *failedCall = "the keyword-detected event";
        hr = ::WaitForSingleObject(keyword, 10000) == WAIT_OBJECT_0 ? S_OK : HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    }
    api->UnregisterKeywordDetectedEvent(keyword);
    OrvWaveFormatEx* format = nullptr;
    if (SUCCEEDED(hr)) {
        unsigned int maxFrames = 0;
        hr = api->OpenBufferedSpeechStream(dataReady, &format, &maxFrames);
        *failedCall = "OpenBufferedSpeechStream";
    }
    if (format) {
        // The block is a WAVEFORMATEXTENSIBLE; its first fields are the record's.
        heard->sampleRate = format->nSamplesPerSec;
        heard->channels = format->nChannels;
        ::CoTaskMemFree(format);
    }
    if (SUCCEEDED(hr)) {
        *failedCall = "the data-ready event";
        if (::WaitForSingleObject(dataReady, 10000) != WAIT_OBJECT_0)
            hr = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
        unsigned char* data = nullptr;
        if (SUCCEEDED(hr)) {
            hr = api->GetBuffer(&data, &heard->frames);
            *failedCall = "GetBuffer";
        }
        if (SUCCEEDED(hr)) {
            hr = api->ReleaseBuffer(heard->frames);
            *failedCall = "ReleaseBuffer";
        }
        const HRESULT closed = api->CloseBufferedSpeechStream();
        if (SUCCEEDED(hr)) {
            hr = closed;
            *failedCall = "CloseBufferedSpeechStream";
        }
    }
    ok = SUCCEEDED(hr);
    *failedHr = hr;
    ::CloseHandle(dataReady);
    ::CloseHandle(keyword);
    return ok;
}

// --- The test -------------------------------------------------------------------

const wchar_t* g_machine = nullptr;
wchar_t g_dllPath[MAX_PATH] = L"";

// The object from the DLL's own class factory: the route that needs no
// registration (CoCreateInstance would look the class up in the registry).
HRESULT CreateFromDll(HMODULE dll, IOrvWovApi** api)
{
    auto getClassObject = reinterpret_cast<HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**)>(
        reinterpret_cast<void*>(::GetProcAddress(dll, "DllGetClassObject")));
    if (!getClassObject)
        return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    IClassFactory* factory = nullptr;
    HRESULT hr = getClassObject(CLSID_OrvWovApi, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (SUCCEEDED(hr)) {
        hr = factory->CreateInstance(nullptr, IID_IOrvWovApi, reinterpret_cast<void**>(api));
        factory->Release();
    }
    return hr;
}

void RunCase(const char* apartment)
{
    printf("case: %s\n", apartment);
    HRESULT hr = ::VcInstallInProcess();
    if (!Check(SUCCEEDED(hr), "the virtual codec installed in this process", hr))
        return;
    hr = ::VcLoadMachineFile(g_machine);
    if (!Check(SUCCEEDED(hr), "the machine loaded", hr)) {
        printf("     %s\n", ::VcLastError());
        ::VcRemoveInProcess();
        return;
    }
    HMODULE dll = ::LoadLibraryExW(g_dllPath, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (Check(dll != nullptr, "OrvWovApi.dll loaded", dll ? S_OK : HRESULT_FROM_WIN32(::GetLastError()))) {
        IOrvWovApi* api = nullptr;
        hr = CreateFromDll(dll, &api);
        if (Check(SUCCEEDED(hr), "the object made by the DLL's DllGetClassObject", hr)) {
            long supported = 0;
            hr = api->IsKwsSupported(&supported);
            Check(SUCCEEDED(hr) && supported == 1, "the keyword microphone found", hr);

            Heard heard;
            const char* failedCall = "";
            const bool listened = ListenOnce(
                api,
                [] {
                    BOOL signalled = FALSE;
                    ::VcHearKeyword(nullptr, nullptr, 0, &signalled);
                },
                &heard, &failedCall, &hr);
            Check(listened, listened ? "ListenOnce armed, was woken and read a packet" : failedCall, hr);
            Check(heard.frames > 0, "the packet holds speech");
            Check(heard.sampleRate == 16000 && heard.channels == 1, "the speech is 16 kHz mono");
            api->Release();
        }
        // DllCanUnloadNow says whether every object of the DLL is gone.
        auto canUnload = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
            reinterpret_cast<void*>(::GetProcAddress(dll, "DllCanUnloadNow")));
        Check(canUnload && canUnload() == S_OK, "OrvWovApi.dll holds no object any more");
        ::FreeLibrary(dll);
    }
    Check(::VcLiveObjects() == 0, "nothing of the virtual codec left alive");
    ::VcResetMachine();
    ::VcRemoveInProcess();
}

DWORD WINAPI SingleThreaded(void*)
{
    const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (Check(SUCCEEDED(hr), "a single-threaded apartment", hr)) {
        RunCase("single-threaded apartment");
        ::CoUninitialize();
    }
    return 0;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: in_process_test MACHINE.json [OrvWovApi.dll]\n");
        return 1;
    }
    g_machine = argv[1];
    if (argc == 3) {
        wcsncpy(g_dllPath, argv[2], MAX_PATH - 1);
    } else {
        const DWORD n = ::GetModuleFileNameW(nullptr, g_dllPath, MAX_PATH);
        wchar_t* slash = n ? wcsrchr(g_dllPath, L'\\') : nullptr;
        if (!slash || static_cast<size_t>(slash - g_dllPath) + 15 > MAX_PATH)
            return 1;
        wcscpy(slash + 1, L"OrvWovApi.dll");
    }

    HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (!Check(SUCCEEDED(hr), "the multithreaded apartment", hr))
        return 1;
    RunCase("multithreaded apartment");
    // Each single-threaded apartment installs the virtual codec for itself.
    HANDLE thread = ::CreateThread(nullptr, 0, SingleThreaded, nullptr, 0, nullptr);
    if (thread) {
        ::WaitForSingleObject(thread, INFINITE);
        ::CloseHandle(thread);
    }
    Check(thread != nullptr, "a thread for the single-threaded case ran");
    ::CoUninitialize();
    printf("%s\n", g_failures ? "FAILED" : "PASSED");
    return g_failures ? 1 : 0;
}
