#include "components/sections.h"

#include "machine.h"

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

bool ComponentRegistered(const char* section) noexcept
{
    try {
        const nlohmann::json j = MachineSection(section);
        return !(j.is_object() && j.contains("registered") && j["registered"] == false);
    } catch (...) {
        // A section that cannot be copied leaves the component as the prefix registered it.
        return true;
    }
}

bool CheckRegisteredKey(const char* section, const nlohmann::json& value, std::string* error)
{
    if (!value.is_object() || !value.contains("registered") || value["registered"].is_boolean())
        return true;
    *error = std::string(section) + ".registered must be true or false";
    return false;
}

} // namespace vcodec
