// The names wovctl shows with every HRESULT.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "hresult_names.h"

using orv::tools::FormatHResult;
using orv::tools::HResultHex;
using orv::tools::HResultNameOf;
using orv::tools::KnownHResults;

TEST(HResultNames, TableIsSortedWithUniqueCodesAndNames)
{
    std::set<std::string> names;
    std::uint32_t previous = 0;
    bool first = true;
    for (const auto& entry : KnownHResults()) {
        if (!first) {
            EXPECT_LT(previous, entry.code) << entry.name;
        }
        first = false;
        previous = entry.code;
        EXPECT_TRUE(names.insert(entry.name).second) << "twice: " << entry.name;
        EXPECT_STRNE("", entry.meaning) << entry.name;
    }
}

TEST(HResultNames, CodesOfThisSystemHaveTheirNames)
{
    const struct
    {
        std::uint32_t code;
        const char* name;
    } cases[] = {
        {0x00000000, "S_OK"},
        {0x00000001, "S_FALSE"},
        {0x80004005, "E_FAIL"},
        {0x80070057, "E_INVALIDARG"},
        {0x80004003, "E_POINTER"},
        {0x8007000E, "E_OUTOFMEMORY"},
        {0x80070490, "HRESULT_FROM_WIN32(ERROR_NOT_FOUND)"},
        {0x8007007A, "HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)"},
        {0x80040111, "CLASS_E_CLASSNOTAVAILABLE"},
        {0x80040110, "CLASS_E_NOAGGREGATION"},
        {0x80040154, "REGDB_E_CLASSNOTREG"},
        {0x80004002, "E_NOINTERFACE"},
        {0x08890001, "AUDCLNT_S_BUFFER_EMPTY"},
        {0x88890004, "AUDCLNT_E_DEVICE_INVALIDATED"},
        {0x887D0002, "APOERR_NOT_INITIALIZED"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.name, HResultNameOf(static_cast<std::int32_t>(c.code))) << HResultHex(c.code);
}

TEST(HResultNames, UnknownWin32CodesAreNamedByTheirNumberOthersNotAtAll)
{
    EXPECT_EQ("HRESULT_FROM_WIN32(1234)", HResultNameOf(static_cast<std::int32_t>(0x800704D2)));
    EXPECT_EQ("", HResultNameOf(static_cast<std::int32_t>(0x8BADF00D)));
    EXPECT_EQ("", HResultNameOf(0x12345));
}

TEST(HResultNames, HexIsEightUpperCaseDigitsWithTheNameAfterIt)
{
    EXPECT_EQ("0x80070490", HResultHex(static_cast<std::int32_t>(0x80070490)));
    EXPECT_EQ("0x00000000", HResultHex(0));
    EXPECT_EQ("0x8BADF00D", FormatHResult(static_cast<std::int32_t>(0x8BADF00D)));
    EXPECT_EQ("0x80004005 E_FAIL", FormatHResult(static_cast<std::int32_t>(0x80004005)));
}
