// The keyword detector's operations as text, "SetCortanaParamPair(60,1200)":
// what a recording detector notes in the white-box tests and what the
// requests that reached the virtual codec's driver decode to
// (ks_operations.h), so that one expected sequence serves both levels and a
// failing row names the operation that went wrong.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace orv::test {

// "Name(a,b)" from the operation's name and its arguments.
inline std::string DetectorOp(const std::string& name, const std::vector<std::string>& args = {})
{
    std::string text = name + "(";
    for (size_t i = 0; i < args.size(); ++i)
        text += (i ? "," : "") + args[i];
    return text + ")";
}
inline std::string DetectorOp(const std::string& name, UINT32 value)
{
    return DetectorOp(name, {std::to_string(value)});
}
inline std::string DetectorOp(const std::string& name, UINT32 first, UINT32 second)
{
    return DetectorOp(name, {std::to_string(first), std::to_string(second)});
}

// What the adapter gives arming: its Cortana detector parameters, the second
// auto-logon value, and the size of the pattern buffer that its pattern makes.
struct ArmingValues
{
    UINT32 cortana;
    UINT32 cortanaPair[2];
    UINT32 autoLogon;
    UINT32 patternBufferBytes;
};

// Arming: disarm, the detector parameters, the pattern, the object's keyword
// event, arm.
inline std::vector<std::string> ArmingOperations(const ArmingValues& v)
{
    return {DetectorOp("SetArmed", 0),
            DetectorOp("SetCortanaParam", v.cortana),
            DetectorOp("SetCortanaParamPair", v.cortanaPair[0], v.cortanaPair[1]),
            DetectorOp("SetAutoLogonParam", v.autoLogon),
            DetectorOp("SetPatterns", v.patternBufferBytes),
            DetectorOp("RegisterDetectionEvent"),
            DetectorOp("SetArmed", 1)};
}

// The push of the Cortana parameters: the single value, then the pair.
inline std::vector<std::string> CortanaPushOperations(UINT32 cortana, UINT32 first, UINT32 second)
{
    return {DetectorOp("SetCortanaParam", cortana), DetectorOp("SetCortanaParamPair", first, second)};
}

} // namespace orv::test
