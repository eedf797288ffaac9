// The registration of OrvWovApi as a case finds it, and the same again when it
// ends: the cases that register or unregister the DLL leave the machine and
// the user as they were, whatever was registered before.
#pragma once

#include <string>

namespace orv::test {

struct RegistrationState
{
    std::string machine; // the machine-wide class's InprocServer32, "" when not registered
    std::string user;    // the same per user
    // Whether the type library is registered machine-wide: Wine registers and
    // unregisters it machine-wide for a per-user registration too.
    bool machineTypeLibrary = false;

    static RegistrationState Now();

    // Registers or unregisters with wovctl until the registration is this one
    // again (machine-wide only where the process may change it).
    void Restore() const;

    bool operator==(const RegistrationState&) const = default;
};

} // namespace orv::test
