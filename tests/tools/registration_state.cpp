#include "registration_state.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "wov_client.h"
#include "wovctl_runner.h"

namespace orv::test {
namespace {

constexpr wchar_t kServerKey[] = L"Software\\Classes\\CLSID\\{3B7E2C41-9D05-4E6A-8F12-C0A4D7E95B36}\\InprocServer32";
constexpr wchar_t kTypeLibKey[] = L"Software\\Classes\\TypeLib\\{6C1D8E27-F4B9-4A03-9E5D-21B7C3A8F460}";

std::string Server(HKEY root)
{
    wchar_t value[1024];
    DWORD size = sizeof(value);
    if (::RegGetValueW(root, kServerKey, nullptr, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
        return "";
    return orv::tools::Utf8(value);
}

// The DLL that was registered, or the test programs' own when it is gone.
std::wstring DllToRegister(const std::string& path)
{
    const std::wstring wide = orv::tools::Wide(path);
    return !wide.empty() && ::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES
               ? wide
               : TestProgramFolder() + L"OrvWovApi.dll";
}

void Wovctl(std::vector<std::wstring> args, bool user)
{
    if (user)
        args.push_back(L"--user");
    args.push_back(L"-q");
    const auto run = RunWovctl(args);
    EXPECT_EQ(0, run.exitCode) << "restoring the registration: " << run.out << run.err;
}

void Put(bool user, const std::string& wanted, const std::string& now, bool whole = true)
{
    if (wanted == now && whole)
        return;
    // A case may have written part of a registration by hand: registered
    // whole first, the DLL's own unregistration then takes all of it away.
    Wovctl({L"register", L"--dll", DllToRegister(wanted)}, user);
    if (wanted.empty())
        Wovctl({L"unregister", L"--dll", DllToRegister(wanted)}, user);
}

} // namespace

RegistrationState RegistrationState::Now()
{
    return {Server(HKEY_LOCAL_MACHINE), Server(HKEY_CURRENT_USER), RegistryKeyExists(HKEY_LOCAL_MACHINE, kTypeLibKey)};
}

void RegistrationState::Restore() const
{
    const RegistrationState now = Now();
    Put(true, user, now.user);
    if (ProcessIsElevated())
        Put(false, machine, now.machine, now.machineTypeLibrary || !machineTypeLibrary);
    EXPECT_EQ(*this, Now()) << "the registration is not what it was before the case";
}

} // namespace orv::test
