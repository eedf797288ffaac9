// Names of the HRESULTs that OrvWovApi.dll, the platform it calls and wovctl
// return, for messages that always show a code in hex with its name.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace orv::tools {

struct HResultName
{
    std::uint32_t code;
    const char* name;
    const char* meaning;
};

// The table of known codes, sorted by code.
std::span<const HResultName> KnownHResults() noexcept;

// The name of a known code; for an unknown code of the Win32 facility
// "HRESULT_FROM_WIN32(n)"; empty otherwise.
std::string HResultNameOf(std::int32_t hr);

// "0x80070490" for any code.
std::string HResultHex(std::int32_t hr);

// "0x80070490 HRESULT_FROM_WIN32(ERROR_NOT_FOUND)", or the hex alone when the
// code has no name.
std::string FormatHResult(std::int32_t hr);

} // namespace orv::tools
