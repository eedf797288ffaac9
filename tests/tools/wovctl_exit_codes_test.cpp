// wovctl.exe run as a user runs it, on the virtual codec in its own process
// (--virtual-codec default: the default machine the cases name with
// vcodec-params), from a folder of its own beside which the cases place the
// capture library: every command exits with the code the README's table
// gives, and says why in the one JSON object it prints. The cases change the
// user's default machine and registration (and leave them as they were): under
// CTest in a prefix of their own, one at a time.
#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "capture_library.h"
#include "registration_state.h"
#include "wav.h"
#include "wov_client.h"
#include "wovctl_runner.h"

using orv::test::RunProgram;
using orv::test::TempPath;
using orv::tools::Utf8;
using Json = nlohmann::ordered_json;

namespace {

// wovctl of the cases' own folder, on the default machine in its own process.
orv::test::WovctlRun RunWovctl(std::vector<std::wstring> args)
{
    args.insert(args.begin(), {L"--virtual-codec", L"default"});
    return orv::test::RunAppWovctl(args);
}

// A path whose folder does not exist.
std::wstring Nowhere(const wchar_t* name)
{
    return TempPath(std::wstring(L"no\\such\\folder\\") + name);
}

struct Row
{
    std::vector<std::wstring> args;
    int exitCode;
    const char* says = nullptr; // in standard output or standard error
};

std::string Joined(const std::vector<std::wstring>& args)
{
    std::string text;
    for (const auto& a : args)
        text += Utf8(a.c_str()) + " ";
    return text;
}

// Each row run with --json: the exit code, one JSON object that repeats it and
// names the command, and what the row says it must say. On the virtual codec
// unless told otherwise: then as a user without it runs wovctl.
void ExpectRows(const std::vector<Row>& rows, bool onVirtualCodec = true)
{
    for (const Row& row : rows) {
        std::vector<std::wstring> args = row.args;
        args.push_back(L"--json");
        const auto run = onVirtualCodec ? RunWovctl(args) : orv::test::RunAppWovctl(args);
        SCOPED_TRACE(Joined(args));
        EXPECT_EQ(row.exitCode, run.exitCode) << run.out << run.err;
        ASSERT_TRUE(run.json.is_object()) << "standard output: " << run.out;
        EXPECT_EQ(row.exitCode, run.json["exit_code"]) << run.out;
        // The command it ran, or null for a line that names none.
        const bool named = !row.args.empty() && row.args[0] != L"nonsense";
        EXPECT_EQ(named ? Json(Utf8(row.args[0].c_str())) : Json(nullptr), run.json["command"]) << run.out;
        if (row.exitCode != 0) {
            EXPECT_TRUE(run.json.contains("error")) << run.out;
        }
        if (row.says) {
            EXPECT_TRUE(run.out.find(row.says) != std::string::npos || run.err.find(row.says) != std::string::npos)
                << "does not say \"" << row.says << "\": " << run.out << run.err;
        }
    }
}

std::vector<std::uint8_t> WavBytes(std::uint16_t tag, std::uint16_t bits, std::uint16_t channels, std::uint32_t rate,
                                   const std::vector<std::uint8_t>& data)
{
    std::vector<std::uint8_t> b;
    auto put = [&](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto tagOf = [&](const char* t) {
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<std::uint8_t>(t[i]));
    };
    const std::uint16_t block = static_cast<std::uint16_t>(channels * bits / 8);
    tagOf("RIFF");
    put(36 + static_cast<std::uint32_t>(data.size()), 4);
    tagOf("WAVE");
    tagOf("fmt ");
    put(16, 4);
    put(tag, 2);
    put(channels, 2);
    put(rate, 4);
    put(rate * block, 4);
    put(block, 2);
    put(bits, 2);
    tagOf("data");
    put(static_cast<std::uint32_t>(data.size()), 4);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

std::wstring Write(const std::wstring& name, const std::vector<std::uint8_t>& bytes)
{
    const std::wstring path = TempPath(name);
    std::string error;
    EXPECT_TRUE(orv::tools::WriteFileBytes(path, bytes, &error)) << error;
    return path;
}

// Recordings on disk, in every form a user may hand to verify and train.
struct Recordings
{
    std::wstring floatWav, pcm16Wav, silentWav, rate44k, stereo, pcm24, raw, empty, text, missing;

    Recordings()
    {
        std::vector<std::uint8_t> bytes;
        std::string error;
        EXPECT_TRUE(orv::tools::ReadFileBytes(orv::test::TestDataPath(L"data\\hey-orvane.wav"), &bytes, &error))
            << error;
        const auto wav = orv::tools::ParseWav(bytes, &error);
        EXPECT_TRUE(wav) << error;
        const std::vector<float> speech = wav ? wav->samples : std::vector<float>();
        std::vector<std::uint8_t> floats(speech.size() * 4), pcm16Bytes, pcm24Bytes;
        std::memcpy(floats.data(), speech.data(), floats.size());
        for (float v : speech) {
            const auto s = static_cast<std::int32_t>(std::lround(v * 8388607.0));
            pcm16Bytes.push_back(static_cast<std::uint8_t>(s >> 8));
            pcm16Bytes.push_back(static_cast<std::uint8_t>(s >> 16));
            for (int i = 0; i < 3; ++i)
                pcm24Bytes.push_back(static_cast<std::uint8_t>(s >> (8 * i)));
        }
        floatWav = Write(L"keyword-float.wav", orv::tools::BuildFloatWav(speech));
        pcm16Wav = Write(L"keyword-pcm16.wav", WavBytes(1, 16, 1, 16000, pcm16Bytes));
        silentWav = Write(L"silent.wav", orv::tools::BuildFloatWav(std::vector<float>(16000, 0.0f)));
        rate44k = Write(L"keyword-44k.wav", WavBytes(3, 32, 1, 44100, floats));
        stereo = Write(L"keyword-stereo.wav", WavBytes(3, 32, 2, 16000, floats));
        pcm24 = Write(L"keyword-pcm24.wav", WavBytes(1, 24, 1, 16000, pcm24Bytes));
        raw = Write(L"keyword.raw", floats);
        empty = Write(L"empty.raw", {});
        text = Write(L"notes.txt", std::vector<std::uint8_t>(200, 'x'));
        missing = TempPath(L"no-such-recording.wav");
    }
};

class WovctlExitCodes : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { s_files = new Recordings; }
    static void TearDownTestSuite()
    {
        delete s_files;
        s_files = nullptr;
    }
    void SetUp() override
    {
        ClearMachine();
        // Beside the application: the first place the DLL looks for it.
        const std::wstring beside = orv::test::AppFolder() + L"VoxCapLib64.dll";
        ASSERT_TRUE(::CopyFileW(orv::test::TestFilePath(orv::test::TestFile::CaptureLibrary).c_str(), beside.c_str(), FALSE))
            << ::GetLastError();
    }
    void TearDown() override
    {
        ClearMachine();
        m_registration.Restore();
        ::DeleteFileW(m_out.c_str());
    }
    static void Laptop()
    {
        static const std::wstring laptop = orv::test::TempMachine("laptop-kws.json");
        ASSERT_EQ(0, RunProgram(L"vcodec-params.exe", {L"machine", laptop}).exitCode);
    }
    static void ClearMachine() { RunProgram(L"vcodec-params.exe", {L"machine", L"--clear"}); }
    static void RemoveCaptureLibrary()
    {
        const std::wstring dll = orv::test::AppFolder() + L"VoxCapLib64.dll";
        ASSERT_TRUE(::DeleteFileW(dll.c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND);
    }

    static Recordings* s_files;
    const std::wstring m_out = TempPath(L"out.wav");
    const orv::test::RegistrationState m_registration = orv::test::RegistrationState::Now();
};

Recordings* WovctlExitCodes::s_files = nullptr;

TEST_F(WovctlExitCodes, WithoutAKeywordEndpointEveryCommandThatNeedsOneExitsFour)
{
    const Recordings& f = *s_files;
    ExpectRows({
        {{L"status"}, 0, "no keyword endpoint yet, so no keyword adapter"},
        {{L"arm"}, 4, "no keyword-spotting endpoint"},
        {{L"wait", L"-t", L"0.2"}, 4},
        {{L"listen", L"-t", L"0.2", L"-o", m_out}, 4},
        {{L"get", L"auto-logon"}, 4, "no keyword endpoint yet, so no keyword adapter"},
        {{L"set", L"auto-logon", L"on"}, 4, "REGDB_E_CLASSNOTREG"},
        {{L"settings"}, 4},
        {{L"reset-settings"}, 4},
        {{L"switch-keyword", L"1"}, 4},
        {{L"delete-model"}, 4},
        {{L"record", L"-o", m_out, L"-s", L"0.1"}, 4, "no keyword-spotting endpoint"},
        {{L"verify", f.floatWav}, 4},
        {{L"train", f.floatWav, f.pcm16Wav, f.floatWav}, 4},
        {{L"codes"}, 0},
    });
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(m_out.c_str())) << "no file is left behind";
}

TEST_F(WovctlExitCodes, OnTheLaptopCommandsSucceedOrSayWhatFailed)
{
    ASSERT_NO_FATAL_FAILURE(Laptop());
    const Recordings& f = *s_files;
    ExpectRows({
        {{L"status"}, 0},
        {{L"arm"}, 0},
        {{L"wait", L"-t", L"0.2"}, 3, "no keyword within 0.2 s"},
        {{L"listen", L"-t", L"0.2", L"-o", m_out}, 3},
        {{L"get", L"auto-logon"}, 0},
        {{L"set", L"auto-logon", L"off"}, 0, "VC_KWS_ERROR_NONE"},
        {{L"settings"}, 0},
        {{L"reset-settings"}, 0},
        {{L"switch-keyword", L"1"}, 0},
        {{L"switch-keyword", L"99"}, 1, "E_INVALIDARG"},
        {{L"set", L"user-keyword", L"on"}, 1, "VC_KWS_E_NO_USER_MODEL"},
        {{L"verify", f.floatWav}, 0, "VC_KWS_TRAIN_OK"},
        {{L"verify", f.pcm16Wav}, 0, "16-bit PCM (converted to float)"},
        {{L"verify", L"--raw", f.raw}, 0, "VC_KWS_TRAIN_OK"},
        {{L"verify", f.silentWav}, 1, "VC_KWS_TRAIN_SILENT"},
        {{L"train", f.floatWav, f.pcm16Wav, f.floatWav}, 0},
        {{L"delete-model"}, 0},
        {{L"record", L"-o", m_out, L"-s", L"0.1"}, 0},
    });
    ::DeleteFileW(m_out.c_str());
}

// With neither keyword enabled, ArmKeywordSpotter succeeds and leaves the
// detector disarmed: the commands that arm say at once that nothing can be
// heard, with a code of their own, instead of waiting for nothing.
TEST_F(WovctlExitCodes, WithNoKeywordEnabledTheCommandsThatArmSayNothingCanBeHeard)
{
    ASSERT_NO_FATAL_FAILURE(Laptop());
    // The laptop's adapter keeps its settings in the prefix: back as described.
    struct Reset
    {
        ~Reset() { RunWovctl({L"reset-settings", L"-q"}); }
    } reset;
    ExpectRows({{{L"set", L"default-keyword", L"off"}, 0}});
    ExpectRows({
        {{L"arm"}, 8, "nothing can be heard"},
        {{L"wait", L"-t", L"5"}, 8, "nothing can be heard"},
        {{L"listen", L"-t", L"5", L"-o", m_out}, 8, "nothing can be heard"},
        // Waiting for another's arming is no arming of its own.
        {{L"wait", L"-t", L"0.2", L"--no-arm"}, 3},
    });
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(m_out.c_str())) << "no file is left behind";
    const auto run = RunWovctl({L"arm", L"--json"});
    EXPECT_EQ(false, run.json["armed"]) << run.out;
    EXPECT_EQ((Json{{"default", 0}, {"user", 0}}), run.json["enabled_counts"]) << run.out;
    ExpectRows({{{L"set", L"default-keyword", L"on"}, 0}, {{L"arm"}, 0}});
}

