// wovctl run by hand in the prefix sees the prefix's default machine of the
// virtual codec. The value changes the prefix: a prefix of this test's own.
#include <windows.h>

#include <gtest/gtest.h>

#include "wovctl_runner.h"

#include <string>

using orv::test::RunProgram;
using orv::test::RunWovctl;

namespace {

std::wstring SourcePath(const char* relative)
{
    return orv::test::WindowsPath(std::string(ORV_SOURCE_DIR) + relative);
}

class WovctlDefaultMachine : public ::testing::Test
{
protected:
    void TearDown() override { RunProgram(L"vcodec-params.exe", {L"machine", L"--clear"}); }
};

TEST_F(WovctlDefaultMachine, StatusSeesTheKeywordEndpointOfTheMachineThePrefixNames)
{
    ASSERT_EQ(0, RunProgram(L"vcodec-params.exe", {L"machine", SourcePath("/sim/machines/laptop-kws.json")}).exitCode);
    auto run = RunWovctl({L"status", L"--json"});
    ASSERT_EQ(0, run.exitCode) << run.out;
    EXPECT_EQ(true, run.json["supported"]) << run.out;
    EXPECT_EQ("{0.0.1.00000000}.{4e1b2c3d-0a9f-4d5e-8c71-2f6a9b3e1d01}", run.json["endpoint_id"]) << run.out;

    ASSERT_EQ(0, RunProgram(L"vcodec-params.exe", {L"machine", L"--clear"}).exitCode);
    run = RunWovctl({L"status", L"--json"});
    EXPECT_EQ(false, run.json["supported"]) << run.out;
    EXPECT_EQ("0x80070490", run.json["endpoint_id"]["hresult"]) << run.out;
}

} // namespace
