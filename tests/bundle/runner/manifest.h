// The test programs of the bundle, as the build wrote them down beside the
// runner (orv-test.json): each with the time a case may take, whether it must
// run alone, and whether it is one of the long stress programs.
#pragma once

#include <string>
#include <vector>

namespace orv::runner {

struct ProgramInfo
{
    std::string name;             // bin\NAME.exe
    unsigned timeoutSeconds = 120; // for each case, as CTest gives it
    // Changes what other programs of the run would see (registration, the
    // user's default machine, files of the system): nothing runs beside it.
    bool exclusive = false;
    bool stress = false;
};

struct Manifest
{
    std::string version;
    std::vector<ProgramInfo> programs;
};

bool ReadManifest(const std::wstring& path, Manifest* manifest, std::string* error);

} // namespace orv::runner
