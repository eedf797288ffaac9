// The trace check of the white-box test programs (trace_check.h): a GoogleTest
// environment that starts and enables the provider through the stand-in of
// the trace unit's seam, the check of every message against the layouts made
// from the source, and a listener that fails the test during which a message
// did not fit.
#include "support/trace_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include "trace/trace.h"
#include "trace/trace_seam.h"

namespace orv::test {

namespace {

namespace trace = ::orv::trace;

// One statement of the source, as the catalogue tool found it.
struct Layout
{
    const GUID* unit;
    USHORT number;
    const char* flag;
    const char* kinds; // one letter per argument: I 32-bit, P 64-bit, S wide string
    const char* source;
};

const Layout kLayouts[] = {
#define ORV_TRACE_LAYOUT(unit, number, flag, kinds, source) {&trace::unit, number, #flag, kinds, source},
#include "trace_layouts.inc"
#undef ORV_TRACE_LAYOUT
};

constexpr UCHAR kEnableLevel = trace::TRACE_LEVEL_MIN;
constexpr ULONG kEnableFlags = 0xFFFFFFFF;
// TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID | TRACE_MESSAGE_TIMESTAMP | TRACE_MESSAGE_SYSTEMINFO
constexpr ULONG kMessageFlags = 0x2B;

const char* UnitName(const GUID& unit)
{
    if (IsEqualGUID(unit, trace::kModuleUnit))
        return "module unit";
    if (IsEqualGUID(unit, trace::kApiUnit))
        return "API unit";
    if (IsEqualGUID(unit, trace::kStreamUnit))
        return "stream unit";
    return nullptr;
}

std::string GuidText(const GUID& g)
{
    char text[40];
    std::snprintf(text, sizeof(text), "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                  g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

const Layout* FindLayout(const GUID& unit, USHORT number)
{
    static const std::map<std::pair<std::string, USHORT>, const Layout*> byKey = [] {
        std::map<std::pair<std::string, USHORT>, const Layout*> map;
        for (const Layout& l : kLayouts)
            map[{GuidText(*l.unit), l.number}] = &l;
        return map;
    }();
    const auto it = byKey.find({GuidText(unit), number});
    return it == byKey.end() ? nullptr : it->second;
}

// What is wrong with a message, or "" when it fits its statement.
std::string Problem(const WrittenTrace& m)
{
    const TRACEHANDLE logger = m.logger;
    const ULONG flags = m.messageFlags;
    std::ostringstream why;
    const char* unitName = UnitName(m.unit);
    if (!unitName) {
        why << "message " << m.number << " of " << GuidText(m.unit) << ", which is no unit of the module";
        return why.str();
    }
    const Layout* layout = FindLayout(m.unit, m.number);
    if (!layout) {
        why << unitName << " message " << m.number << " is no statement of the catalogue";
        return why.str();
    }
    const std::string kinds = layout->kinds;
    const auto statement = [&] {
        return std::string(unitName) + " message " + std::to_string(m.number) + " (" + layout->flag + ", layout " +
               (kinds.empty() ? "none" : kinds) + ", " + layout->source + ")";
    };
    if (logger != TraceCapture::kSessionHandle)
        why << statement() << " was written to session " << logger << ", not to the one that enabled it; ";
    if (flags != kMessageFlags)
        why << statement() << " was written with message flags 0x" << std::hex << flags << std::dec << "; ";
    if (m.args.size() != kinds.size()) {
        why << statement() << " carries " << m.args.size() << " arguments";
        return why.str();
    }
    for (size_t i = 0; i < kinds.size(); ++i) {
        const std::vector<BYTE>& a = m.args[i];
        const bool fits = kinds[i] == 'I' ? a.size() == 4 : kinds[i] == 'P' ? a.size() == 8 : trace_stand_in::IsWideString(a);
        if (!fits)
            why << statement() << ": argument " << i + 1 << " is " << a.size() << " bytes, not a "
                << (kinds[i] == 'I' ? "32-bit value" : kinds[i] == 'P' ? "64-bit value" : "terminated wide string")
                << "; ";
    }
    std::string text = why.str();
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "; ") == 0)
        text.resize(text.size() - 2);
    return text;
}

class TraceCheckEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (!trace_stand_in::Install())
            ADD_FAILURE() << "the trace unit's seam was taken already";
        trace_stand_in::SetCheck(Problem);
        trace::TraceStart();
        // The enable request a controller makes, through the callback the
        // provider registered.
        TraceCapture::Enable(kEnableLevel, kEnableFlags);
        if (!TraceCheckActive())
            ADD_FAILURE() << "the trace provider could not be enabled through its seam";
    }
    void TearDown() override
    {
        // The shut-down statement is written here, and checked too.
        trace::TraceStop();
        for (const std::string& problem : trace_stand_in::TakeProblems())
            ADD_FAILURE() << "trace check: " << problem;
        trace_stand_in::SetCheck(nullptr);
        trace_stand_in::Uninstall();
    }
};

// Fails the test during which a message did not fit; messages written from
// other threads are reported here, on the test's own thread.
class TraceCheckListener : public ::testing::EmptyTestEventListener
{
public:
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        for (const std::string& problem : trace_stand_in::TakeProblems())
            ADD_FAILURE() << "trace check: " << problem;
    }
};

const bool g_installed = [] {
    ::testing::AddGlobalTestEnvironment(new TraceCheckEnvironment);
    ::testing::UnitTest::GetInstance()->listeners().Append(new TraceCheckListener);
    return true;
}();

} // namespace

bool TraceCheckActive()
{
    return trace_stand_in::Installed() && trace::TraceEnabled(trace::TRACE_ERROR) &&
           trace::TraceEnabled(trace::TRACE_STREAM) && trace::ControlBlock().Level == kEnableLevel;
}

UINT64 TraceMessagesChecked()
{
    return trace_stand_in::Written();
}

} // namespace orv::test
