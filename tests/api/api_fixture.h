// Fixture of the tests that create the API object through COM, as a client
// that includes only the generated header does, on the virtual codec.
#pragma once

#include <windows.h>

#include "OrvWovApi.h"
#include "support/test_support.h"
#include "support/virtual_codec_test.h"

namespace orv::test {

class ApiObject : public VirtualCodecTest
{
protected:
    static HRESULT Create(IOrvWovApi** pp) { return CreateApi(pp); }
};

} // namespace orv::test