TEST_F(WovctlExitCodes, AFileThatCannotBeReadOrWrittenExitsSix)
{
    ASSERT_NO_FATAL_FAILURE(Laptop());
    const Recordings& f = *s_files;
    const std::wstring nowhere = Nowhere(L"speech.wav");
    ExpectRows({
        {{L"verify", f.missing}, 6, "(error 2)"},
        {{L"verify", L"/no/such/recording.wav"}, 6, "(error 3)"}, // a path, not an option
        {{L"train", f.floatWav, f.missing, f.floatWav}, 6, "no-such-recording.wav"},
        {{L"verify", f.rate44k}, 6, "a WAV file of 44100 Hz with 1 channel(s); a recording is 16000 Hz mono"},
        {{L"verify", f.stereo}, 6, "with 2 channel(s)"},
        {{L"verify", f.pcm24}, 6, "24-bit PCM samples"},
        {{L"verify", f.raw}, 6, "give --raw"},
        {{L"verify", f.text}, 6, "not a WAV file"},
        {{L"verify", L"--raw", f.empty}, 6, "the file is empty"},
        {{L"listen", L"-t", L"30", L"-o", nowhere}, 6, "(error 3)"},
        {{L"record", L"-o", nowhere}, 6, "(error 3)"},
        {{L"register", L"--dll", Nowhere(L"OrvWovApi.dll")}, 6},
    });
}

