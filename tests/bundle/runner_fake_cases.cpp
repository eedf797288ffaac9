// A test program for the runner's own tests: cases that pass, fail, skip,
// end the process, hang and leave things behind, as the variable
// ORV_FAKE_CASES asks ("fail,crash,hang,file,key,change,exit"). ORV_FAKE_SKIP_ALL
// makes the environment skip every case; ORV_FAKE_RECORD names a file where
// the program writes down how it was run.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// An unset variable and one too long for the buffer both give an empty string: for the latter the
// call returns the size needed, which is not below sizeof(value).
std::string Variable(const char* name)
{
    char value[1024];
    const DWORD n = ::GetEnvironmentVariableA(name, value, sizeof(value));
    return n > 0 && n < sizeof(value) ? std::string(value, n) : std::string();
}

bool Asked(const char* what)
{
    // Commas around both the list and the word make it match whole entries: "file" is found in
    // ",file,key," but not in ",profile,".
    const std::string cases = "," + Variable("ORV_FAKE_CASES") + ",";
    return cases.find(std::string(",") + what + ",") != std::string::npos;
}

// A skip in SetUp makes googletest skip all the cases. TearDown runs after the last case has
// ended, so exit code 5 there belongs to no case.
class FakeEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (!Variable("ORV_FAKE_SKIP_ALL").empty())
            GTEST_SKIP() << "the environment's reason for skipping everything";
    }
    void TearDown() override
    {
        if (Asked("exit"))
            ::ExitProcess(5);
    }
};

// Registered during static initialization, before the tests start. Googletest owns the environment
// and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new FakeEnvironment);

} // namespace

// With nothing asked for, seven of the eight cases here pass and one skips. The runner's tests
// compare these totals, so adding or removing a case changes the numbers they expect.
TEST(Fake, Passes) {}

TEST(Fake, PassesToo) {}

TEST(Fake, Fails)
{
    if (Asked("fail"))
        ADD_FAILURE() << "the failure the runner must name";
}

TEST(Fake, SkipsWithAReason)
{
    GTEST_SKIP() << "a reason the runner must print";
}

TEST(Fake, EndsTheProcess)
{
    // The process ends at once, so googletest prints the start of this case but no result for it.
    if (Asked("crash"))
        ::TerminateProcess(::GetCurrentProcess(), 3);
}

TEST(Fake, Hangs)
{
    if (Asked("hang")) {
        // Nothing signals this event, so the wait lasts until the process is ended from outside.
        HANDLE never = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ::WaitForSingleObject(never, INFINITE);
    }
}

TEST(Fake, LeavesThingsBehind)
{
    if (Asked("file")) {
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        // GetTempPathW follows TMP and TEMP and ends its result with a backslash, so the file
        // lands in the folder the runner gave this process.
        HANDLE file = ::CreateFileW((std::wstring(temp) + L"leftover.txt").c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, file);
        ::CloseHandle(file);
    }
    if (Asked("key")) {
        HKEY key = nullptr;
        // Missing parent keys are created too, so this may make Software\Orvane as well.
        ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Orvane\\RunnerTest", 0, nullptr, 0,
                                                   KEY_WRITE, nullptr, &key, nullptr));
        ::RegCloseKey(key);
    }
    if (Asked("change")) {
        HKEY key = nullptr;
        // The key is opened, not created: whoever asks for "change" must have made RunnerKept,
        // with "value" and "gone" in it, beforehand.
        ASSERT_EQ(ERROR_SUCCESS,
                  ::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Orvane\\RunnerKept", 0, KEY_SET_VALUE, &key));
        const wchar_t changed[] = L"changed";
        ::RegSetValueExW(key, L"value", 0, REG_SZ, reinterpret_cast<const BYTE*>(changed), sizeof(changed));
        ::RegDeleteValueW(key, L"gone");
        ::RegCloseKey(key);
    }
}

TEST(Fake, RecordsHowItRan)
{
    const std::string record = Variable("ORV_FAKE_RECORD");
    if (record.empty())
        return;
    // Appending lets several runs share one record, a line for each in the order they ran.
    FILE* f = std::fopen(record.c_str(), "a");
    ASSERT_TRUE(f);
    // The folders in UTF-8, whatever the code page.
    auto utf8 = [](const wchar_t* text) {
        char out[4 * MAX_PATH];
        // A length of -1 includes the terminator in the count, hence n - 1 below.
        const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out, sizeof(out), nullptr, nullptr);
        return std::string(out, n > 0 ? n - 1 : 0);
    };
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    wchar_t folder[MAX_PATH];
    ::GetCurrentDirectoryW(MAX_PATH, folder);
    std::fprintf(f, "shuffle=%d seed=%d temp=%s folder=%s\n", GTEST_FLAG_GET(shuffle) ? 1 : 0,
                 GTEST_FLAG_GET(random_seed), utf8(temp).c_str(), utf8(folder).c_str());
    std::fclose(f);
}
