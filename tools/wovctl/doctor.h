// `wovctl doctor`: every link of the chain OrvWovApi.dll depends on, checked in
// the order the DLL uses them, through the interfaces the DLL uses, then
// through the DLL itself. It changes nothing on the machine.
#pragma once

#include <span>

#include "commands.h"

namespace orv::wovctl {

// The links, in the DLL's order, with the exit code of each when it is the
// first that failed. Documented in README.md.
struct DoctorLink
{
    const char* key;
    int exitCode; // 0: the link never fails the command (the DLL goes on without it)
    const char* title;
};

inline constexpr DoctorLink kDoctorLinks[] = {
    {"capture_endpoint", 10, "an active capture endpoint with the microphone form factor"},
    {"topology", 11, "the device topology from the endpoint to its kernel-streaming filter"},
    {"detector_pin", 12, "the keyword-detector pin of the maker's category on that filter"},
    {"sound_detector", 13, "the detector's properties: the binding probe and the supported patterns"},
    {"adapter_clsid", 14, "the keyword adapter's CLSID, the first pattern type the detector lists"},
    {"keyword_adapter", 15, "the keyword adapter: registered, created, its engine and capabilities"},
    {"speech_apo", 16, "the speech APO of the driver package"},
    {"endpoint_property_service", 17, "the endpoint property service of the driver package"},
    {"capture_library", 18, "the capture library VoxCapLib64.dll where the DLL looks for it"},
    {"params_changed_event", 0, "the parameters-changed event of another process (optional)"},
    {"dll_registration", 19, "OrvWovApi's class registration"},
    {"dll_file", 20, "the registered OrvWovApi.dll file"},
    {"dll", 21, "OrvWovApi.dll itself: object creation, support, endpoint, engine and settings"},
};

std::span<const DoctorLink> DoctorLinks() noexcept;

CommandResult Doctor(const Options& options, std::FILE* progress);

} // namespace orv::wovctl
