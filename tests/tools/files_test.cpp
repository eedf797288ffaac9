// The tools' output files: an ordinary file is replaced, and a file with
// more than one name (a hard link) is refused and left as it was, so that an
// elevated run can never be made to overwrite another file through a link
// planted at its output's name.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files.h"

using namespace orv::tools;

namespace {

class OutputFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        wchar_t base[MAX_PATH];
        ASSERT_NE(0u, ::GetTempPathW(MAX_PATH, base));
        m_folder = std::wstring(base) + L"orv-output-files-" + std::to_wstring(::GetCurrentProcessId()) + L"\\";
        ASSERT_TRUE(::CreateDirectoryW(m_folder.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS);
    }
    void TearDown() override
    {
        for (const std::wstring& name : m_made)
            ::DeleteFileW((m_folder + name).c_str());
        ::RemoveDirectoryW(m_folder.c_str());
    }
    std::wstring Made(const std::wstring& name)
    {
        m_made.push_back(name);
        return m_folder + name;
    }
    static std::vector<std::uint8_t> Bytes(const char* text)
    {
        const std::string s(text);
        return {s.begin(), s.end()};
    }
    static std::vector<std::uint8_t> Read(const std::wstring& path)
    {
        std::vector<std::uint8_t> bytes;
        std::string error;
        EXPECT_TRUE(ReadFileBytes(path, &bytes, &error)) << error;
        return bytes;
    }

    std::wstring m_folder;
    std::vector<std::wstring> m_made;
};

TEST_F(OutputFiles, AnOrdinaryExistingFileIsReplaced)
{
    const std::wstring path = Made(L"speech.wav");
    std::string error;
    ASSERT_TRUE(WriteFileBytes(path, Bytes("a longer text than the next"), &error)) << error;
    OutputFile out;
    ASSERT_TRUE(out.Open(path, &error)) << error;
    ASSERT_TRUE(out.Write(Bytes("shorter"), &error)) << error;
    EXPECT_EQ(Bytes("shorter"), Read(path));
    ASSERT_TRUE(WriteFileBytes(path, Bytes("again"), &error)) << error;
    EXPECT_EQ(Bytes("again"), Read(path));
}

TEST_F(OutputFiles, AHardLinkAtTheNameIsRefusedAndNeitherNameChanges)
{
    const std::wstring target = Made(L"someone-elses.dat");
    const std::wstring link = Made(L"speech.wav");
    std::string error;
    ASSERT_TRUE(WriteFileBytes(target, Bytes("not yours"), &error)) << error;
    ASSERT_TRUE(::CreateHardLinkW(link.c_str(), target.c_str(), nullptr)) << ::GetLastError();

    OutputFile out;
    EXPECT_FALSE(out.Open(link, &error));
    EXPECT_NE(std::string::npos, error.find("hard link")) << error;
    error.clear();
    EXPECT_FALSE(WriteFileBytes(link, Bytes("overwritten"), &error));
    EXPECT_NE(std::string::npos, error.find("hard link")) << error;
    EXPECT_EQ(Bytes("not yours"), Read(target));
    EXPECT_EQ(Bytes("not yours"), Read(link)) << "the refused name was removed or changed";
}

} // namespace
