// wovctl's result objects and their text form.
#include <windows.h>

#include <gtest/gtest.h>

#include "output.h"

using namespace orv::wovctl;

TEST(Output, HResultObjectsCarryHexAndName)
{
    const Json known = HResultJson(HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    EXPECT_EQ("0x80070490", known["hresult"]);
    EXPECT_EQ("HRESULT_FROM_WIN32(ERROR_NOT_FOUND)", known["name"]);
    EXPECT_TRUE(IsHResultJson(known));

    const Json unknown = HResultJson(static_cast<HRESULT>(0x8BADF00D));
    EXPECT_EQ("0x8BADF00D", unknown["hresult"]);
    EXPECT_FALSE(unknown.contains("name"));
    EXPECT_TRUE(IsHResultJson(unknown));

    EXPECT_FALSE(IsHResultJson(Json{{"hresult", 5}}));
    EXPECT_FALSE(IsHResultJson(CallErrorJson("GetBuffer", E_FAIL)));
}

TEST(Output, ValueOrErrorPicksByTheResult)
{
    EXPECT_EQ(Json(7), ValueOrError(S_OK, 7));
    EXPECT_EQ(Json(7), ValueOrError(S_FALSE, 7));
    EXPECT_EQ(HResultJson(E_FAIL), ValueOrError(E_FAIL, 7));
}

TEST(Output, CallErrorNamesTheCall)
{
    const Json e = CallErrorJson("ArmKeywordSpotter", E_FAIL);
    EXPECT_EQ("ArmKeywordSpotter", e["call"]);
    EXPECT_EQ("0x80004005", e["hresult"]);
    EXPECT_EQ("E_FAIL", e["name"]);
}

TEST(Output, TextIsKeyValueLinesWithNestingAndInlineHResults)
{
    Json r;
    r["command"] = "status";
    r["supported"] = false;
    r["endpoint_id"] = HResultJson(HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    r["settings"] = Json{{"auto_logon", 1}, {"counts", Json{{"default", 2}}}};
    r["none"] = nullptr;
    r["list"] = Json::array({1, 2});
    r["records"] = Json::array({Json{{"file", "a"}}, Json{{"file", "b"}}});
    EXPECT_EQ("command: status\n"
              "supported: false\n"
              "endpoint_id: 0x80070490 HRESULT_FROM_WIN32(ERROR_NOT_FOUND)\n"
              "settings:\n"
              "  auto_logon: 1\n"
              "  counts:\n"
              "    default: 2\n"
              "none: (none)\n"
              "list: 1, 2\n"
              "records: 2 entries\n"
              "  [0]\n"
              "    file: a\n"
              "  [1]\n"
              "    file: b\n",
              RenderText(r));
}
