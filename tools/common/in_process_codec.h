// The tools on a virtual machine in their own process (wovctl and the demo,
// --virtual-codec MACHINE): the virtual codec installed for this process only
// (VcInstallInProcess), the machine loaded, and OrvWovApi.dll beside the
// program reached through its own DllGetClassObject, without its
// registration. Nothing outside the process changes, so a user without
// administrator rights and without the hardware can run the tools on Windows.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <string>

namespace orv::tools {

// The MACHINE that names the prefix's default machine (vcodec-params machine)
// instead of a description file.
inline constexpr char kDefaultMachineName[] = "default";

class InProcessCodec
{
public:
    enum class Failure
    {
        None,
        File,   // a file is missing or does not load: the codec, the machine
        Object, // the DLL's class object could not be had or registered
        Call,   // a call of COM or of the virtual codec failed
    };

    InProcessCodec() = default;
    InProcessCodec(const InProcessCodec&) = delete;
    InProcessCodec& operator=(const InProcessCodec&) = delete;
    // Takes back what Start registered; the DLLs stay loaded until the
    // process ends (threads of their objects may still be ending).
    ~InProcessCodec();

    // machine: a description file, or kDefaultMachineName. A machine loaded
    // from a file hears the keyword spoken from outside (vcodec-params hear)
    // when hearFromOutside is set, as the default machine always does. On
    // failure *error says what and why, and nothing stays registered.
    Failure Start(const std::wstring& machine, bool hearFromOutside, std::string* error);

    const std::wstring& codecPath() const { return m_codecPath; }
    const std::wstring& dllPath() const { return m_dllPath; }
    HRESULT failure() const { return m_hr; }

private:
    Failure Fail(Failure kind, HRESULT hr, const std::string& what, std::string* error);
    // Takes back the class object and the virtual codec's installation.
    void Uninstall();

    std::wstring m_codecPath, m_dllPath;
    HRESULT m_hr = S_OK;
    bool m_com = false;
    bool m_installed = false;
    HMODULE m_codec = nullptr;
    IUnknown* m_factory = nullptr;
    DWORD m_cookie = 0;
};

} // namespace orv::tools