TEST_F(WovctlExitCodes, AMissingCaptureLibraryIsNotAMissingKeywordEndpoint)
{
    // The DLL looks in the system folder and the driver package's folder too.
    for (const std::wstring& installed : {orv::test::SystemFolder() + L"\\VoxCapLib64.dll",
                                          orv::test::DriverPackageFolder() + L"\\VoxCapLib64.dll"})
        if (::GetFileAttributesW(installed.c_str()) != INVALID_FILE_ATTRIBUTES)
            GTEST_SKIP() << "a capture library is installed on this machine (" << Utf8(installed.c_str())
                         << "): a missing one cannot be shown here";
    ASSERT_NO_FATAL_FAILURE(Laptop());
    ASSERT_NO_FATAL_FAILURE(RemoveCaptureLibrary());
    ExpectRows({{{L"record", L"-o", m_out, L"-s", L"0.1"}, 1, "the capture library VoxCapLib64.dll was found neither"}});
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(m_out.c_str())) << "no file is left behind";
}

// As a user without the virtual codec runs wovctl, where nothing is
// registered.
TEST_F(WovctlExitCodes, WithoutTheObjectEveryCommandThatUsesItExitsFive)
{
    if (!m_registration.machine.empty()) {
        if (!orv::test::ProcessIsElevated())
            GTEST_SKIP() << "OrvWovApi is registered machine-wide (" << m_registration.machine
                         << "); unregistering it for this case needs an elevated run";
        ASSERT_EQ(0, orv::test::RunAppWovctl({L"unregister", L"-q"}).exitCode);
    }
    if (!m_registration.user.empty()) {
        ASSERT_EQ(0, orv::test::RunAppWovctl({L"unregister", L"--user", L"-q"}).exitCode);
    }
    const Recordings& f = *s_files;
    ExpectRows({
                   {{L"status"}, 5, "OrvWovApi is not registered: register it (wovctl register)"},
                   {{L"arm"}, 5},
                   {{L"wait", L"-t", L"0.2"}, 5},
                   {{L"get", L"default-keyword"}, 5},
                   {{L"settings"}, 5},
                   {{L"verify", f.floatWav}, 5},
                   {{L"record", L"-o", m_out}, 5},
                   {{L"codes", L"5"}, 0, "no-object"},
               },
               false);

    // Registered (for the user: that needs no rights), but its file has gone
    // since.
    const std::wstring copy = TempPath(L"OrvWovApi.dll");
    ASSERT_TRUE(::CopyFileW((orv::test::TestProgramFolder() + L"OrvWovApi.dll").c_str(), copy.c_str(), FALSE));
    ASSERT_EQ(0, orv::test::RunAppWovctl({L"register", L"--user", L"--dll", copy, L"-q"}).exitCode);
    ASSERT_TRUE(::DeleteFileW(copy.c_str()));
    ExpectRows({{{L"status"}, 5, "but that file does not exist: register the DLL where it is now"}}, false);
}

