#include "in_process_codec.h"

#include <objbase.h>

#include "files.h"
#include "hresult_names.h"
#include "wov_client.h"

namespace orv::tools {
namespace {

// REGCLS_AGILE, which mingw-w64 does not declare: Windows then hands the class
// object to every apartment of the process.
constexpr DWORD kRegclsAgile = 0x10;

std::wstring ProgramFolder()
{
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (n == 0 || n == MAX_PATH)
        return {};
    std::wstring p(path, n);
    return p.substr(0, p.find_last_of(L"\\/") + 1);
}

bool IsFile(const std::wstring& path)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The virtual codec beside the program (the build, the test bundle), or in
// the vcodec folder beside the program's folder (the client kit).
std::wstring FindCodec()
{
    const std::wstring folder = ProgramFolder();
    for (const wchar_t* place : {L"OrvVirtualCodec.dll", L"..\\vcodec\\OrvVirtualCodec.dll"}) {
        wchar_t full[MAX_PATH];
        const DWORD n = ::GetFullPathNameW((folder + place).c_str(), MAX_PATH, full, nullptr);
        if (n != 0 && n < MAX_PATH && IsFile(full))
            return full;
    }
    return {};
}

template <typename T>
T Export(HMODULE module, const char* name)
{
    return reinterpret_cast<T>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

} // namespace

InProcessCodec::~InProcessCodec()
{
    Uninstall();
    if (m_com)
        ::CoUninitialize();
}

void InProcessCodec::Uninstall()
{
    if (m_cookie)
        ::CoRevokeClassObject(m_cookie);
    m_cookie = 0;
    if (m_factory)
        m_factory->Release();
    m_factory = nullptr;
    if (m_installed)
        if (auto remove = Export<HRESULT(WINAPI*)()>(m_codec, "VcRemoveInProcess"))
            remove();
    m_installed = false;
}

InProcessCodec::Failure InProcessCodec::Fail(Failure kind, HRESULT hr, const std::string& what, std::string* error)
{
    m_hr = hr;
    *error = what;
    Uninstall();
    return kind;
}

InProcessCodec::Failure InProcessCodec::Start(const std::wstring& machine, bool hearFromOutside, std::string* error)
{
    m_codecPath = FindCodec();
    if (m_codecPath.empty())
        return Fail(Failure::File, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
                    "the virtual codec OrvVirtualCodec.dll is neither beside " + Utf8(ProgramFolder().c_str()) +
                        " nor in its ..\\vcodec folder",
                    error);
    m_codec = ::LoadLibraryExW(m_codecPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!m_codec) {
        const DWORD why = ::GetLastError();
        return Fail(Failure::File, HRESULT_FROM_WIN32(why),
                    Utf8(m_codecPath.c_str()) + " does not load: " + SystemErrorText(why), error);
    }
    auto install = Export<HRESULT(WINAPI*)()>(m_codec, "VcInstallInProcess");
    auto load = Export<HRESULT(WINAPI*)(const wchar_t*)>(m_codec, "VcLoadMachineFile");
    auto lastError = Export<const char*(WINAPI*)()>(m_codec, "VcLastError");
    auto hear = Export<HRESULT(WINAPI*)()>(m_codec, "VcHearKeywordFromOutside");
    if (!install || !load || !lastError || !hear)
        return Fail(Failure::File, HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND),
                    Utf8(m_codecPath.c_str()) + " lacks the virtual codec's control functions", error);

    // The class object is registered from this thread, which stays in the
    // multithreaded apartment (the tools' own) until the end.
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(com))
        return Fail(Failure::Call, com, "CoInitializeEx failed: " + FormatHResult(com), error);
    m_com = true;

    HRESULT hr = install();
    if (FAILED(hr))
        return Fail(Failure::Call, hr, "VcInstallInProcess failed: " + FormatHResult(hr), error);
    m_installed = true;
    if (Utf8(machine.c_str()) != kDefaultMachineName) {
        hr = load(machine.c_str());
        if (FAILED(hr)) {
            std::string said = lastError();
            if (said.empty())
                said = HRESULT_FACILITY(hr) == FACILITY_WIN32 ? SystemErrorText(HRESULT_CODE(hr)) : FormatHResult(hr);
            return Fail(Failure::File, hr, "the machine description " + Utf8(machine.c_str()) + " does not load: " + said,
                        error);
        }
        if (hearFromOutside && FAILED(hr = hear()))
            return Fail(Failure::Call, hr, "VcHearKeywordFromOutside failed: " + FormatHResult(hr), error);
    }

    m_dllPath = ProgramFolder() + L"OrvWovApi.dll";
    HMODULE dll = ::LoadLibraryExW(m_dllPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!dll) {
        const DWORD why = ::GetLastError();
        return Fail(Failure::Object, HRESULT_FROM_WIN32(why),
                    Utf8(m_dllPath.c_str()) + " does not load: " + SystemErrorText(why), error);
    }
    auto getClassObject = Export<HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**)>(dll, "DllGetClassObject");
    if (!getClassObject)
        return Fail(Failure::Object, HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND),
                    Utf8(m_dllPath.c_str()) + " has no DllGetClassObject", error);
    hr = getClassObject(CLSID_OrvWovApi, IID_IClassFactory, reinterpret_cast<void**>(&m_factory));
    if (FAILED(hr))
        return Fail(Failure::Object, hr, "DllGetClassObject(CLSID_OrvWovApi) failed: " + FormatHResult(hr), error);
    // CoCreateInstance in this process finds the class here before the
    // registry, so the tools' COM code stays the one they use on hardware.
    hr = ::CoRegisterClassObject(CLSID_OrvWovApi, m_factory, CLSCTX_INPROC_SERVER,
                                 REGCLS_MULTIPLEUSE | kRegclsAgile, &m_cookie);
    if (FAILED(hr))
        return Fail(Failure::Object, hr, "CoRegisterClassObject(CLSID_OrvWovApi) failed: " + FormatHResult(hr),
                    error);
    return Failure::None;
}

} // namespace orv::tools
