#include "commands.h"

#include <windows.h>
#include <objbase.h>

#include <cmath>
#include <cstring>
#include <optional>

#include "exit_codes.h"
#include "hresult_names.h"
#include "wav.h"
#include "wov_client.h"

namespace orv::wovctl {
namespace {

using orv::tools::CallFailure;
using orv::tools::ComApartment;
using orv::tools::ListenOptions;
using orv::tools::ListenOutcome;
using orv::tools::ListenResult;
using orv::tools::WovObject;

constexpr wchar_t kClsidKey[] = L"Software\\Classes\\CLSID\\{3B7E2C41-9D05-4E6A-8F12-C0A4D7E95B36}\\InprocServer32";
constexpr wchar_t kTypeLibKey[] = L"Software\\Classes\\TypeLib\\{6C1D8E27-F4B9-4A03-9E5D-21B7C3A8F460}\\1.0";

CommandResult Failed(const char* call, HRESULT hr, Json result = Json::object(), int exitCode = kExitFailed)
{
    result["error"] = CallErrorJson(call, hr);
    return {exitCode, std::move(result)};
}

CommandResult FileError(const std::string& path, const std::string& reason, Json result = Json::object())
{
    result["error"] = Json{{"file", path}, {"reason", reason}};
    return {kExitFile, std::move(result)};
}

// The default value of a registry key, or null when it is missing.
Json RegistryDefault(HKEY root, const wchar_t* subkey)
{
    wchar_t value[1024];
    DWORD size = sizeof(value);
    if (::RegGetValueW(root, subkey, nullptr, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
        return nullptr;
    return orv::tools::Utf8(value);
}

bool KeyExists(HKEY root, const wchar_t* subkey)
{
    HKEY key;
    if (::RegOpenKeyExW(root, subkey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    ::RegCloseKey(key);
    return true;
}

Json RegistrationJson()
{
    return Json{{"machine", RegistryDefault(HKEY_LOCAL_MACHINE, kClsidKey)},
                {"user", RegistryDefault(HKEY_CURRENT_USER, kClsidKey)},
                {"type_library", KeyExists(HKEY_LOCAL_MACHINE, kTypeLibKey) ||
                                     KeyExists(HKEY_CURRENT_USER, kTypeLibKey)}};
}

// Reads one long through a getter and answers its value or its HRESULT.
template <typename Interface>
Json GetLong(Interface* itf, HRESULT (STDMETHODCALLTYPE Interface::*getter)(long*))
{
    long value = 0;
    const HRESULT hr = (itf->*getter)(&value);
    return ValueOrError(hr, value);
}

const char* ProviderName(eKwsProvider provider)
{
    switch (provider) {
    case eKwsProvider_Cyberon: return "Cyberon";
    case eKwsProvider_Sensory: return "Sensory";
    default: return "Unknown";
    }
}

Json SettingsJson(WovObject& o)
{
    Json s;
    s["default_keyword"] = GetLong(o.settings.Get(), &IOrvWovSettings::GetDefaultKeywordEnable);
    s["user_keyword"] = GetLong(o.settings.Get(), &IOrvWovSettings::GetUserKeywordEnable);
    s["wakeup_cortana"] = GetLong(o.settings.Get(), &IOrvWovSettings::GetWakeupCortana);
    s["auto_logon"] = GetLong(o.settings.Get(), &IOrvWovSettings::GetAutoLogon);
    unsigned int defaults = 0, users = 0;
    const HRESULT hr = o.settings2->GetKeywordEnableSettings(&defaults, &users);
    s["enabled_counts"] = ValueOrError(hr, Json{{"default", defaults}, {"user", users}});
    return s;
}

// The sequence every object-using command starts with.
class Session
{
    // First, so that COM outlives the object's interfaces.
    ComApartment m_com;

public:
    // Nothing when the object is there; otherwise the command's result, with
    // what `result` already holds.
    std::optional<CommandResult> Open(Json& result)
    {
        if (FAILED(m_com.hr()))
            return Failed("CoInitializeEx", m_com.hr(), std::move(result));
        CallFailure failure;
        const HRESULT hr = object.Create(&failure);
        if (FAILED(hr))
            return Failed(failure.call, hr, std::move(result), kExitNoObject);
        return std::nullopt;
    }

    WovObject object;
};

// A progress line on standard error that rewrites itself.
class Progress
{
public:
    explicit Progress(std::FILE* out) : m_out(out) {}
    ~Progress() { Done(); }
    void Show(const std::string& text)
    {
        if (!m_out)
            return;
        std::fprintf(m_out, "\r%-60s", text.c_str());
        std::fflush(m_out);
        m_shown = true;
    }
    void Done()
    {
        if (m_out && m_shown)
            std::fprintf(m_out, "\n");
        m_shown = false;
    }

private:
    std::FILE* m_out;
    bool m_shown = false;
};

std::string Seconds(double ms)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f s", ms / 1000.0);
    return text;
}

CommandResult Status()
{
    Json r;
    r["registration"] = RegistrationJson();
    Session session;
    if (auto failed = session.Open(r))
        return std::move(*failed);
    WovObject& o = session.object;
    long supported = 0;
    HRESULT hr = o.api->IsKwsSupported(&supported);
    r["supported"] = ValueOrError(hr, supported != 0);
    std::string id;
    hr = orv::tools::GetEndpointIdUtf8(o.api.Get(), &id);
    r["endpoint_id"] = ValueOrError(hr, id);
    eKwsProvider provider = eKwsProvider_Unknown;
    hr = o.training->GetCapabilities(&provider);
    r["engine_provider"] = ValueOrError(hr, ProviderName(provider));
    r["settings"] = SettingsJson(o);
    long trained = 0;
    hr = o.training->IsTrainedUser(&trained);
    r["trained_user"] = ValueOrError(hr, trained != 0);
    long admin = 0;
    hr = o.settings2->CheckCurrentProcessAccessToken(&admin);
    r["administrators"] = ValueOrError(hr, admin != 0);
    return {kExitOk, std::move(r)};
}

CommandResult Arm()
{
    Json r;
    Session session;
    if (auto failed = session.Open(r))
        return std::move(*failed);
    long supported = 0;
    HRESULT hr = session.object.api->IsKwsSupported(&supported);
    if (FAILED(hr))
        return Failed("IsKwsSupported", hr, std::move(r));
    r["supported"] = supported != 0;
    if (!supported)
        return {kExitUnsupported, std::move(r)};
    hr = session.object.api->ArmKeywordSpotter();
    r["armed"] = SUCCEEDED(hr);
    r["result"] = HResultJson(hr);
    if (FAILED(hr))
        return Failed("ArmKeywordSpotter", hr, std::move(r));
    return {kExitOk, std::move(r)};
}

ListenOptions WaitOptions(const Options& options, Progress* progress)
{
    ListenOptions lo;
    lo.arm = !options.noArm;
    lo.timeoutMs = options.timeoutSeconds > 0 ? static_cast<DWORD>(std::lround(options.timeoutSeconds * 1000))
                                              : INFINITE;
    lo.maxSeconds = options.maxSeconds;
    lo.packetTimeoutMs = options.packetTimeoutMs;
    lo.silenceMs = options.silenceMs;
    lo.progress = [progress](double elapsedMs, std::size_t frames) {
        if (elapsedMs >= 0)
            progress->Show("waiting for the keyword: " + Seconds(elapsedMs));
        else
            progress->Show("reading speech: " + std::to_string(frames) + " frames (" +
                           Seconds(frames / 16.0) + ")");
    };
    return lo;
}

int OutcomeExitCode(ListenOutcome outcome)
{
    switch (outcome) {
    case ListenOutcome::Done: return kExitOk;
    case ListenOutcome::TimedOut: return kExitTimeout;
    case ListenOutcome::Unsupported: return kExitUnsupported;
    default: return kExitFailed;
    }
}

const char* OutcomeName(ListenOutcome outcome)
{
    switch (outcome) {
    case ListenOutcome::Done: return "detected";
    case ListenOutcome::TimedOut: return "timeout";
    case ListenOutcome::Unsupported: return "unsupported";
    default: return "failed";
    }
}

CommandResult WaitOrListen(const Options& options, std::FILE* progressOut, bool listen)
{
    Json r;
    Session session;
    if (auto failed = session.Open(r))
        return std::move(*failed);
    Progress progress(progressOut);
    const ListenOptions lo = WaitOptions(options, &progress);
    ListenResult lr;
    orv::tools::WaitForKeyword(session.object.api.Get(), lo, &lr);
    progress.Done();
    r["armed"] = lo.arm && lr.timeline.armedMs >= 0;
    r["outcome"] = OutcomeName(lr.outcome);
    if (lr.outcome == ListenOutcome::Done)
        r["woken_after_ms"] = lr.timeline.wokenMs - lr.timeline.armedMs;
    if (lr.outcome == ListenOutcome::Failed)
        return Failed(lr.failure.call, lr.failure.hr, std::move(r));
    if (lr.outcome != ListenOutcome::Done || !listen)
        return {OutcomeExitCode(lr.outcome), std::move(r)};

    orv::tools::ReadBufferedSpeech(session.object.api.Get(), lo, &lr);
    progress.Done();
    Json speech;
    speech["max_frames_to_read"] = lr.maxFramesToRead;
    speech["sample_rate"] = lr.sampleRate;
    speech["channels"] = lr.channels;
    speech["packets"] = lr.timeline.packets.size();
    speech["frames"] = lr.samples.size();
    speech["seconds"] = lr.samples.size() / 16000.0;
    speech["opened_after_ms"] = lr.timeline.openedMs - lr.timeline.armedMs;
    if (!lr.endReason.empty())
        speech["end"] = lr.endReason;
    r["speech"] = speech;
    if (lr.outcome == ListenOutcome::Failed)
        return Failed(lr.failure.call, lr.failure.hr, std::move(r));
    const auto bytes = orv::tools::BuildFloatWav(lr.samples);
    std::string reason;
    if (!orv::tools::WriteFileBytes(orv::tools::Wide(options.out), bytes, &reason))
        return FileError(options.out, reason, std::move(r));
    r["wav"] = options.out;
    return {kExitOk, std::move(r)};
}

struct SettingMethods
{
    HRESULT (STDMETHODCALLTYPE IOrvWovSettings::*get)(long*);
    HRESULT (STDMETHODCALLTYPE IOrvWovSettings::*set)(long, int*);
    const char* getName;
    const char* setName;
};

SettingMethods MethodsOf(Setting setting)
{
    switch (setting) {
    case Setting::DefaultKeyword:
        return {&IOrvWovSettings::GetDefaultKeywordEnable, &IOrvWovSettings::SetDefaultKeywordEnable,
                "GetDefaultKeywordEnable", "SetDefaultKeywordEnable"};
    case Setting::UserKeyword:
        return {&IOrvWovSettings::GetUserKeywordEnable, &IOrvWovSettings::SetUserKeywordEnable,
                "GetUserKeywordEnable", "SetUserKeywordEnable"};
    case Setting::WakeupCortana:
        return {&IOrvWovSettings::GetWakeupCortana, &IOrvWovSettings::SetWakeupCortana, "GetWakeupCortana",
                "SetWakeupCortana"};
    case Setting::AutoLogon:
    default:
        return {&IOrvWovSettings::GetAutoLogon, &IOrvWovSettings::SetAutoLogon, "GetAutoLogon", "SetAutoLogon"};
    }
}

CommandResult GetOrSet(const Options& options, bool set)
{
    Json r;
    r["setting"] = SettingName(options.setting);
    Session session;
    if (auto failed = session.Open(r))
        return std::move(*failed);
    IOrvWovSettings* settings = session.object.settings.Get();
    const SettingMethods m = MethodsOf(options.setting);
    if (set) {
        int errorCode = 0;
        const HRESULT hr = (settings->*m.set)(options.value, &errorCode);
        r["value"] = options.value;
        r["result"] = HResultJson(hr);
        r["error_code"] = errorCode;
        if (FAILED(hr))
            return Failed(m.setName, hr, std::move(r));
        return {kExitOk, std::move(r)};
    }
    long value = 0;
    const HRESULT hr = (settings->*m.get)(&value);
    if (FAILED(hr))
        return Failed(m.getName, hr, std::move(r));
    r["value"] = value;
    return {kExitOk, std::move(r)};
}

CommandResult AllSettings()
{
    Json r;
    Session session;
    if (auto failed = session.Open(r))
        return std::move(*failed);
    r["settings"] = SettingsJson(session.object);
    return {kExitOk, std::move(r)};
}

// A command that is one call returning an HRESULT.
template <typename Call>
CommandResult Simple(const char* name, Call call)
{
    Json r;
    Session session;
    if (auto failed = session.Open(r))
        return std::move(*failed);
    const HRESULT hr = call(session.object);
    r["result"] = HResultJson(hr);
    if (FAILED(hr))
        return Failed(name, hr, std::move(r));
    return {kExitOk, std::move(r)};
}

CommandResult TrainOrVerify(const Options& options, bool train)
{
    Json r;
    std::vector<std::vector<std::uint8_t>> recordings(options.files.size());
    Json files = Json::array();
    for (std::size_t i = 0; i < options.files.size(); ++i) {
        std::string reason;
        if (!orv::tools::ReadFileBytes(orv::tools::Wide(options.files[i]), &recordings[i], &reason))
            return FileError(options.files[i], reason, std::move(r));
        files.push_back(Json{{"file", options.files[i]}, {"bytes", recordings[i].size()}});
    }
    r["recordings"] = files;
    Session session;
    if (auto failed = session.Open(r))
        return std::move(*failed);
    int result = 0;
    HRESULT hr;
    if (train) {
        std::vector<unsigned char*> data;
        std::vector<long> sizes;
        for (auto& rec : recordings) {
            data.push_back(rec.data());
            sizes.push_back(static_cast<long>(rec.size()));
        }
        hr = session.object.training->GenerateUserKeywordModel(static_cast<unsigned long>(data.size()),
                                                               data.data(), sizes.data(), &result);
    } else {
        hr = session.object.training->VerifyUserKeyword(recordings[0].data(),
                                                        static_cast<long>(recordings[0].size()), &result);
    }
    r["result"] = HResultJson(hr);
    r["training_result"] = result;
    if (FAILED(hr))
        return Failed(train ? "GenerateUserKeywordModel" : "VerifyUserKeyword", hr, std::move(r));
    return {kExitOk, std::move(r)};
}

CommandResult Record(const Options& options, std::FILE* progressOut)
{
    Json r;
    Session session;
    if (auto failed = session.Open(r))
        return std::move(*failed);
    IOrvWovTraining* training = session.object.training.Get();
    HRESULT hr = training->StartRecordingKeyword();
    if (FAILED(hr))
        return Failed("StartRecordingKeyword", hr, std::move(r));
    {
        Progress progress(progressOut);
        const double start = orv::tools::NowMs();
        const double total = options.recordSeconds * 1000;
        for (double elapsed = 0; elapsed < total; elapsed = orv::tools::NowMs() - start) {
            progress.Show("recording: " + Seconds(elapsed) + " of " + Seconds(total));
            ::Sleep(static_cast<DWORD>(std::min(100.0, total - elapsed) + 1));
        }
    }
    unsigned char* bytes = nullptr;
    long size = 0;
    hr = training->StopRecordingKeyword(&bytes, &size);
    if (FAILED(hr))
        return Failed("StopRecordingKeyword", hr, std::move(r));
    r["bytes"] = size;
    std::string reason;
    const bool ok = orv::tools::WriteFileBytes(
        orv::tools::Wide(options.out), {bytes, static_cast<std::size_t>(size > 0 ? size : 0)}, &reason);
    ::CoTaskMemFree(bytes);
    if (!ok)
        return FileError(options.out, reason, std::move(r));
    r["file"] = options.out;
    return {kExitOk, std::move(r)};
}

std::wstring DefaultDllPath()
{
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    const auto slash = p.find_last_of(L"\\/");
    return (slash == std::wstring::npos ? std::wstring() : p.substr(0, slash + 1)) + L"OrvWovApi.dll";
}

CommandResult Registration(const Options& options, bool install)
{
    Json r;
    const std::wstring dll = options.dll.empty() ? DefaultDllPath() : orv::tools::Wide(options.dll);
    r["dll"] = orv::tools::Utf8(dll.c_str());
    r["scope"] = options.user ? "user" : "machine";
    HMODULE module = ::LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module)
        return Failed("LoadLibraryExW", HRESULT_FROM_WIN32(::GetLastError()), std::move(r));
    HRESULT hr;
    const char* call;
    if (options.user) {
        using Install = HRESULT(STDAPICALLTYPE*)(BOOL, LPCWSTR);
        call = "DllInstall";
        auto fn = reinterpret_cast<Install>(reinterpret_cast<void*>(::GetProcAddress(module, call)));
        hr = fn ? fn(install, L"user") : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    } else {
        using Register = HRESULT(STDAPICALLTYPE*)();
        call = install ? "DllRegisterServer" : "DllUnregisterServer";
        auto fn = reinterpret_cast<Register>(reinterpret_cast<void*>(::GetProcAddress(module, call)));
        hr = fn ? fn() : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    }
    ::FreeLibrary(module);
    r["result"] = HResultJson(hr);
    r["registration"] = RegistrationJson();
    if (FAILED(hr))
        return Failed(call, hr, std::move(r));
    return {kExitOk, std::move(r)};
}

CommandResult Codes()
{
    Json exits = Json::array();
    for (const auto& e : kExitCodes)
        exits.push_back(Json{{"code", e.code}, {"name", e.name}, {"meaning", e.meaning}});
    Json hrs = Json::array();
    for (const auto& h : orv::tools::KnownHResults())
        hrs.push_back(Json{{"hresult", orv::tools::HResultHex(static_cast<std::int32_t>(h.code))},
                           {"name", h.name},
                           {"meaning", h.meaning}});
    return {kExitOk, Json{{"exit_codes", exits}, {"hresults", hrs}}};
}

const char* CommandName(Command c)
{
    switch (c) {
    case Command::Status: return "status";
    case Command::Arm: return "arm";
    case Command::Wait: return "wait";
    case Command::Listen: return "listen";
    case Command::Get: return "get";
    case Command::Set: return "set";
    case Command::Settings: return "settings";
    case Command::ResetSettings: return "reset-settings";
    case Command::SwitchKeyword: return "switch-keyword";
    case Command::Train: return "train";
    case Command::Verify: return "verify";
    case Command::DeleteModel: return "delete-model";
    case Command::Record: return "record";
    case Command::Register: return "register";
    case Command::Unregister: return "unregister";
    case Command::Codes: return "codes";
    default: return "none";
    }
}

CommandResult Dispatch(const Options& o, std::FILE* progress)
{
    switch (o.command) {
    case Command::Status: return Status();
    case Command::Arm: return Arm();
    case Command::Wait: return WaitOrListen(o, progress, false);
    case Command::Listen: return WaitOrListen(o, progress, true);
    case Command::Get: return GetOrSet(o, false);
    case Command::Set: return GetOrSet(o, true);
    case Command::Settings: return AllSettings();
    case Command::ResetSettings:
        return Simple("ResetKeywordEnableSettings",
                      [](WovObject& w) { return w.settings2->ResetKeywordEnableSettings(); });
    case Command::SwitchKeyword:
        return Simple("SwitchDefaultKeyword",
                      [&o](WovObject& w) { return w.settings2->SwitchDefaultKeyword(o.keywordIndex); });
    case Command::Train: return TrainOrVerify(o, true);
    case Command::Verify: return TrainOrVerify(o, false);
    case Command::DeleteModel:
        return Simple("DeleteUserKeywordModel", [](WovObject& w) { return w.training->DeleteUserKeywordModel(); });
    case Command::Record: return Record(o, progress);
    case Command::Register: return Registration(o, true);
    case Command::Unregister: return Registration(o, false);
    case Command::Codes: return Codes();
    default: return {kExitUsage, Json{{"error", "no command"}}};
    }
}

} // namespace

CommandResult RunCommand(const Options& options, std::FILE* progress)
{
    CommandResult out;
    try {
        CommandResult inner = Dispatch(options, options.quiet ? nullptr : progress);
        out.exitCode = inner.exitCode;
        out.result = Json{{"command", CommandName(options.command)}};
        out.result.update(inner.result);
    } catch (const std::exception& e) {
        out.exitCode = kExitFailed;
        out.result = Json{{"command", CommandName(options.command)}, {"error", Json{{"exception", e.what()}}}};
    }
    out.result["exit_code"] = out.exitCode;
    return out;
}

} // namespace orv::wovctl