TEST_F(WovctlExitCodes, AWrongCommandLineExitsTwoAndSaysWhy)
{
    ExpectRows({
        {{}, 2},
        {{L"nonsense"}, 2},
        {{L"status", L"--bogus"}, 2},
        {{L"arm", L"extra"}, 2},
        {{L"wait", L"-t", L"nan"}, 2, "not a number: \\\"nan\\\""},
        {{L"wait", L"-t", L"inf"}, 2, "not a number"},
        {{L"wait", L"-t", L"-infinity"}, 2, "not a number"},
        {{L"wait", L"-t", L"soon"}, 2, "not a number: \\\"soon\\\""},
        {{L"wait", L"-t", L"-3"}, 2, "the range is 0 to 4294967"},
        {{L"wait", L"-t", L"1e300"}, 2, "1e300 is out of range: the range is 0 to 4294967"},
        {{L"wait", L"-t", L"1e999"}, 2, "out of range"},
        {{L"listen", L"--max-seconds", L"nan"}, 2, "not a number"},
        {{L"listen", L"--max-seconds", L"0"}, 2, "the range is 0.01 to 600"},
        {{L"listen", L"--hangover", L"1.5"}, 2, "not a whole number"},
        {{L"listen", L"--hangover", L"NaN"}, 2, "not a number"},
        {{L"listen", L"--packet-timeout", L"0"}, 2, "the range is 1 to 60000"},
        {{L"get"}, 2},
        {{L"get", L"volume"}, 2},
        {{L"set", L"default-keyword", L"2"}, 2, "not on, off, 1 or 0"},
        {{L"set", L"default-keyword", L"true"}, 2, "not on, off, 1 or 0"},
        {{L"settings", L"extra"}, 2},
        {{L"reset-settings", L"extra"}, 2},
        {{L"switch-keyword"}, 2},
        {{L"switch-keyword", L"-1"}, 2, "out of range"},
        {{L"switch-keyword", L"inf"}, 2, "not a number"},
        {{L"switch-keyword", L"4294967296"}, 2, "the range is 0 to 4294967295"},
        {{L"train", L"a.wav", L"b.wav"}, 2, "train needs at least 3 recordings, 2 given"},
        {{L"verify"}, 2},
        {{L"verify", L"a.wav", L"b.wav"}, 2},
        {{L"delete-model", L"--now"}, 2},
        {{L"record"}, 2},
        {{L"record", L"-o", L"x.wav", L"-s", L"nan"}, 2, "not a number"},
        {{L"record", L"-o", L"x.wav", L"-s", L"0"}, 2, "the range is 0.1 to 600"},
        {{L"register", L"--bogus"}, 2},
        {{L"unregister", L"extra"}, 2},
        {{L"codes", L"nonsense"}, 2, "not a number or a known name"},
    });
    // Help is no mistake, with --json too.
    const auto help = RunWovctl({L"listen", L"--help", L"--json"});
    EXPECT_EQ(0, help.exitCode) << help.out;
    ASSERT_TRUE(help.json.is_object()) << help.out;
    EXPECT_NE(std::string::npos, help.json["help"].get<std::string>().find("--hangover")) << help.out;
}

