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
};

// The four settings that can be read and changed one by one.
enum class Setting
{
    DefaultKeyword,
    UserKeyword,
    WakeupCortana,
    AutoLogon,
};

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
    unsigned silenceMs = 500;
    // listen, record
    std::string out;
    // get, set
    Setting setting = Setting::DefaultKeyword;
    long value = 0;
    // switch-keyword
    unsigned keywordIndex = 0;
    // train, verify
    std::vector<std::string> files;
    // record
    double recordSeconds = 3;
    // register, unregister
    bool user = false;
    std::string dll;
};

const char* SettingName(Setting setting);

// The value of a setting as the user wrote it: on/off, true/false, yes/no or
// any integer (passed on unchanged). False for anything else.
bool ParseSettingValue(const std::string& text, long* value);

struct ParseOutcome
{
    bool run = false;   // true: run options.command; false: exit with exitCode
    int exitCode = 0;
    std::string text;   // help or error text to print when not running
};

// Parses the arguments after the program name.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args, Options* options);

} // namespace orv::wovctl
