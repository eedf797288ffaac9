#include "support/trace_capture.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <utility>

#include "trace/trace.h"
#include "trace/trace_seam.h"

namespace orv::test {

namespace {

namespace trace = ::orv::trace;

// More arguments than any layout has: a message without its terminating null
// address would otherwise be read on for ever.
constexpr size_t kMaxArguments = 8;

struct StandIn
{
    std::recursive_mutex lock; // held while observers run, so that they see one order
    bool installed = false;
    trace::TraceSystemApi saved{};
    TraceRegistration registration;
    UCHAR level = 0;
    ULONG flags = 0;
    std::string (*check)(const WrittenTrace&) = nullptr;
    std::vector<std::string> problems;
    std::vector<std::function<void(const WrittenTrace&)>*> observers;
    bool recording = false;
    std::vector<WrittenTrace> records;
    std::function<void(const WrittenTrace&)> hook;
    UINT64 sequence = 0;
};

StandIn& State()
{
    // Never destroyed: threads may still write while the process ends.
    static StandIn* state = new StandIn;
    return *state;
}

ULONG WINAPI StandInRegister(WMIDPREQUEST callback, PVOID context, LPCGUID control, ULONG count,
                             PTRACE_GUID_REGISTRATION registrations, LPCWSTR imagePath, LPCWSTR resource,
                             PTRACEHANDLE handle)
{
    StandIn& s = State();
    std::lock_guard hold(s.lock);
    TraceRegistration& r = s.registration;
    ++r.calls;
    r.callback = callback;
    r.context = context;
    r.controlGuid = control ? *control : GUID{};
    r.guidCount = count;
    r.traceGuid = count && registrations ? *registrations[0].Guid : GUID{};
    r.imagePathNull = imagePath == nullptr;
    r.resourceNull = resource == nullptr;
    *handle = TraceCapture::kRegistrationHandle;
    return ERROR_SUCCESS;
}
ULONG WINAPI StandInUnregister(TRACEHANDLE handle)
{
    StandIn& s = State();
    std::lock_guard hold(s.lock);
    ++s.registration.unregisterCalls;
    s.registration.unregisteredHandle = handle;
    return ERROR_SUCCESS;
}
TRACEHANDLE WINAPI StandInLoggerHandle(PVOID)
{
    return TraceCapture::kSessionHandle;
}
UCHAR WINAPI StandInEnableLevel(TRACEHANDLE)
{
    return State().level;
}
ULONG WINAPI StandInEnableFlags(TRACEHANDLE)
{
    return State().flags;
}

ULONG __cdecl StandInTraceMessage(TRACEHANDLE logger, ULONG flags, LPCGUID unit, USHORT number, ...)
{
    WrittenTrace m;
    m.unit = unit ? *unit : GUID{};
    m.number = number;
    m.logger = logger;
    m.messageFlags = flags;
    m.thread = ::GetCurrentThreadId();
    va_list ap;
    va_start(ap, number);
    for (size_t i = 0; i <= kMaxArguments; ++i) {
        const void* p = va_arg(ap, const void*);
        if (!p)
            break;
        const size_t size = va_arg(ap, size_t);
        const auto* bytes = static_cast<const BYTE*>(p);
        m.args.emplace_back(bytes, bytes + size);
    }
    va_end(ap);

    StandIn& s = State();
    std::function<void(const WrittenTrace&)> hook;
    {
        std::lock_guard hold(s.lock);
        m.sequence = ++s.sequence;
        if (s.check) {
            std::string problem = unit ? s.check(m) : "a message without a unit GUID";
            if (!problem.empty())
                s.problems.push_back(std::move(problem));
        }
        for (auto* observer : s.observers)
            (*observer)(m);
        if (s.recording) {
            s.records.push_back(m);
            hook = s.hook;
        }
    }
    if (hook)
        hook(m);
    return ERROR_SUCCESS;
}

} // namespace

namespace trace_stand_in {

bool Install()
{
    StandIn& s = State();
    std::lock_guard hold(s.lock);
    if (s.installed)
        return false;
    s.saved = trace::g_traceSystemApi;
    trace::g_traceSystemApi = {StandInRegister,    StandInUnregister,  StandInLoggerHandle,
                               StandInEnableLevel, StandInEnableFlags, StandInTraceMessage};
    s.installed = true;
    s.registration = {};
    s.level = 0;
    s.flags = 0;
    return true;
}

void Uninstall()
{
    StandIn& s = State();
    std::lock_guard hold(s.lock);
    if (!s.installed)
        return;
    trace::g_traceSystemApi = s.saved;
    s.installed = false;
}

void SetCheck(std::string (*check)(const WrittenTrace& message))
{
    StandIn& s = State();
    std::lock_guard hold(s.lock);
    s.check = check;
}

std::vector<std::string> TakeProblems()
{
    StandIn& s = State();
    std::lock_guard hold(s.lock);
    return std::exchange(s.problems, {});
}

bool Installed()
{
    StandIn& s = State();
    std::lock_guard hold(s.lock);
    return s.installed && trace::g_traceSystemApi.TraceMessage == StandInTraceMessage;
}

UCHAR Level()
{
    return State().level;
}

ULONG Flags()
{
    return State().flags;
}

bool IsWideString(const std::vector<BYTE>& bytes)
{
    if (bytes.size() < sizeof(WCHAR) || bytes.size() % sizeof(WCHAR) != 0)
        return false;
    const size_t n = bytes.size() / sizeof(WCHAR);
    for (size_t i = 0; i < n; ++i) {
        WCHAR c;
        std::memcpy(&c, bytes.data() + i * sizeof(WCHAR), sizeof(c));
        if ((c == 0) != (i == n - 1))
            return false;
    }
    return true;
}

UINT64 Written()
{
    StandIn& s = State();
    std::lock_guard hold(s.lock);
    return s.sequence;
}

} // namespace trace_stand_in

INT32 WrittenTrace::Int(size_t i) const
{
    INT32 value = 0;
    if (i < args.size() && args[i].size() == sizeof(value))
        std::memcpy(&value, args[i].data(), sizeof(value));
    return value;
}

UINT64 WrittenTrace::Value64(size_t i) const
{
    UINT64 value = 0;
    if (i < args.size() && args[i].size() == sizeof(value))
        std::memcpy(&value, args[i].data(), sizeof(value));
    return value;
}

std::wstring WrittenTrace::String(size_t i) const
{
    if (i >= args.size() || !trace_stand_in::IsWideString(args[i]))
        return L"";
    return std::wstring(reinterpret_cast<const WCHAR*>(args[i].data()), args[i].size() / sizeof(WCHAR) - 1);
}

TraceCapture::TraceCapture(UCHAR level, ULONG flags)
{
    StandIn& s = State();
    {
        std::lock_guard hold(s.lock);
        s.records.clear();
        s.hook = nullptr;
        s.recording = true;
    }
    m_installed = trace_stand_in::Install();
    if (m_installed)
        trace::TraceStart();
    if (level != 0) {
        Enable(level, flags);
        m_enabled = !m_installed;
    }
}

TraceCapture::~TraceCapture()
{
    StandIn& s = State();
    if (m_installed) {
        trace::TraceStop();
        trace_stand_in::Uninstall();
    } else if (m_enabled) {
        // Back to what the trace check enables.
        Enable(trace::TRACE_LEVEL_MIN, 0xFFFFFFFF);
    }
    std::lock_guard hold(s.lock);
    s.recording = false;
    s.hook = nullptr;
    s.records.clear();
}

ULONG TraceCapture::Enable(UCHAR level, ULONG flags)
{
    StandIn& s = State();
    WMIDPREQUEST callback = nullptr;
    PVOID context = nullptr;
    {
        std::lock_guard hold(s.lock);
        s.level = level;
        s.flags = flags;
        callback = s.registration.callback;
        context = s.registration.context;
    }
    ULONG size = 123;
    WNODE_HEADER header = {};
    return callback ? callback(WMI_ENABLE_EVENTS, context, &size, &header) : ERROR_NOT_READY;
}

std::vector<WrittenTrace> TraceCapture::Records()
{
    StandIn& s = State();
    std::lock_guard hold(s.lock);
    return s.records;
}

std::vector<USHORT> TraceCapture::Numbers(const GUID& unit)
{
    std::vector<USHORT> numbers;
    for (const WrittenTrace& r : Records())
        if (IsEqualGUID(r.unit, unit))
            numbers.push_back(r.number);
    return numbers;
}

bool TraceCapture::Has(const GUID& unit, USHORT number)
{
    return !Of(unit, number).empty();
}

std::vector<WrittenTrace> TraceCapture::Of(const GUID& unit, USHORT number)
{
    std::vector<WrittenTrace> found;
    for (WrittenTrace& r : Records())
        if (r.Is(unit, number))
            found.push_back(std::move(r));
    return found;
}

WrittenTrace TraceCapture::One(const GUID& unit, USHORT number)
{
    const auto found = Of(unit, number);
    EXPECT_EQ(found.size(), 1u) << "messages " << number;
    return found.empty() ? WrittenTrace{} : found.back();
}

std::vector<WrittenTrace> TraceCapture::Api(USHORT number)
{
    return Of(trace::kApiUnit, number);
}

std::vector<WrittenTrace> TraceCapture::Stream(USHORT number)
{
    return Of(trace::kStreamUnit, number);
}

std::vector<WrittenTrace> TraceCapture::Messages(USHORT number) const
{
    std::vector<WrittenTrace> found;
    for (WrittenTrace& r : Records())
        if (r.number == number)
            found.push_back(std::move(r));
    return found;
}

size_t TraceCapture::Count()
{
    StandIn& s = State();
    std::lock_guard hold(s.lock);
    return s.records.size();
}

void TraceCapture::Clear()
{
    StandIn& s = State();
    std::lock_guard hold(s.lock);
    s.records.clear();
}

void TraceCapture::SetHook(std::function<void(const WrittenTrace&)> hook)
{
    StandIn& s = State();
    std::lock_guard hold(s.lock);
    s.hook = std::move(hook);
}

TraceRegistration TraceCapture::Registration()
{
    StandIn& s = State();
    std::lock_guard hold(s.lock);
    return s.registration;
}

TraceObserver::TraceObserver(std::function<void(const WrittenTrace&)> callback) : m_callback(std::move(callback))
{
    StandIn& s = State();
    std::lock_guard hold(s.lock);
    s.observers.push_back(&m_callback);
}

TraceObserver::~TraceObserver()
{
    // Waits for a callback that runs on another thread.
    StandIn& s = State();
    std::lock_guard hold(s.lock);
    std::erase(s.observers, &m_callback);
}

} // namespace orv::test
