// The module's Event Tracing for Windows provider (classic provider interface).
//
// A trace statement names a flag bit, its source unit's message GUID and a
// message number, and carries its arguments by address and size: the module
// builds no text. The text argument of each ORV_TRACE_* statement exists only in
// the source, for the message catalogue; it is not compiled into the module.
//
// Message numbers are unique within a unit and never change: a reader of the
// trace knows a message by its number. The API unit spans several files; the
// statements of each file lie in the ranges listed for it, which still follow
// where the statements were first written, and a new statement of a file
// takes a free number in one of its ranges:
//   api/lifecycle               10..14  23..59
//   detection/arming_mutex      15..22  251..251  255..259  950..959
//   common/object_lock          60..69
//   detection/keyword_endpoint  70..99  200..239  263..263  310..399  503..509
//   common/client_events        100..109
//   api/events                  110..199
//   api/arming                  240..250  252..254  260..262  264..299
//   detection/worker            300..309
//   api/stream_methods          400..499
//   settings/settings           500..502  510..599
//   settings/training           600..699
//   settings/recording          700..799
//   settings/admin              800..899
//   adapter/adapter             900..949
//   detection/topology_walk     960..969
// The module unit has 10 (start-up) and 11 (shut-down); the stream unit numbers
// from 10 upward.
#pragma once

#include <windows.h>
#include <evntrace.h>

#include <cstdint>

namespace orv::trace {

// Flag bits that a trace controller selects statements with.
enum : ULONG
{
    TRACE_ERROR = 0x01,
    TRACE_WARNING = 0x02,
    TRACE_INFO = 0x08,
    TRACE_FUNCTION = 0x10,
    TRACE_STREAM = 0x20,
};

// Every statement writes at the information level.
inline constexpr UCHAR TRACE_LEVEL_MIN = 4;

// The provider's one control block.
struct TraceControlBlock
{
    TraceControlBlock* Next;
    TRACEHANDLE RegistrationHandle;
    TRACEHANDLE Logger;
    UCHAR FlagsLen;
    UCHAR Level;
    USHORT Options;
    ULONG Flags;
    const GUID* ControlGuid;
};

// Points at the control block while tracing runs, and at itself otherwise.
extern void* volatile g_pCurrentBlock;

// The value of g_pCurrentBlock while tracing has not started: its own address.
inline void* NotStartedMarker() noexcept
{
    return const_cast<void**>(&g_pCurrentBlock);
}

// Control GUID of the provider and message GUIDs of the source units.
extern const GUID kControlGuid;
extern const GUID kModuleUnit;
extern const GUID kApiUnit;
extern const GUID kStreamUnit;

void TraceStart();
void TraceStop();
ULONG WINAPI TraceControlCallback(WMIDPREQUESTCODE requestCode, PVOID context, ULONG* pBufferSize, PVOID buffer);

// The guard: three plain memory tests, no call and no lock.
inline bool TraceEnabled(ULONG flag) noexcept
{
    void* current = g_pCurrentBlock;
    if (current == NotStartedMarker())
        return false;
    const auto* block = static_cast<const TraceControlBlock*>(current);
    return (block->Flags & flag) != 0 && block->Level >= TRACE_LEVEL_MIN;
}

inline TRACEHANDLE CurrentLogger() noexcept
{
    return static_cast<const TraceControlBlock*>(g_pCurrentBlock)->Logger;
}

// The emitting routines, one per argument layout. A NULL string is written as
// the wide string "NULL".
void Emit(TRACEHANDLE logger, USHORT number, const GUID& unit);
void EmitI(TRACEHANDLE logger, USHORT number, const GUID& unit, INT32 a);
void EmitS(TRACEHANDLE logger, USHORT number, const GUID& unit, const WCHAR* s);
void EmitSI(TRACEHANDLE logger, USHORT number, const GUID& unit, const WCHAR* s, INT32 a);
void EmitSSI(TRACEHANDLE logger, USHORT number, const GUID& unit, const WCHAR* s1, const WCHAR* s2, INT32 a);
void EmitII(TRACEHANDLE logger, USHORT number, const GUID& unit, INT32 a, INT32 b);
void EmitIII(TRACEHANDLE logger, USHORT number, const GUID& unit, INT32 a, INT32 b, INT32 c);
void EmitIPI(TRACEHANDLE logger, USHORT number, const GUID& unit, INT32 a, UINT64 p, INT32 b);
void EmitP(TRACEHANDLE logger, USHORT number, const GUID& unit, UINT64 p);
void EmitPI(TRACEHANDLE logger, USHORT number, const GUID& unit, UINT64 p, INT32 a);

template <typename T>
inline UINT64 AsP(T* p) noexcept
{
    return reinterpret_cast<UINT64>(p);
}

} // namespace orv::trace

