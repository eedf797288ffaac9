// The module's trace provider seen through the trace unit's seam (Wine's ETW
// is all stubs): one stand-in for the system's ETW functions that keeps what
// the provider registered, answers the level and flags a controller enabled,
// and passes every message written to the trace check (trace_check.h, in the
// programs that link the product library) and to whoever watches: a
// TraceCapture that records them, or a TraceObserver that is called back.
#pragma once

#include <windows.h>
#include <evntrace.h>

#include <functional>
#include <string>
#include <vector>

namespace orv::test {

// One message as the module wrote it.
struct WrittenTrace
{
    GUID unit{};
    USHORT number = 0;
    std::vector<std::vector<BYTE>> args; // each argument's bytes, in order
    TRACEHANDLE logger = 0;              // the session it was written to
    ULONG messageFlags = 0;
    DWORD thread = 0;    // the writing thread
    UINT64 sequence = 0; // 1, 2, ... in the order written

    // Argument i read as a 32-bit integer, a 64-bit value or a wide string.
    INT32 Int(size_t i) const;
    UINT64 Value64(size_t i) const;
    std::wstring String(size_t i) const;
    bool Is(const GUID& u, USHORT n) const { return IsEqualGUID(unit, u) && number == n; }
};
using TraceRecord = WrittenTrace;

// What the provider registered with the stand-in, and its unregistration.
struct TraceRegistration
{
    int calls = 0;
    WMIDPREQUEST callback = nullptr;
    PVOID context = nullptr;
    GUID controlGuid{};
    ULONG guidCount = 0;
    GUID traceGuid{};
    bool imagePathNull = false;
    bool resourceNull = false;
    int unregisterCalls = 0;
    TRACEHANDLE unregisteredHandle = 0;
};

// Records the messages written while it lives (one at a time per process).
// Where the trace check runs the provider (every program that links the
// product library), the provider stays started; a level other than 0 enables
// it with that level and those flags for the capture's life instead of the
// check's level 4 with every flag. Elsewhere (the provider's own tests) the
// capture puts the stand-in in place, starts the provider, enables it with a
// level other than 0, and stops it and takes the stand-in away at its end.
class TraceCapture
{
public:
    static constexpr TRACEHANDLE kRegistrationHandle = 0x7E5701;
    static constexpr TRACEHANDLE kSessionHandle = 0x7E5702;

    explicit TraceCapture(UCHAR level = 0, ULONG flags = 0);
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // What a controller's enable request does (control code 4): the provider
    // asks the stand-in for the level and flags.
    static ULONG Enable(UCHAR level, ULONG flags);

    static std::vector<WrittenTrace> Records();
    static std::vector<USHORT> Numbers(const GUID& unit);
    static bool Has(const GUID& unit, USHORT number);
    static std::vector<WrittenTrace> Of(const GUID& unit, USHORT number);
    // The one message of a number; a failure when there is none or several.
    static WrittenTrace One(const GUID& unit, USHORT number);
    // The messages of the API and the stream unit of one number.
    static std::vector<WrittenTrace> Api(USHORT number);
    static std::vector<WrittenTrace> Stream(USHORT number);
    // The messages of one number, whatever their unit, and all of them.
    std::vector<WrittenTrace> Messages(USHORT number) const;
    std::vector<WrittenTrace> Messages() const { return Records(); }
    static size_t Count();
    static void Clear();
    // Called on the writing thread for every message, outside the capture's
    // lock; it must not call GoogleTest.
    static void SetHook(std::function<void(const WrittenTrace&)> hook);
    static TraceRegistration Registration();

private:
    bool m_installed = false; // the stand-in was put in place for this capture
    bool m_enabled = false;   // the level was changed for this capture
};

// Calls back for every message written while it lives, on the writing thread,
// after the message was checked. The callback must not call GoogleTest: the
// writer may be any thread of the process.
class TraceObserver
{
public:
    explicit TraceObserver(std::function<void(const WrittenTrace&)> callback);
    ~TraceObserver();
    TraceObserver(const TraceObserver&) = delete;
    TraceObserver& operator=(const TraceObserver&) = delete;

private:
    std::function<void(const WrittenTrace&)> m_callback;
};

namespace trace_stand_in {

// For the trace check: puts the stand-in in place of the system's functions
// (false when it is already), takes it away again, and the check of each
// message: a function that answers what is wrong with it ("" when nothing).
bool Install();
void Uninstall();
void SetCheck(std::string (*check)(const WrittenTrace& message));
// The problems the check found since the last call.
std::vector<std::string> TakeProblems();
// Whether the stand-in is in place.
bool Installed();
// The level and flags the stand-in answers now.
UCHAR Level();
ULONG Flags();
// Messages written through the stand-in so far.
UINT64 Written();
// Whether an argument's bytes are a wide string: its code units up to and
// including the one terminating zero, nothing more.
bool IsWideString(const std::vector<BYTE>& bytes);

} // namespace trace_stand_in

} // namespace orv::test
