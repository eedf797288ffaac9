// A client's whole scenario against the DLL on the machine of this process
// (create, support, arm, hear, open, read, close, settings, release), written
// down as results and the kernel-streaming requests it caused, so that two
// machines can be compared: the same answers, the same request log.
#pragma once

#include <windows.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace orv::test {

struct ScenarioRecord
{
    nlohmann::ordered_json results;
    // One line per request: device, set, id, flags, pin or node, sizes, result
    // and the value bytes, leaving out what differs from run to run (the time
    // stamp read and the event handle values).
    std::vector<std::string> ksLog;
};

// Runs the scenario on the machine loaded now (the clock is made stepped).
ScenarioRecord RunClientScenario(const std::vector<float>& speech);

} // namespace orv::test
