#include "components/sections.h"

#include <cstring>

namespace vcodec {
namespace {

// Filled during static initialisation only; a fixed array needs no allocation.
struct Entry
{
    const char* name;
    SectionCheck check;
};
constexpr size_t kMaxChecks = 8;
Entry g_checks[kMaxChecks];
size_t g_count = 0;

} // namespace

bool RegisterSectionCheck(const char* name, SectionCheck check) noexcept
{
    if (g_count < kMaxChecks)
        g_checks[g_count++] = Entry{name, check};
    return true;
}

bool CheckSection(const std::string& name, const nlohmann::json& section, std::string* error)
{
    for (size_t i = 0; i < g_count; ++i) {
        if (name == g_checks[i].name && !g_checks[i].check(section, error))
            return false;
    }
    return true;
}

} // namespace vcodec
