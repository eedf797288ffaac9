#include "cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>

#include "exit_codes.h"
#include "number_text.h"
#include "version.h"

namespace orv::wovctl {
namespace {

using orv::tools::CheckDecimal;
using orv::tools::CheckWhole;
using orv::tools::PlainNumber;

const std::map<std::string, Setting> kSettings = {
    {"default-keyword", Setting::DefaultKeyword},
    {"user-keyword", Setting::UserKeyword},
    {"wakeup-cortana", Setting::WakeupCortana},
    {"auto-logon", Setting::AutoLogon},
};

const struct
{
    Command command;
    const char* name;
} kCommands[] = {
    {Command::Status, "status"},
    {Command::Arm, "arm"},
    {Command::Wait, "wait"},
    {Command::Listen, "listen"},
    {Command::Get, "get"},
    {Command::Set, "set"},
    {Command::Settings, "settings"},
    {Command::ResetSettings, "reset-settings"},
    {Command::SwitchKeyword, "switch-keyword"},
    {Command::Train, "train"},
    {Command::Verify, "verify"},
    {Command::DeleteModel, "delete-model"},
    {Command::Record, "record"},
    {Command::Register, "register"},
    {Command::Unregister, "unregister"},
    {Command::Codes, "codes"},
    {Command::Doctor, "doctor"},
    {Command::Capture, "capture"},
};

const char* const kSettingHelp =
    "default-keyword (the built-in keyword enabled), user-keyword (the trained keyword enabled), "
    "wakeup-cortana, auto-logon";

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

void AddJson(CLI::App* app, Options* o)
{
    app->add_flag("--json", o->json, "print the result as one JSON object on standard output");
    app->add_flag("-q,--quiet", o->quiet, "no progress line on standard error");
}

// Every command takes it, before or after its name, as it takes --json.
void AddVirtualCodec(CLI::App* app, Options* o)
{
    app->add_option("--virtual-codec", o->virtualCodec,
                    "run on a virtual machine in this process: MACHINE is a machine description file, or \"default\" "
                    "for the default machine that vcodec-params machine names; OrvWovApi.dll beside wovctl is used "
                    "without its registration, nothing is registered, and vcodec-params hear speaks the keyword")
        ->type_name("MACHINE");
}

CLI::Validator Decimal(double min, double max, const std::string& unit)
{
    return CLI::Validator([min, max](std::string& text) { return CheckDecimal(text, min, max); },
                          unit + " " + PlainNumber(min) + " to " + PlainNumber(max));
}

CLI::Validator Whole(unsigned long long min, unsigned long long max, const std::string& unit)
{
    return CLI::Validator([min, max](std::string& text) { return CheckWhole(text, min, max); },
                          unit + " " + std::to_string(min) + " to " + std::to_string(max));
}

// The command named on a line that did not parse, for the JSON answer.
std::string NamedCommand(const std::vector<std::string>& args)
{
    for (const auto& a : args)
        for (const auto& c : kCommands)
            if (a == c.name)
                return a;
    return {};
}

// The diagnosis commands; their options are those of listen where they mean
// the same.
template <typename Add>
void AddDoctorAndCapture(Add& add, Options* o)
{
    CLI::App* doctor = add(Command::Doctor, "check every link of the chain OrvWovApi.dll depends on, then the DLL "
                                            "itself; changes nothing on the machine");
    doctor->add_option("--report", o->report, "also write the report as JSON into this file");
    doctor->add_flag("--listen", o->listen, "after the checks, arm, wait for the keyword and read the speech after "
                                            "it into a WAV file");
    doctor->add_option("-o,--out", o->out, "--listen: the WAV file to write (created before the checks)")
        ->capture_default_str();
    doctor->add_option("-t,--timeout", o->timeoutSeconds, "--listen: seconds to wait for the keyword; 0 for ever")
        ->capture_default_str()
        ->check(Decimal(0, kMaxTimeoutSeconds, "SECONDS"));
    doctor->add_option("--max-seconds", o->maxSeconds, "--listen: the most speech to read")
        ->capture_default_str()
        ->check(Decimal(0.01, kMaxSpeechSeconds, "SECONDS"));
    doctor->add_option("--hangover", o->hangoverMs, "--listen: milliseconds without speech that end the utterance")
        ->capture_default_str()
        ->check(Whole(0, kMaxMilliseconds, "MS"));
    CLI::App* capture = add(Command::Capture, "write this machine's audio endpoints, device topologies, detector "
                                              "answers and driver components as a virtual-codec machine "
                                              "description");
    capture->add_option("file", o->out, "the JSON file to write")->required();
}

bool IsCommand(const std::string& word)
{
    for (const auto& c : kCommands)
        if (word == c.name)
            return true;
    return false;
}

// What is wrong with the command word when the line named no command: CLI11
// calls an unknown one "not expected" or a missing subcommand. What it left
// unparsed begins with the word given for the command, if any.
// (--help without a command asks for no command.)
std::string CommandWordProblem(const CLI::App& app, bool helpAsked)
{
    if (!app.get_subcommands().empty())
        return {};
    for (const auto& word : app.remaining())
        if (!word.empty() && word[0] != '-')
            return IsCommand(word) ? std::string() : "unknown command '" + word + "'";
    return helpAsked ? std::string() : "a command is required";
}

} // namespace

const char* CommandName(Command command)
{
    for (const auto& c : kCommands)
        if (c.command == command)
            return c.name;
    return "none";
}

const char* SettingName(Setting setting)
{
    for (const auto& [name, value] : kSettings)
        if (value == setting)
            return name.c_str();
    return "?";
}

bool ParseSettingValue(const std::string& text, long* value)
{
    // Every setting is a flag: a value other than these would reach the
    // keyword adapter unchanged and read back as something nobody set.
    const std::string t = Lower(text);
    if (t == "on" || t == "1") {
        *value = 1;
        return true;
    }
    if (t == "off" || t == "0") {
        *value = 0;
        return true;
    }
    return false;
}

ParseOutcome ParseCommandLine(const std::vector<std::string>& args, Options* o)
{
    *o = Options{};
    CLI::App app{"wovctl: command-line client of OrvWovApi.dll (wake on voice), through COM.\n"
                 "Without hardware: --virtual-codec MACHINE.json runs it on the virtual codec in its own process.\n"
                 "Exit codes: 0 ok, 1 a call failed, 2 usage, 3 time-out, 4 no keyword endpoint,\n"
                 "5 the object could not be created, 6 a file could not be read or written.",
                 "wovctl"};
    app.require_subcommand(1);
    app.fallthrough();
    // A path may begin with a slash (Wine takes /tmp/x.wav as Z:\tmp\x.wav);
    // only dashes start options.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", [] { return VersionText(); }, "print wovctl's version and that of OrvWovApi.dll");
    AddJson(&app, o);
    AddVirtualCodec(&app, o);

    auto add = [&](Command command, const char* help) {
        CLI::App* sub = app.add_subcommand(CommandName(command), help);
        sub->callback([o, command] { o->command = command; });
        AddJson(sub, o);
        AddVirtualCodec(sub, o);
        return sub;
    };
    auto addWaitOptions = [o](CLI::App* sub) {
        sub->add_option("-t,--timeout", o->timeoutSeconds, "seconds to wait for the keyword; 0 waits for ever")
            ->capture_default_str()
            ->check(Decimal(0, kMaxTimeoutSeconds, "SECONDS"));
        sub->add_flag("--no-arm", o->noArm, "wait without calling ArmKeywordSpotter first");
    };

    add(Command::Status, "registration, support, endpoint ID, engine provider, settings and trained user");
    add(Command::Arm, "arm the keyword spotter (ArmKeywordSpotter)");
    addWaitOptions(add(Command::Wait, "arm, then wait for a keyword detection"));

    CLI::App* listen = add(Command::Listen, "arm, wait for the keyword, then read the speech after it into a "
                                            "WAV file (16 kHz mono float) until the utterance ends");
    addWaitOptions(listen);
    o->out = "speech.wav";
    listen->add_option("-o,--out", o->out, "the WAV file to write (created before arming)")->capture_default_str();
    listen->add_option("--max-seconds", o->maxSeconds, "the most speech to read")
        ->capture_default_str()
        ->check(Decimal(0.01, kMaxSpeechSeconds, "SECONDS"));
    listen->add_option("--hangover,--silence", o->hangoverMs,
                       "milliseconds without speech after the utterance that end it; 0: read to --max-seconds")
        ->capture_default_str()
        ->check(Whole(0, kMaxMilliseconds, "MS"));
    listen->add_option("--packet-timeout", o->packetTimeoutMs, "milliseconds without a packet that end the reading")
        ->capture_default_str()
        ->check(Whole(1, kMaxMilliseconds, "MS"));

    std::string settingName;
    CLI::App* get = add(Command::Get, "read one setting");
    get->add_option("setting", settingName, kSettingHelp)->required()->check(CLI::IsMember(kSettings));
    CLI::App* set = add(Command::Set, "change one setting");
    set->add_option("setting", settingName, kSettingHelp)->required()->check(CLI::IsMember(kSettings));
    std::string valueText;
    set->add_option("value", valueText, "on or 1, off or 0")
        ->required()
        ->check(CLI::Validator(
            [](std::string& text) {
                long v;
                return ParseSettingValue(text, &v) ? std::string() : "not on, off, 1 or 0: \"" + text + "\"";
            },
            "on|off|1|0"));
    add(Command::Settings, "read every setting and the enabled-keyword counts");
    add(Command::ResetSettings, "reset the keyword enable settings (ResetKeywordEnableSettings)");
    CLI::App* sw = add(Command::SwitchKeyword, "choose another default keyword (SwitchDefaultKeyword)");
    sw->add_option("index", o->keywordIndex, "the keyword's index, as the keyword adapter counts")
        ->required()
        ->check(Whole(0, 4294967295ull, "INDEX"));

    const char* const rawHelp = "the files are the capture library's bytes as they are, not WAV files";
    CLI::App* train = add(Command::Train, "build the user keyword model from recordings on disk "
                                          "(GenerateUserKeywordModel; at least 3)");
    train->add_option("recordings", o->files, "WAV files of the keyword (16 kHz mono, 32-bit float or 16-bit PCM)")
        ->required();
    train->add_flag("--raw", o->raw, rawHelp);
    CLI::App* verify = add(Command::Verify, "have one recording verified (VerifyUserKeyword)");
    verify->add_option("recording", o->files, "a WAV file of the keyword (16 kHz mono, 32-bit float or 16-bit PCM)")
        ->required()
        ->expected(1);
    verify->add_flag("--raw", o->raw, "the file is the capture library's bytes as they are, not a WAV file");
    add(Command::DeleteModel, "delete the user keyword model (DeleteUserKeywordModel)");

    CLI::App* record = add(Command::Record, "record the user speaking the keyword into a WAV file");
    record->add_option("-o,--out", o->out, "the file to write (created before the recording starts)")->required();
    record->add_option("-s,--seconds", o->recordSeconds, "how long to record")
        ->capture_default_str()
        ->check(Decimal(kMinRecordSeconds, kMaxSpeechSeconds, "SECONDS"));
    record->add_flag("--raw", o->raw, "write the capture library's bytes as they are instead of a WAV file");

    for (auto [command, help] :
         {std::pair{Command::Register, "register the DLL (DllRegisterServer, or DllInstall with \"user\")"},
          std::pair{Command::Unregister, "unregister the DLL (DllUnregisterServer, or DllInstall with \"user\")"}}) {
        CLI::App* sub = add(command, help);
        sub->add_flag("--user", o->user, "per user (HKEY_CURRENT_USER\\Software\\Classes) instead of machine-wide");
        sub->add_option("--dll", o->dll, "the DLL; by default OrvWovApi.dll beside wovctl.exe");
    }
    CLI::App* codes = add(Command::Codes, "the exit codes, HRESULTs and result codes this system returns, with "
                                          "their names; or what the codes given are");
    codes->add_option("code", o->lookups, "an HRESULT or result code (0x80040154, -2147221164, 4) or a name");

    AddDoctorAndCapture(add, o);

    ParseOutcome outcome;
    outcome.json = std::find(args.begin(), args.end(), "--json") != args.end();
    outcome.command = NamedCommand(args);
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
        if (o->command == Command::Train && o->files.size() < kMinTrainingRecordings)
            throw CLI::ValidationError("recordings", "train needs at least " + std::to_string(kMinTrainingRecordings) +
                                                         " recordings, " + std::to_string(o->files.size()) +
                                                         " given");
    } catch (const CLI::CallForVersion& e) {
        outcome.text = e.what() + std::string("\n");
        outcome.exitCode = kExitOk;
        outcome.version = true;
        return outcome;
    } catch (const CLI::ParseError& e) {
        if (const std::string problem = CommandWordProblem(app, e.get_exit_code() == 0); !problem.empty()) {
            outcome.text = "wovctl: " + problem + " (wovctl --help lists the commands)\n";
            outcome.exitCode = kExitUsage;
            return outcome;
        }
        std::ostringstream out, err;
        const int code = app.exit(e, out, err);
        outcome.text = out.str() + err.str();
        outcome.exitCode = code == 0 ? kExitOk : kExitUsage;
        return outcome;
    }
    if (o->command == Command::Get || o->command == Command::Set)
        o->setting = kSettings.at(settingName);
    if (o->command == Command::Set)
        ParseSettingValue(valueText, &o->value);
    outcome.run = true;
    return outcome;
}

} // namespace orv::wovctl
