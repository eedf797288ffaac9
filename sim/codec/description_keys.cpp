#include "description_keys.h"

#include <initializer_list>

namespace vcodec {
namespace {

using nlohmann::json;

// A section is named by where it sits in a description: "" is the top level,
// "endpoints[]" each element of the endpoints array, "endpoints[].speech" the
// object under "speech" in each of them. Objects elsewhere (none today) are
// not checked.
struct SectionKeys
{
    const char* section;
    std::initializer_list<const char*> keys;
};

// Every key of the description format. An extension of the format adds its
// keys here, to their section (a new section gets a row of its own).
const SectionKeys kSections[] = {
    {"", {"endpoints", "devices", "connections", "adapter", "apo", "capture", "propertyService", "origin"}},
    {"endpoints[]",
     {"id", "reportedId", "name", "flow", "state", "formFactor", "default", "connectedTo", "mixFormat", "bufferFrames",
      "packetFrames", "speech", "captureSignal"}},
    {"endpoints[].connectedTo", {"device", "part"}},
    {"endpoints[].mixFormat", {"rate", "channels", "bits", "float", "channelMask"}},
    {"endpoints[].speech", {"wav", "tone", "seconds", "amplitude", "silence", "keywordEndSeconds", "noiseDbfs"}},
    {"devices[]", {"id", "parts", "links", "detector", "audioEngines", "connectorCount"}},
    {"devices[].parts[]",
     {"key", "kind", "pin", "node", "localId", "type", "flow", "subtype", "name", "listCount", "outgoingResult",
      "incomingResult"}},
    {"devices[].detector",
     {"pin", "patternTypes", "soundDetectorSets", "probeFails", "probeResult", "timestampLagMs",
      "supportedPatternsResult"}},
    {"devices[].audioEngines[]", {"node", "hostPin", "offloadPin", "loopbackPin"}},
    {"connections[]", {"from", "to"}},
    {"connections[].from", {"device", "part"}},
    {"connections[].to", {"device", "part"}},
    {"adapter",
     {"engine", "supportsUserModels", "keywordIds", "langIds", "defaultKeywords", "defaultKeyword", "userKeyword",
      "autoLogon", "wakeupCortana", "defaultKeywordIndex", "patternBytes", "minRecordingFrames", "persist",
      "stateFile"}},
    {"apo", {"mode", "registered"}},
    {"capture", {"seconds"}},
    {"propertyService", {"registered"}},
    // Where a captured description came from; "components" is the driver
    // package's classes and files as the registry named them, free-form.
    {"origin", {"tool", "components", "notes"}},
};

const SectionKeys* FindSection(const std::string& section)
{
    for (const auto& s : kSections)
        if (section == s.section)
            return &s;
    return nullptr;
}

bool Known(const SectionKeys& section, const std::string& key)
{
    for (const char* k : section.keys)
        if (key == k)
            return true;
    return false;
}

std::string KeyList(const SectionKeys& section)
{
    std::string list;
    for (const char* k : section.keys)
        list += (list.empty() ? "" : ", ") + std::string(k);
    return list;
}

// Walks the value at `path` (what the user reads) of section `section` (the
// table's name for it).
bool Check(const json& value, const std::string& section, const std::string& path, std::string* error)
{
    if (value.is_array()) {
        size_t index = 0;
        for (const auto& element : value) {
            if (!Check(element, section + "[]", path + "[" + std::to_string(index) + "]", error))
                return false;
            ++index;
        }
        return true;
    }
    if (!value.is_object())
        return true;
    const SectionKeys* keys = FindSection(section);
    if (!keys)
        return true;
    for (const auto& [key, child] : value.items()) {
        const std::string childPath = path.empty() ? key : path + "." + key;
        if (!Known(*keys, key)) {
            *error = childPath + ": not a key of a machine description; " +
                     (section.empty() ? std::string("the top level") : section) + " takes " + KeyList(*keys);
            return false;
        }
        if (!Check(child, section.empty() ? key : section + "." + key, childPath, error))
            return false;
    }
    return true;
}

} // namespace

bool CheckDescriptionKeys(const json& description, std::string* error)
{
    return Check(description, "", "", error);
}

} // namespace vcodec