// Trace statements. `text` documents the message for the catalogue only.
#define ORV_TRACE_GUARD(flag) if (::orv::trace::TraceEnabled(::orv::trace::flag))
#define ORV_TRACE(flag, unit, number, text)                                                                            \
    do {                                                                                                               \
        ORV_TRACE_GUARD(flag)::orv::trace::Emit(::orv::trace::CurrentLogger(), number, ::orv::trace::unit);            \
    } while (0)
#define ORV_TRACE_I(flag, unit, number, text, a)                                                                       \
    do {                                                                                                               \
        ORV_TRACE_GUARD(flag)::orv::trace::EmitI(::orv::trace::CurrentLogger(), number, ::orv::trace::unit,            \
                                                 static_cast<INT32>(a));                                               \
    } while (0)
#define ORV_TRACE_S(flag, unit, number, text, s)                                                                       \
    do {                                                                                                               \
        ORV_TRACE_GUARD(flag)::orv::trace::EmitS(::orv::trace::CurrentLogger(), number, ::orv::trace::unit, s);        \
    } while (0)
#define ORV_TRACE_SI(flag, unit, number, text, s, a)                                                                   \
    do {                                                                                                               \
        ORV_TRACE_GUARD(flag)::orv::trace::EmitSI(::orv::trace::CurrentLogger(), number, ::orv::trace::unit, s,        \
                                                  static_cast<INT32>(a));                                              \
    } while (0)
#define ORV_TRACE_SSI(flag, unit, number, text, s1, s2, a)                                                             \
    do {                                                                                                               \
        ORV_TRACE_GUARD(flag)::orv::trace::EmitSSI(::orv::trace::CurrentLogger(), number, ::orv::trace::unit, s1, s2,  \
                                                   static_cast<INT32>(a));                                             \
    } while (0)
#define ORV_TRACE_II(flag, unit, number, text, a, b)                                                                   \
    do {                                                                                                               \
        ORV_TRACE_GUARD(flag)::orv::trace::EmitII(::orv::trace::CurrentLogger(), number, ::orv::trace::unit,           \
                                                  static_cast<INT32>(a), static_cast<INT32>(b));                       \
    } while (0)
#define ORV_TRACE_III(flag, unit, number, text, a, b, c)                                                               \
    do {                                                                                                               \
        ORV_TRACE_GUARD(flag)::orv::trace::EmitIII(::orv::trace::CurrentLogger(), number, ::orv::trace::unit,          \
                                                   static_cast<INT32>(a), static_cast<INT32>(b),                       \
                                                   static_cast<INT32>(c));                                             \
    } while (0)
#define ORV_TRACE_IPI(flag, unit, number, text, a, p, b)                                                               \
    do {                                                                                                               \
        ORV_TRACE_GUARD(flag)::orv::trace::EmitIPI(::orv::trace::CurrentLogger(), number, ::orv::trace::unit,          \
                                                   static_cast<INT32>(a), ::orv::trace::AsP(p),                        \
                                                   static_cast<INT32>(b));                                             \
    } while (0)
#define ORV_TRACE_P(flag, unit, number, text, p)                                                                       \
    do {                                                                                                               \
        ORV_TRACE_GUARD(flag)::orv::trace::EmitP(::orv::trace::CurrentLogger(), number, ::orv::trace::unit,            \
                                                 ::orv::trace::AsP(p));                                                \
    } while (0)
#define ORV_TRACE_PI(flag, unit, number, text, p, a)                                                                   \
    do {                                                                                                               \
        ORV_TRACE_GUARD(flag)::orv::trace::EmitPI(::orv::trace::CurrentLogger(), number, ::orv::trace::unit,           \
                                                  ::orv::trace::AsP(p), static_cast<INT32>(a));                        \
    } while (0)
