// What this process holds, counted from inside it, and what the product holds
// besides: the handles (probed value by value, since Wine's
// GetProcessHandleCount answers 0), the threads, the private memory, the
// module's lock and the arming mutex. The reliability tests take a census
// before and after the work they check and compare the two.
//
// Wine itself leaves handles behind in one case: a CoCreateInstance with a
// context that includes CLSCTX_LOCAL_SERVER for a class that is registered
// nowhere fails with REGDB_E_CLASSNOTREG and leaves two registry-key handles
// to HKCR\Wow6432Node open (docs/ARCHITECTURE.md). The census tells those
// apart by type and name, and ActivationWatch counts the activations of the
// product that end that way, so that exactly Wine's share is allowed for.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace orv::test {

struct HandleInfo
{
    HANDLE handle = nullptr;
    std::wstring type; // "Event", "Key", ...
    std::wstring name; // the object's name, "" for an unnamed one
};

struct Census
{
    std::vector<HANDLE> handles;
    ULONG threads = 0;
    SIZE_T privateBytes = 0;
};

Census TakeCensus();

// The handles of `after` that `before` did not have, with their type and name.
std::vector<HandleInfo> NewHandles(const Census& before, const Census& after);

// A handle that Wine's failed activation of an unregistered class leaves open.
bool IsWineActivationLeftover(const HandleInfo& handle);
// Handles Wine leaves per such activation (measured: 2).
inline constexpr size_t kWineHandlesPerUnregisteredActivation = 2;
// What the platform the test runs on leaves per such activation: Wine's two,
// none on Windows.
size_t HandlesPerUnregisteredActivation();

// Checks that `after` holds what `before` did, allowing the platform's
// handles for `wineActivations` unregistered activations, what its own
// threads open and close meanwhile (BackgroundAllowance: nothing under Wine)
// and `slackBytes` of private memory. The text tells what differs ("" when
// nothing does).
std::wstring CompareCensus(const Census& before, const Census& after, size_t wineActivations,
                           SIZE_T slackBytes = SIZE_T{8} << 20);

// Counts the product's CoCreateInstance calls that fail because the class is
// registered nowhere while the context includes a local server: the calls
// after which Wine leaves its handles. It watches the import of every loaded
// module named OrvWovApi.dll and of this executable (for white-box tests);
// one watch at a time.
class ActivationWatch
{
public:
    ActivationWatch();
    ~ActivationWatch();
    ActivationWatch(const ActivationWatch&) = delete;
    ActivationWatch& operator=(const ActivationWatch&) = delete;

    size_t UnregisteredActivations() const;
    void Reset();
};

// Which module made a handle: the product's DLL or the virtual codec's, each
// counted through its own imports of the functions that open handles (its
// static C++ runtime included). A handle that appears in a census and neither
// made was opened by the platform (Wine) on the way.
class HandleWatch
{
public:
    HandleWatch();
    ~HandleWatch();
    HandleWatch(const HandleWatch&) = delete;
    HandleWatch& operator=(const HandleWatch&) = delete;

    // "OrvWovApi.dll", "OrvVirtualCodec.dll", either with " runtime" when
    // its static C++ runtime made it, or "" for another opener.
    std::string MadeBy(HANDLE h) const;
};

// Like CompareCensus, for the end of a multithreaded run, by maker: a new
// handle that neither the product nor the virtual codec made is the
// platform's (Wine keeps per-thread objects of its COM and RPC layers for a
// thread that used them) and is only counted into *platformHandles; one that
// the virtual codec's static runtime made (winpthreads keeps an event for a
// lock it once found contended) only into *codecRuntimeHandles. Every handle
// the product made, and every one the virtual codec's own code made, must be
// closed.
std::wstring CompareCensusByMaker(const Census& before, const Census& after, size_t wineActivations,
                                  const HandleWatch& watch, size_t* platformHandles, size_t* codecRuntimeHandles,
                                  SIZE_T slackBytes = SIZE_T{16} << 20);

// Whether another thread can take the arming mutex at once (also true when no
// handle to it exists any more): the one of OwnArmingMutex while one lives.
bool ArmingMutexFree();

// Gives the product's arming mutex a name of this process's own while it
// lives: the name is machine-wide, so another process of the machine that
// arms would otherwise make a check that the product left it free fail. It
// patches the imports of CreateMutexW and OpenMutexW of OrvWovApi.dll (beside
// the program, loaded for it) and of this executable (for white-box runs), and
// renames only that one name. One at a time.
class OwnArmingMutex
{
public:
    OwnArmingMutex();
    ~OwnArmingMutex();
    OwnArmingMutex(const OwnArmingMutex&) = delete;
    OwnArmingMutex& operator=(const OwnArmingMutex&) = delete;

    static const std::wstring& Name();
};

} // namespace orv::test