TEST_F(WovctlExitCodes, ARecordingTooLargeForTheInterfaceIsRefusedBeforeTheDll)
{
    // Sparse files: their size is what counts, and wovctl reads none of it.
    ASSERT_NO_FATAL_FAILURE(Laptop());
    const struct
    {
        const wchar_t* name;
        LONGLONG size;
    } cases[] = {{L"wraps.raw", (4LL << 30) + 180864}, {L"three-gib.raw", 3LL << 30}, {L"just-over.raw", 1LL << 31}};
    for (const auto& c : cases) {
        const std::wstring path = TempPath(c.name);
        HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, file);
        LARGE_INTEGER size;
        size.QuadPart = c.size;
        ASSERT_TRUE(::SetFilePointerEx(file, size, nullptr, FILE_BEGIN) && ::SetEndOfFile(file));
        ::CloseHandle(file);
        for (const auto& args : {std::vector<std::wstring>{L"verify", L"--raw", path, L"--json"},
                                 std::vector<std::wstring>{L"train", L"--raw", s_files->raw, path, s_files->raw,
                                                           L"--json"}}) {
            const auto run = RunWovctl(args);
            SCOPED_TRACE(Joined(args));
            EXPECT_EQ(6, run.exitCode) << run.out;
            EXPECT_EQ(Utf8(path.c_str()), run.json["error"]["file"]) << run.out;
            EXPECT_EQ("the file has " + std::to_string(c.size) +
                          " bytes; a recording passed to the DLL has at most 2147483647 (its size is a 32-bit long)",
                      run.json["error"]["reason"])
                << run.out;
            EXPECT_FALSE(run.json.contains("result")) << "the DLL was not called: " << run.out;
        }
        ::DeleteFileW(path.c_str());
    }
}

