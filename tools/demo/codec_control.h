// What the demo asks of the virtual codec, through its control API: load a
// machine description, and make the keyword microphone hear the keyword.
#pragma once

#include <string>

namespace orv::demo {

// Loads the machine description file into the virtual codec of this process.
bool LoadMachine(const std::wstring& path, std::string* error);

// The virtual detector hears the keyword now (it signals the detection event
// only while armed).
bool HearKeyword(std::string* error);

} // namespace orv::demo
