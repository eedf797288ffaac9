// The keys a machine description may hold, section by section. A key that
// the format does not know is refused with its path: a misspelt key would
// otherwise be passed over and its default taken without a word (a
// "speeech" gave the 440 Hz tone). The table of every section's keys is in
// description_keys.cpp; a key added to the format is added there.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace vcodec {

// False with *error naming the first key the format does not know, as
// "endpoints[0].speech.speeech: ..." with the keys its section takes.
// Throws std::bad_alloc.
bool CheckDescriptionKeys(const nlohmann::json& description, std::string* error);

} // namespace vcodec