TEST_F(WovctlExitCodes, AnOutputThatCannotBeWrittenIsFoundBeforeArming)
{
    // Armed, listen would wait its 60 s for a keyword nobody speaks.
    ASSERT_NO_FATAL_FAILURE(Laptop());
    const std::wstring nowhere = Nowhere(L"speech.wav");
    for (const auto& args : {std::vector<std::wstring>{L"listen", L"-t", L"60", L"-o", nowhere, L"--json"},
                             std::vector<std::wstring>{L"record", L"-s", L"60", L"-o", nowhere, L"--json"}}) {
        const auto run = RunWovctl(args);
        SCOPED_TRACE(Joined(args));
        EXPECT_EQ(6, run.exitCode) << run.out;
        EXPECT_EQ(Utf8(nowhere.c_str()), run.json["error"]["file"]) << run.out;
        EXPECT_NE(std::string::npos, run.json["error"]["reason"].get<std::string>().find("(error 3)")) << run.out;
        EXPECT_FALSE(run.json.contains("armed")) << run.out;
        EXPECT_FALSE(run.json.contains("bytes")) << run.out;
    }

    // A time-out leaves a file that was there as it was, and makes none.
    const std::string before = "what the user had";
    const std::wstring kept = TempPath(L"kept.wav");
    std::string error;
    ASSERT_TRUE(orv::tools::WriteFileBytes(kept, {reinterpret_cast<const std::uint8_t*>(before.data()), before.size()},
                                           &error));
    EXPECT_EQ(3, RunWovctl({L"listen", L"-t", L"0.2", L"-o", kept}).exitCode);
    std::vector<std::uint8_t> after;
    ASSERT_TRUE(orv::tools::ReadFileBytes(kept, &after, &error)) << error;
    EXPECT_EQ(before, std::string(after.begin(), after.end()));
    const std::wstring fresh = TempPath(L"fresh.wav");
    EXPECT_EQ(3, RunWovctl({L"listen", L"-t", L"0.2", L"-o", fresh}).exitCode);
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(fresh.c_str()));
    ::DeleteFileW(kept.c_str());
}

TEST_F(WovctlExitCodes, EverySettingKeepsItsTypeWhetherItWasReadOrNot)
{
    for (bool laptop : {false, true}) {
        if (laptop) {
            ASSERT_NO_FATAL_FAILURE(Laptop());
        }
        const auto run = RunWovctl({L"settings", L"--json"});
        SCOPED_TRACE(laptop ? "laptop" : "no keyword endpoint");
        EXPECT_EQ(laptop ? 0 : 4, run.exitCode) << run.out;
        ASSERT_TRUE(run.json.is_object()) << run.out;
        for (const char* key : {"default_keyword", "user_keyword", "wakeup_cortana", "auto_logon"}) {
            const auto& s = run.json["settings"];
            if (laptop) {
                EXPECT_TRUE(s[key].is_number()) << key << ": " << run.out;
                EXPECT_FALSE(s.contains(std::string(key) + "_error")) << key;
            } else {
                EXPECT_TRUE(s[key].is_null()) << key << ": " << run.out;
                EXPECT_EQ("0x80040154", s[std::string(key) + "_error"]["hresult"]) << key;
                EXPECT_EQ("no keyword endpoint yet, so no keyword adapter", s[std::string(key) + "_error"]["hint"]);
            }
        }
        // In text, the same.
        const auto text = RunWovctl({L"settings"});
        EXPECT_NE(std::string::npos, text.out.find(laptop ? "auto_logon: 0" : "auto_logon: (none)")) << text.out;
    }
}

TEST_F(WovctlExitCodes, CodesLooksCodesUpAndListsThemAll)
{
    auto run = RunWovctl({L"codes", L"0x80040A04", L"-2147221164", L"4", L"hresult_from_win32(error_bad_exe_format)",
                          L"--json"});
    ASSERT_EQ(0, run.exitCode) << run.out;
    const auto& codes = run.json["codes"];
    ASSERT_EQ(4u, codes.size()) << run.out;
    EXPECT_EQ("VC_KWS_E_BAD_RECORDING", codes[0]["matches"][0]["name"]);
    EXPECT_EQ("REGDB_E_CLASSNOTREG", codes[1]["matches"][0]["name"]) << "a negative decimal HRESULT";
    std::vector<std::string> kinds;
    for (const auto& m : codes[2]["matches"])
        kinds.push_back(m["kind"].get<std::string>() + " " + m["name"].get<std::string>());
    EXPECT_EQ((std::vector<std::string>{"exit code unsupported", "adapter error code VC_KWS_ERROR_STORE_FAILED",
                                        "training result VC_KWS_TRAIN_BAD_FORMAT"}),
              kinds);
    EXPECT_EQ("0x800700C1", codes[3]["matches"][0]["hresult"]) << "names are looked up too, in any case";

    // The compact table: one line a code.
    run = RunWovctl({L"codes"});
    ASSERT_EQ(0, run.exitCode);
    for (const char* line : {"\n  0x80040A02 VC_KWS_E_NO_USER_MODEL ", "\n  0x800700C1 HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT) ",
                             "\n  2  VC_KWS_TRAIN_TOO_SHORT ", "\n  6  file "})
        EXPECT_NE(std::string::npos, run.out.find(line)) << line << "\n" << run.out;
    EXPECT_EQ(std::string::npos, run.out.find("[0]")) << "no entry per entry";
}

} // namespace
