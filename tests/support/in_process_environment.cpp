// Installs the virtual codec and the DLL under test in the process before the
// first case of a program and takes them back after the last (in_process.h);
// orv_add_gtest links it into every program that uses the virtual codec.
#include <gtest/gtest.h>

#include "support/in_process.h"
#include "support/test_support.h"

namespace {

class InProcessEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        const HRESULT hr = orv::test::InstallInProcess();
        if (FAILED(hr))
            ADD_FAILURE() << "the virtual codec and OrvWovApi's class could not be installed in the process: "
                          << orv::test::Hex(hr);
    }
    void TearDown() override { orv::test::RemoveInProcess(); }
};

const bool g_installed = [] {
    ::testing::AddGlobalTestEnvironment(new InProcessEnvironment);
    return true;
}();

} // namespace
