// The trace provider seen through the trace unit's seam: registration, the
// control callback, the guard, the emitted messages and their layouts.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "api/orv_wov_api.h"
#include "module/class_factory.h"
#include "module/com_object.h"
#include "support/test_support.h"
#include "support/trace_capture.h"
#include "trace/trace.h"
#include "trace/trace_seam.h"
#include "trace_messages.h"

using orv::test::TraceCapture;
using orv::test::TraceRecord;
namespace trace = orv::trace;
namespace msg = orv::test::trace_msg::api;

namespace {

const GUID kControl = {0xe06b4f2a, 0x8d35, 0x4c91, {0xb2, 0xf8, 0x1a, 0x7c, 0x93, 0xd0, 0x5e, 0x64}};
const GUID kModule = {0x9d4e21c8, 0x5b73, 0x4a06, {0xb1, 0xe5, 0x7f, 0x30, 0x92, 0xc6, 0xd8, 0x4a}};
const GUID kApi = {0x3f8a60d2, 0xc94b, 0x4e17, {0xa2, 0xd3, 0x8b, 0x51, 0xe6, 0xf0, 0x7c, 0x19}};
const GUID kStream = {0xb17c5e04, 0x2d86, 0x4f3a, {0x9e, 0x61, 0xd4, 0x0a, 0x7b, 0x28, 0xc5, 0xf3}};

constexpr ULONG kAllFlags = 0xFFFFFFFF;

std::vector<BYTE> Bytes(const void* p, size_t n)
{
    const auto* b = static_cast<const BYTE*>(p);
    return std::vector<BYTE>(b, b + n);
}
template <typename T>
std::vector<BYTE> Bytes(T value)
{
    return Bytes(&value, sizeof(value));
}
std::vector<BYTE> WideBytes(const wchar_t* s)
{
    return Bytes(s, (wcslen(s) + 1) * sizeof(wchar_t));
}

// One statement of each flag, so that the guard is seen per flag.
void EmitOnePerFlag()
{
    ORV_TRACE(TRACE_ERROR, kApiUnit, 901, "error");
    ORV_TRACE(TRACE_WARNING, kApiUnit, 902, "warning");
    ORV_TRACE(TRACE_INFO, kApiUnit, 903, "info");
    ORV_TRACE(TRACE_FUNCTION, kApiUnit, 904, "function");
    ORV_TRACE(TRACE_STREAM, kStreamUnit, 905, "stream");
}

TEST(TraceProvider, GuardFailsBeforeTheProviderStarts)
{
    EXPECT_EQ(trace::NotStartedMarker(), trace::g_pCurrentBlock);
    for (ULONG flag : {trace::TRACE_ERROR, trace::TRACE_WARNING, trace::TRACE_INFO, trace::TRACE_FUNCTION,
                       trace::TRACE_STREAM})
        EXPECT_FALSE(trace::TraceEnabled(flag));
}

TEST(TraceProvider, StartRegistersTheControlGuidWithTheControlBlock)
{
    TraceCapture capture;
    const auto reg = TraceCapture::Registration();
    EXPECT_EQ(1, reg.calls);
    EXPECT_EQ(reinterpret_cast<WMIDPREQUEST>(trace::TraceControlCallback), reg.callback);
    EXPECT_EQ(&trace::ControlBlock(), reg.context);
    EXPECT_TRUE(IsEqualGUID(kControl, reg.controlGuid));
    EXPECT_EQ(1u, reg.guidCount);
    EXPECT_TRUE(IsEqualGUID(kControl, reg.traceGuid));
    EXPECT_TRUE(reg.imagePathNull);
    EXPECT_TRUE(reg.resourceNull);

    const trace::TraceControlBlock& block = trace::ControlBlock();
    EXPECT_EQ(&trace::ControlBlock(), trace::g_pCurrentBlock);
    EXPECT_EQ(nullptr, block.Next);
    EXPECT_EQ(TraceCapture::kRegistrationHandle, block.RegistrationHandle);
    EXPECT_EQ(0u, block.Logger);
    EXPECT_EQ(1, block.FlagsLen);
    EXPECT_EQ(0, block.Level);
    EXPECT_EQ(0, block.Options);
    EXPECT_EQ(0u, block.Flags);
    EXPECT_TRUE(IsEqualGUID(kControl, *block.ControlGuid));

    // Registered but not enabled: nothing is written.
    EmitOnePerFlag();
    EXPECT_TRUE(TraceCapture::Records().empty());
}

TEST(TraceProvider, EnableAndDisableSetAndClearTheSession)
{
    TraceCapture capture;
    EXPECT_EQ(static_cast<ULONG>(ERROR_SUCCESS), TraceCapture::Enable(5, 0x19));
    const trace::TraceControlBlock& block = trace::ControlBlock();
    EXPECT_EQ(TraceCapture::kSessionHandle, block.Logger);
    EXPECT_EQ(5, block.Level);
    EXPECT_EQ(0x19u, block.Flags);

    ULONG size = 77;
    EXPECT_EQ(static_cast<ULONG>(ERROR_SUCCESS),
              trace::TraceControlCallback(WMI_DISABLE_EVENTS, &trace::ControlBlock(), &size, nullptr));
    EXPECT_EQ(0u, size);
    EXPECT_EQ(0u, block.Logger);
    EXPECT_EQ(0, block.Level);
    EXPECT_EQ(0u, block.Flags);
    EmitOnePerFlag();
    EXPECT_TRUE(TraceCapture::Records().empty());
}

TEST(TraceProvider, OtherControlRequestsAreRefusedAndChangeNothing)
{
    TraceCapture capture(4, 0x09);
    const trace::TraceControlBlock& block = trace::ControlBlock();
    for (WMIDPREQUESTCODE code : {WMI_GET_ALL_DATA, WMI_GET_SINGLE_INSTANCE, WMI_SET_SINGLE_INSTANCE,
                                  WMI_ENABLE_COLLECTION, WMI_DISABLE_COLLECTION, WMI_EXECUTE_METHOD}) {
        ULONG size = 77;
        WNODE_HEADER header = {};
        EXPECT_EQ(static_cast<ULONG>(ERROR_INVALID_PARAMETER),
                  trace::TraceControlCallback(code, &trace::ControlBlock(), &size, &header))
            << "request " << code;
        EXPECT_EQ(0u, size);
        EXPECT_EQ(TraceCapture::kSessionHandle, block.Logger);
        EXPECT_EQ(4, block.Level);
        EXPECT_EQ(0x09u, block.Flags);
    }
}

TEST(TraceProvider, LevelThreeWithAllFlagsWritesNothing)
{
    TraceCapture capture(3, kAllFlags);
    EmitOnePerFlag();
    EXPECT_TRUE(TraceCapture::Records().empty());
}

TEST(TraceProvider, EachFlagSelectsItsOwnStatements)
{
    struct
    {
        ULONG flags;
        std::vector<USHORT> numbers;
    } cases[] = {
        {trace::TRACE_ERROR, {901}},          {trace::TRACE_WARNING, {902}},
        {trace::TRACE_INFO, {903}},           {trace::TRACE_FUNCTION, {904}},
        {trace::TRACE_STREAM, {905}},         {0x04, {}},
        {kAllFlags, {901, 902, 903, 904, 905}},
    };
    for (const auto& c : cases) {
        TraceCapture capture(4, c.flags);
        EmitOnePerFlag();
        std::vector<USHORT> numbers;
        for (const TraceRecord& r : TraceCapture::Records())
            numbers.push_back(r.number);
        EXPECT_EQ(c.numbers, numbers) << "flags 0x" << std::hex << c.flags;
    }
}

// A failing call, traced at level 4 with only the error flag: its error
// statement and no entry or exit statement.
TEST(TraceProvider, OnlyTheErrorFlagWritesOnlyTheErrorOfAFailingCall)
{
    auto* object = new (std::nothrow) orv::com::ComObject<COrvWovApi>(); // never set up: no object lock
    ASSERT_NE(nullptr, object);
    {
        TraceCapture capture(4, trace::TRACE_ERROR);
        EXPECT_EQ(0xFFFFFFFFu, object->LockObject());
        const auto records = TraceCapture::Records();
        ASSERT_EQ(1u, records.size());
        EXPECT_TRUE(IsEqualGUID(kApi, records[0].unit));
        EXPECT_EQ(msg::kLockObjectNoObjectLock, records[0].number);
        EXPECT_TRUE(records[0].args.empty());
    }
    {
        TraceCapture capture(4, trace::TRACE_ERROR | trace::TRACE_FUNCTION);
        object->LockObject();
        const auto records = TraceCapture::Records();
        ASSERT_EQ(3u, records.size());
        EXPECT_EQ(msg::kLockObjectEntry, records[0].number);
        EXPECT_EQ(msg::kLockObjectNoObjectLock, records[1].number);
        EXPECT_EQ(msg::kLockObjectExit, records[2].number); // the exit with the result
        ASSERT_EQ(1u, records[2].args.size());
        EXPECT_EQ(Bytes<INT32>(-1), records[2].args[0]);
    }
    delete object;
}

TEST(TraceProvider, EveryLayoutPassesItsArgumentsByAddressAndSize)
{
    TraceCapture capture(4, kAllFlags);
    int marker = 0;
    ORV_TRACE(TRACE_INFO, kApiUnit, 20, "none");
    ORV_TRACE_I(TRACE_INFO, kApiUnit, 21, "I", -5);
    ORV_TRACE_S(TRACE_INFO, kApiUnit, 22, "S", L"dev");
    ORV_TRACE_SI(TRACE_INFO, kApiUnit, 23, "SI", L"id", 7);
    ORV_TRACE_SSI(TRACE_INFO, kApiUnit, 24, "SSI", L"dom", L"name", 1);
    ORV_TRACE_II(TRACE_INFO, kApiUnit, 25, "II", 2, 3);
    ORV_TRACE_III(TRACE_INFO, kApiUnit, 26, "III", 4, 5, 6);
    ORV_TRACE_IPI(TRACE_INFO, kApiUnit, 27, "IPI", 8, &marker, 9);
    ORV_TRACE_P(TRACE_INFO, kApiUnit, 28, "P", &marker);
    ORV_TRACE_PI(TRACE_INFO, kApiUnit, 29, "PI", &marker, 10);
    ORV_TRACE(TRACE_FUNCTION, kModuleUnit, 30, "module unit");
    ORV_TRACE(TRACE_STREAM, kStreamUnit, 31, "stream unit");

    const UINT64 p = reinterpret_cast<UINT64>(&marker);
    const std::vector<std::vector<std::vector<BYTE>>> expected = {
        {},
        {Bytes<INT32>(-5)},
        {WideBytes(L"dev")},
        {WideBytes(L"id"), Bytes<INT32>(7)},
        {WideBytes(L"dom"), WideBytes(L"name"), Bytes<INT32>(1)},
        {Bytes<INT32>(2), Bytes<INT32>(3)},
        {Bytes<INT32>(4), Bytes<INT32>(5), Bytes<INT32>(6)},
        {Bytes<INT32>(8), Bytes<UINT64>(p), Bytes<INT32>(9)},
        {Bytes<UINT64>(p)},
        {Bytes<UINT64>(p), Bytes<INT32>(10)},
        {},
        {},
    };
    const auto records = TraceCapture::Records();
    ASSERT_EQ(expected.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(20 + i, records[i].number);
        EXPECT_EQ(0x2Bu, records[i].messageFlags);
        EXPECT_EQ(TraceCapture::kSessionHandle, records[i].logger);
        EXPECT_EQ(expected[i], records[i].args) << "statement " << records[i].number;
    }
    EXPECT_TRUE(IsEqualGUID(kApi, records[0].unit));
    EXPECT_TRUE(IsEqualGUID(kModule, records[10].unit));
    EXPECT_TRUE(IsEqualGUID(kStream, records[11].unit));
}

TEST(TraceProvider, ANullStringIsWrittenAsNull)
{
    TraceCapture capture(4, kAllFlags);
    ORV_TRACE_S(TRACE_INFO, kApiUnit, 40, "S", nullptr);
    ORV_TRACE_SSI(TRACE_INFO, kApiUnit, 41, "SSI", nullptr, L"x", 0);
    const auto records = TraceCapture::Records();
    ASSERT_EQ(2u, records.size());
    ASSERT_EQ(1u, records[0].args.size());
    EXPECT_EQ(10u, records[0].args[0].size());
    EXPECT_EQ(WideBytes(L"NULL"), records[0].args[0]);
    EXPECT_EQ(WideBytes(L"NULL"), records[1].args[0]);
}

TEST(TraceProvider, StopWritesTheShutDownStatementThenNothingMore)
{
    {
        TraceCapture capture(4, kAllFlags);
        trace::TraceStop();
        const auto records = TraceCapture::Records();
        ASSERT_EQ(1u, records.size());
        EXPECT_TRUE(IsEqualGUID(kModule, records[0].unit));
        EXPECT_EQ(11, records[0].number);
        const auto reg = TraceCapture::Registration();
        EXPECT_EQ(1, reg.unregisterCalls);
        EXPECT_EQ(TraceCapture::kRegistrationHandle, reg.unregisteredHandle);
        EXPECT_EQ(0u, trace::ControlBlock().RegistrationHandle);
        EXPECT_EQ(trace::NotStartedMarker(), trace::g_pCurrentBlock);

        // The session still runs, but nothing is written any more.
        EmitOnePerFlag();
        EXPECT_EQ(1u, TraceCapture::Records().size());
        trace::TraceStop(); // a second stop does nothing
        EXPECT_EQ(1, TraceCapture::Registration().unregisterCalls);
    }
    EXPECT_FALSE(trace::TraceEnabled(trace::TRACE_ERROR));
}

TEST(TraceProvider, ObjectLifecycleTracesEntryAndExitOfEachStep)
{
    orv::test::ComScope com;
    TraceCapture capture(4, trace::TRACE_FUNCTION);
    IOrvWovApi* api = nullptr;
    ASSERT_HR(S_OK, orv::module::CreateOrvWovApiInstance(nullptr, IID_IOrvWovApi, reinterpret_cast<void**>(&api)));
    api->Release();
    const auto numbers = TraceCapture::Numbers(kApi);
    // Constructor, set-up, release and destructor, each with entry and exit, in order.
    const std::vector<USHORT> expected = {msg::kCOrvWovApiCOrvWovApiEntry,
                                          msg::kCOrvWovApiCOrvWovApiExit,
                                          msg::kFinalConstructEntry,
                                          msg::kFinalConstructExit,
                                          msg::kFinalReleaseEntry,
                                          msg::kFinalReleaseExit,
                                          msg::kCOrvWovApiDestructorCOrvWovApiEntry,
                                          msg::kCOrvWovApiDestructorCOrvWovApiExit};
    std::vector<USHORT> frame;
    for (USHORT n : numbers)
        if (std::find(expected.begin(), expected.end(), n) != expected.end())
            frame.push_back(n);
    EXPECT_EQ(expected, frame);
}

} // namespace
