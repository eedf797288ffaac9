// Checks of the description sections that belong to the components
// ("adapter", "apo", "capture"): ParseMachine runs them, so that a description
// with a bad section is refused at load, like any other bad part of it.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace vcodec {

using SectionCheck = bool (*)(const nlohmann::json& section, std::string* error);

// Registers the check of a top-level section (from static initialisation).
// Returns true so that it can initialise a namespace-scope constant.
bool RegisterSectionCheck(const char* name, SectionCheck check) noexcept;

// Runs the check registered for the section, if any; false with *error set
// when the section is refused.
bool CheckSection(const std::string& name, const nlohmann::json& section, std::string* error);

// False when the component's section says `"registered": false`: the machine
// was captured where the driver package lacks that component, so creating it
// answers REGDB_E_CLASSNOTREG as COM does for a class nobody registered.
bool ComponentRegistered(const char* section) noexcept;

// Whether a section's "registered" key, if present, is a boolean; false with
// *error set otherwise.
bool CheckRegisteredKey(const char* section, const nlohmann::json& value, std::string* error);

} // namespace vcodec
