#include "codec_control.h"

namespace orv::demo {

bool LoadMachine(const std::wstring&, std::string* error)
{
    *error = "the virtual codec's control API is not part of this build";
    return false;
}

bool HearKeyword(std::string* error)
{
    *error = "the virtual codec's control API is not part of this build";
    return false;
}

} // namespace orv::demo
