// wovctl's command line: what the user asked for, parsed with CLI11.
#pragma once

#include <string>
#include <vector>

namespace orv::wovctl {

enum class Command
{
    None,
    Status,
    Arm,
    Wait,
    Listen,
    Get,
    Set,
    Settings,
    ResetSettings,
    SwitchKeyword,
    Train,
    Verify,
    DeleteModel,
    Record,
    Register,
    Unregister,
    Codes,
    Doctor,
    Capture,
};

// The four settings that can be read and changed one by one; all are on or off.
enum class Setting
{
    DefaultKeyword,
    UserKeyword,
    WakeupCortana,
    AutoLogon,
};

// The ranges of the number options, in their own units.
inline constexpr double kMaxTimeoutSeconds = 4294967;  // the longest wait a DWORD of milliseconds holds
inline constexpr double kMaxSpeechSeconds = 600;
inline constexpr double kMinRecordSeconds = 0.1;
inline constexpr unsigned kMaxMilliseconds = 60000;  // --packet-timeout, --hangover
inline constexpr unsigned kMinTrainingRecordings = 3;

struct Options
{
    Command command = Command::None;
    bool json = false;
    bool quiet = false;
    // wait, listen
    double timeoutSeconds = 30; // 0: wait for ever
    bool noArm = false;
    double maxSeconds = 30;
    unsigned packetTimeoutMs = 1000;
    unsigned hangoverMs = 500;
    // listen, record
    std::string out;
    // get, set
    Setting setting = Setting::DefaultKeyword;
    long value = 0;
    // switch-keyword
    unsigned keywordIndex = 0;
    // train, verify (and record: --raw writes the bare bytes)
    std::vector<std::string> files;
    bool raw = false;
    // record
    double recordSeconds = 3;
    // register, unregister
    bool user = false;
    std::string dll;
    // codes
    std::vector<std::string> lookups;
    // doctor (listen also takes the wait and listen options; capture the out path)
    bool listen = false;
    std::string report;
    // Not from the command line: set (by Ctrl-C) to stop wait, listen and
    // record with what they have. Null: never.
    void* interrupt = nullptr;
    // --virtual-codec: a machine description file, or "default"; empty: the
    // registered DLL and the system's audio devices
    std::string virtualCodec;
};

const char* CommandName(Command command);
const char* SettingName(Setting setting);

// The value of a setting as the user wrote it: on or 1, off or 0. False for
// anything else.
bool ParseSettingValue(const std::string& text, long* value);

struct ParseOutcome
{
    bool run = false;    // true: run options.command; false: exit with exitCode
    int exitCode = 0;
    std::string text;    // help or error text to print when not running
    bool json = false;   // --json was given: the text goes into one JSON object too
    bool version = false; // --version: the text is the versions (ReadVersions has them as fields)
    std::string command; // the command named on the line, if any
};

// Parses the arguments after the program name.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args, Options* options);

} // namespace orv::wovctl
