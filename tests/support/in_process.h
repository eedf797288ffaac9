// The virtual codec and the DLL under test, installed in the test process
// only, so that the tests need nothing registered: no administrator rights, no
// change to the machine, the machine's own audio stack untouched.
//
// Every test program that uses the virtual codec links the GoogleTest
// environment of in_process_environment.cpp (orv_add_gtest does), which
// installs both for the multithreaded apartment before the first case and
// takes them back after the last:
// - the virtual codec's classes (CLSID_MMDeviceEnumerator and the driver
//   package's components) through VcInstallInProcess;
// - CLSID_OrvWovApi as a class object of the process whose CreateInstance
//   and LockServer go to the class factory of OrvWovApi.dll beside the test
//   program (its DllGetClassObject), so that CoCreateInstance reaches that
//   file, as a client's does, without its registration. The object keeps no
//   reference to the DLL's factory between calls, so the module's
//   DllCanUnloadNow still answers for the test's own objects only; the DLL is
//   loaded at the first creation and stays loaded.
// A class object registered in the multithreaded apartment is not seen by a
// single-threaded one under Wine (which does not honour REGCLS_AGILE): a
// thread that creates objects in a single-threaded apartment installs both for
// its apartment too (SingleThreadedApartment).
#pragma once

#include <windows.h>

namespace orv::test {

// Installs both for the calling thread's apartment: the multithreaded one for
// a thread in it or in none, else its single-threaded one. S_FALSE when
// they are installed there already.
HRESULT InstallInProcess();
// Takes back what InstallInProcess installed for the calling thread's
// apartment.
HRESULT RemoveInProcess();

// Whether the environment installed them for this process (false in the
// programs that test registration and the installation itself).
bool InstalledInProcess();

// Takes the process's installation back for the life of a scope, for a case
// that needs what only the registry serves: a class registered without a
// threading model, which COM creates in the process's main apartment (a class
// object registered in the process is created by the caller's apartment).
class RegistryOnly
{
public:
    RegistryOnly();
    ~RegistryOnly();
    RegistryOnly(const RegistryOnly&) = delete;
    RegistryOnly& operator=(const RegistryOnly&) = delete;

private:
    bool m_removed;
};

// COM initialised as a single-threaded apartment on the calling thread for a
// scope, with the virtual codec and the API class installed in it.
class SingleThreadedApartment
{
public:
    SingleThreadedApartment();
    ~SingleThreadedApartment();
    SingleThreadedApartment(const SingleThreadedApartment&) = delete;
    SingleThreadedApartment& operator=(const SingleThreadedApartment&) = delete;
    // The first failure of CoInitializeEx or of the installation.
    HRESULT hr() const { return m_hr; }

private:
    HRESULT m_hrInit;
    HRESULT m_hr;
};

} // namespace orv::test
