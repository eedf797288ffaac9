#include "commands.h"

#include <windows.h>
#include <objbase.h>
#include <io.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>

#include "capture.h"
#include "doctor.h"
#include "exit_codes.h"
#include "files.h"
#include "hresult_names.h"
#include "number_text.h"
#include "version.h"
#include "wav.h"
#include "wov_client.h"

namespace orv::wovctl {
namespace {

using orv::tools::CallFailure;
using orv::tools::ComApartment;
using orv::tools::ListenOptions;
using orv::tools::ListenOutcome;
using orv::tools::ListenResult;
using orv::tools::PlainNumber;
using orv::tools::WovObject;

constexpr wchar_t kClsidKey[] = L"Software\\Classes\\CLSID\\{3B7E2C41-9D05-4E6A-8F12-C0A4D7E95B36}\\InprocServer32";
constexpr wchar_t kTypeLibKey[] = L"Software\\Classes\\TypeLib\\{6C1D8E27-F4B9-4A03-9E5D-21B7C3A8F460}\\1.0";

// VerifyUserKeyword and GenerateUserKeywordModel take a recording's size as a
// 32-bit long.
constexpr std::uint64_t kMaxRecordingBytes = 0x7FFFFFFF;

// What a result code out-parameter holds when the adapter never wrote it.
constexpr int kUnwritten = INT_MIN;

constexpr char kNoEndpoint[] = "no keyword-spotting endpoint";
constexpr char kNothingEnabled[] =
    "no keyword is enabled (the default keyword is off and no trained user keyword is on), so nothing can be heard: "
    "wovctl set default-keyword on, or train and enable a user keyword";

CommandResult FileError(const std::string& path, const std::string& reason, Json result = Json::object())
{
    result["error"] = Json{{"file", path}, {"reason", reason}};
    return {kExitFile, std::move(result)};
}

// An exit that no call's failure explains (a time-out, no keyword endpoint).
CommandResult Ended(int exitCode, const std::string& reason, Json result)
{
    result["error"] = Json{{"reason", reason}};
    return {exitCode, std::move(result)};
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

// Wine's COM reads no per-user classes, which a user of the prefix cannot see
// otherwise: registering per user there succeeds and activates nothing.
bool UnderWine()
{
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

constexpr char kWinePerUser[] =
    "Wine does not activate classes registered per user (HKEY_CURRENT_USER\\Software\\Classes): COM clients in "
    "this prefix find OrvWovApi only when it is registered machine-wide (wovctl register)";

bool FileExists(const std::string& path)
{
    const DWORD attributes = ::GetFileAttributesW(orv::tools::Wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Why the OrvWovApi object could not be created, as far as the registry tells.
std::string CreationHint()
{
    const Json reg = RegistrationJson();
    for (const char* scope : {"machine", "user"}) {
        if (!reg[scope].is_string())
            continue;
        const std::string path = reg[scope];
        if (!FileExists(path))
            return "OrvWovApi.dll is registered as " + path +
                   ", but that file does not exist: register the DLL where it is now (wovctl register --dll PATH)";
    }
    if (reg["machine"].is_null() && reg["user"].is_string() && UnderWine())
        return std::string("OrvWovApi is registered per user only. ") + kWinePerUser;
    if (reg["machine"].is_null() && reg["user"].is_null())
        return "OrvWovApi is not registered: register it (wovctl register)";
    return {};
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
        if (FAILED(m_com.hr())) {
            result["error"] = CallErrorJson("CoInitializeEx", m_com.hr());
            return CommandResult{kExitFailed, std::move(result)};
        }
        CallFailure failure;
        const HRESULT hr = object.Create(&failure);
        if (FAILED(hr)) {
            const bool creation = std::strncmp(failure.call, "CoCreateInstance", 16) == 0;
            result["error"] = CallErrorJson(failure.call, hr, creation ? CreationHint() : std::string());
            return CommandResult{kExitNoObject, std::move(result)};
        }
        return std::nullopt;
    }

    // IsKwsSupported, asked once.
    HRESULT Support(bool* supported)
    {
        if (!m_asked) {
            long value = 0;
            m_supportHr = object.api->IsKwsSupported(&value);
            m_supported = SUCCEEDED(m_supportHr) && value != 0;
            m_asked = true;
        }
        *supported = m_supported;
        return m_supportHr;
    }

    // False only when the object says for certain that it knows no keyword
    // endpoint: then the settings, training and recording calls cannot work.
    bool HasEndpoint()
    {
        bool supported = false;
        return FAILED(Support(&supported)) || supported;
    }

    // What a failure means here, beyond the code's general meaning.
    std::string Hint(const char* call, HRESULT hr)
    {
        const bool recording = std::strcmp(call, "StartRecordingKeyword") == 0;
        if (!HasEndpoint()) {
            if (hr == REGDB_E_CLASSNOTREG)
                return "no keyword endpoint yet, so no keyword adapter";
            return kNoEndpoint;
        }
        if (hr == REGDB_E_CLASSNOTREG)
            return "the keyword adapter that the driver names is not registered";
        if (recording && hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND))
            return "the capture library VoxCapLib64.dll was found neither beside the application, nor in the "
                   "system folder, nor in %ProgramFiles%\\Orvane\\Audio\\HDA";
        if (recording && hr == E_FAIL)
            return "the capture library lacks one of its four exports, or the object lock was not obtained";
        return {};
    }

    // Whether arming can hear anything: false only when the adapter says for
    // certain that neither keyword is enabled (ArmKeywordSpotter then
    // succeeds and leaves the detector disarmed). The counts go into r.
    bool NothingEnabled(Json& r)
    {
        unsigned int defaults = 0, users = 0;
        if (FAILED(object.settings2->GetKeywordEnableSettings(&defaults, &users)))
            return false;
        r["enabled_counts"] = Json{{"default", defaults}, {"user", users}};
        return defaults == 0 && users == 0;
    }

    // The command's failure: exit 4 when there is no keyword endpoint behind
    // it, else 1.
    CommandResult Failed(const char* call, HRESULT hr, Json result)
    {
        result["error"] = CallErrorJson(call, hr, Hint(call, hr));
        return {HasEndpoint() ? kExitFailed : kExitUnsupported, std::move(result)};
    }

    WovObject object;

private:
    bool m_asked = false;
    bool m_supported = false;
    HRESULT m_supportHr = S_OK;
};

// The values of a report: each one as its call gave it, or null with the
// failure beside it ("key_error"), so that a value keeps one type.
class Report
{
public:
    explicit Report(Session& session) : m_session(session) {}

    void Put(Json& into, const std::string& key, const char* call, HRESULT hr, Json value,
             bool needsEndpoint = true)
    {
        if (SUCCEEDED(hr)) {
            into[key] = std::move(value);
            return;
        }
        into[key] = nullptr;
        into[key + "_error"] = CallErrorJson(call, hr, m_session.Hint(call, hr));
        // Without a keyword endpoint the reads that need one are expected to fail.
        if (!m_failure && (!needsEndpoint || m_session.HasEndpoint()))
            m_failure = CallFailure{call, hr};
    }
    const std::optional<CallFailure>& failure() const { return m_failure; }

private:
    Session& m_session;
    std::optional<CallFailure> m_failure;
};

const char* ProviderName(eKwsProvider provider)
{
    switch (provider) {
    case eKwsProvider_Cyberon: return "Cyberon";
    case eKwsProvider_Sensory: return "Sensory";
    default: return "Unknown";
    }
}

struct SettingMethods
{
    HRESULT (STDMETHODCALLTYPE IOrvWovSettings::*get)(long*);
    HRESULT (STDMETHODCALLTYPE IOrvWovSettings::*set)(long, int*);
    const char* getName;
    const char* setName;
    const char* key;
};

constexpr SettingMethods kSettingMethods[] = {
    {&IOrvWovSettings::GetDefaultKeywordEnable, &IOrvWovSettings::SetDefaultKeywordEnable, "GetDefaultKeywordEnable",
     "SetDefaultKeywordEnable", "default_keyword"},
    {&IOrvWovSettings::GetUserKeywordEnable, &IOrvWovSettings::SetUserKeywordEnable, "GetUserKeywordEnable",
     "SetUserKeywordEnable", "user_keyword"},
    {&IOrvWovSettings::GetWakeupCortana, &IOrvWovSettings::SetWakeupCortana, "GetWakeupCortana", "SetWakeupCortana",
     "wakeup_cortana"},
    {&IOrvWovSettings::GetAutoLogon, &IOrvWovSettings::SetAutoLogon, "GetAutoLogon", "SetAutoLogon", "auto_logon"},
};

const SettingMethods& MethodsOf(Setting setting)
{
    return kSettingMethods[static_cast<int>(setting)];
}

Json SettingsJson(WovObject& o, Report& report)
{
    Json s = Json::object();
    for (const auto& m : kSettingMethods) {
        long value = 0;
        const HRESULT hr = (o.settings.Get()->*m.get)(&value);
        report.Put(s, m.key, m.getName, hr, value);
    }
    unsigned int defaults = 0, users = 0;
    const HRESULT hr = o.settings2->GetKeywordEnableSettings(&defaults, &users);
    report.Put(s, "enabled_counts", "GetKeywordEnableSettings", hr, Json{{"default", defaults}, {"user", users}});
    return s;
}

// A progress line on standard error. On a terminal it rewrites itself; into a
// file or a pipe it is a line of its own at most once a second, never rewritten.
class Progress
{
public:
    explicit Progress(std::FILE* out) : m_out(out), m_terminal(out && ::_isatty(::_fileno(out))) {}
    ~Progress() { Done(); }
    void Show(const std::string& text)
    {
        if (!m_out)
            return;
        if (m_terminal) {
            std::fprintf(m_out, "\r%-60s", text.c_str());
            m_shown = true;
        } else {
            const double now = orv::tools::NowMs();
            if (m_lastMs >= 0 && now - m_lastMs < 1000)
                return;
            m_lastMs = now;
            std::fprintf(m_out, "%s\n", text.c_str());
        }
        std::fflush(m_out);
    }
    void Done()
    {
        if (m_out && m_shown)
            std::fprintf(m_out, "\n");
        m_shown = false;
    }

private:
    std::FILE* m_out;
    bool m_terminal;
    bool m_shown = false;
    double m_lastMs = -1;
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
    Report report(session);
    bool supported = false;
    HRESULT hr = session.Support(&supported);
    report.Put(r, "supported", "IsKwsSupported", hr, supported, false);
    std::string id;
    hr = orv::tools::GetEndpointIdUtf8(o.api.Get(), &id);
    report.Put(r, "endpoint_id", "GetEndpointID", hr, id);
    eKwsProvider provider = eKwsProvider_Unknown;
    hr = o.training->GetCapabilities(&provider);
    report.Put(r, "engine_provider", "GetCapabilities", hr, ProviderName(provider), false);
    r["settings"] = SettingsJson(o, report);
    long trained = 0;
    hr = o.training->IsTrainedUser(&trained);
    report.Put(r, "trained_user", "IsTrainedUser", hr, trained != 0);
    long admin = 0;
    hr = o.settings2->CheckCurrentProcessAccessToken(&admin);
    report.Put(r, "administrators", "CheckCurrentProcessAccessToken", hr, admin != 0, false);
    // A machine without keyword hardware is a state that status reports, not
    // a failure of the command.
    if (const auto& f = report.failure()) {
        r["error"] = CallErrorJson(f->call, f->hr, session.Hint(f->call, f->hr));
        return {kExitFailed, std::move(r)};
    }
    return {kExitOk, std::move(r)};
}

CommandResult Arm()
{
    Json r;
    Session session;
    if (auto failed = session.Open(r))
        return std::move(*failed);
    bool supported = false;
    HRESULT hr = session.Support(&supported);
    if (FAILED(hr))
        return session.Failed("IsKwsSupported", hr, std::move(r));
    r["supported"] = supported;
    if (!supported)
        return Ended(kExitUnsupported, kNoEndpoint, std::move(r));
    if (session.NothingEnabled(r)) {
        r["armed"] = false;
        return Ended(kExitNothingEnabled, kNothingEnabled, std::move(r));
    }
    hr = session.object.api->ArmKeywordSpotter();
    r["armed"] = SUCCEEDED(hr);
    r["result"] = HResultJson(hr);
    if (FAILED(hr))
        return session.Failed("ArmKeywordSpotter", hr, std::move(r));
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
    lo.hangoverMs = options.hangoverMs;
    lo.stop = static_cast<HANDLE>(options.interrupt);
    lo.progress = [progress](double elapsedMs, std::size_t frames) {
        if (elapsedMs >= 0)
            progress->Show("waiting for the keyword: " + Seconds(elapsedMs));
        else
            progress->Show("reading speech: " + std::to_string(frames) + " frames (" + Seconds(frames / 16.0) +
                           ")");
    };
    return lo;
}

const char* OutcomeName(ListenOutcome outcome)
{
    switch (outcome) {
    case ListenOutcome::Done: return "detected";
    case ListenOutcome::TimedOut: return "timeout";
    case ListenOutcome::Unsupported: return "unsupported";
    case ListenOutcome::Interrupted: return "interrupted";
    default: return "failed";
    }
}

CommandResult WaitOrListen(const Options& options, std::FILE* progressOut, bool listen)
{
    Json r;
    orv::tools::OutputFile out;
    std::string reason;
    if (listen && !out.Open(orv::tools::Wide(options.out), &reason))
        return FileError(options.out, reason, std::move(r));
    Session session;
    if (auto failed = session.Open(r))
        return std::move(*failed);
    bool supported = false;
    if (!options.noArm && SUCCEEDED(session.Support(&supported)) && supported && session.NothingEnabled(r)) {
        r["armed"] = false;
        return Ended(kExitNothingEnabled, kNothingEnabled, std::move(r));
    }
    Progress progress(progressOut);
    const ListenOptions lo = WaitOptions(options, &progress);
    ListenResult lr;
    orv::tools::WaitForKeyword(session.object.api.Get(), lo, &lr);
    progress.Done();
    r["armed"] = lo.arm && lr.timeline.armedMs >= 0;
    r["outcome"] = OutcomeName(lr.outcome);
    switch (lr.outcome) {
    case ListenOutcome::Failed: return session.Failed(lr.failure.call, lr.failure.hr, std::move(r));
    case ListenOutcome::Unsupported: return Ended(kExitUnsupported, kNoEndpoint, std::move(r));
    case ListenOutcome::TimedOut:
        return Ended(kExitTimeout, "no keyword within " + PlainNumber(options.timeoutSeconds) + " s", std::move(r));
    case ListenOutcome::Interrupted:
        return Ended(kExitInterrupted, "interrupted while waiting for the keyword", std::move(r));
    case ListenOutcome::Done: break;
    }
    r["woken_after_ms"] = RoundTo(lr.timeline.wokenMs - lr.timeline.armedMs, 1);
    if (!listen)
        return {kExitOk, std::move(r)};

    orv::tools::ReadBufferedSpeech(session.object.api.Get(), lo, &lr);
    progress.Done();
    Json speech;
    speech["max_frames_to_read"] = lr.maxFramesToRead;
    speech["sample_rate"] = lr.sampleRate;
    speech["channels"] = lr.channels;
    speech["packets"] = lr.timeline.packets.size();
    speech["frames"] = lr.samples.size();
    speech["frames_read"] = lr.framesRead;
    speech["seconds"] = RoundTo(lr.samples.size() / 16000.0, 3);
    speech["opened_after_ms"] = RoundTo(lr.timeline.openedMs - lr.timeline.armedMs, 1);
    if (!lr.endReason.empty())
        speech["end"] = lr.endReason;
    if (lr.utteranceEnded) {
        speech["utterance_end_ms"] = RoundTo(lr.utteranceEndFrame / 16.0, 1);
        speech["hangover_ms"] = options.hangoverMs;
    }
    r["speech"] = speech;
    if (lr.outcome == ListenOutcome::Failed)
        return session.Failed(lr.failure.call, lr.failure.hr, std::move(r));
    // Interrupted, what was read is written all the same; nothing read leaves
    // no file (OutputFile removes the one it made).
    if (lr.interrupted && lr.samples.empty())
        return Ended(kExitInterrupted, "interrupted before any speech was read", std::move(r));
    if (!out.Write(orv::tools::BuildFloatWav(lr.samples), &reason))
        return FileError(options.out, reason, std::move(r));
    r["wav"] = options.out;
    if (lr.interrupted)
        return Ended(kExitInterrupted, "interrupted; the speech read until then is in " + options.out, std::move(r));
    return {kExitOk, std::move(r)};
}

CommandResult GetOrSet(const Options& options, bool set)
{
    Json r;
    r["setting"] = SettingName(options.setting);
    Session session;
    if (auto failed = session.Open(r))
        return std::move(*failed);
    IOrvWovSettings* settings = session.object.settings.Get();
    const SettingMethods& m = MethodsOf(options.setting);
    if (set) {
        int errorCode = kUnwritten;
        const HRESULT hr = (settings->*m.set)(options.value, &errorCode);
        r["value"] = options.value;
        r["result"] = HResultJson(hr);
        r["error_code"] = errorCode == kUnwritten ? Json(nullptr)
                                                  : ResultCodeJson(orv::tools::AdapterErrorCodes(), errorCode);
        if (FAILED(hr))
            return session.Failed(m.setName, hr, std::move(r));
        return {kExitOk, std::move(r)};
    }
    long value = 0;
    const HRESULT hr = (settings->*m.get)(&value);
    if (FAILED(hr))
        return session.Failed(m.getName, hr, std::move(r));
    r["value"] = value;
    return {kExitOk, std::move(r)};
}

CommandResult AllSettings()
{
    Json r;
    Session session;
    if (auto failed = session.Open(r))
        return std::move(*failed);
    Report report(session);
    r["settings"] = SettingsJson(session.object, report);
    bool supported = false;
    if (SUCCEEDED(session.Support(&supported)) && !supported)
        return Ended(kExitUnsupported, "no keyword-spotting endpoint, so no keyword adapter to read", std::move(r));
    if (const auto& f = report.failure())
        return session.Failed(f->call, f->hr, std::move(r));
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
        return session.Failed(name, hr, std::move(r));
    return {kExitOk, std::move(r)};
}

// A recording from disk as the keyword adapter takes it: 16 kHz mono 32-bit
// float samples. A WAV file is converted; with raw the bytes go as they are.
bool LoadRecording(const std::string& path, bool raw, std::vector<std::uint8_t>* bytes, Json* info,
                   std::string* reason)
{
    const std::wstring wide = orv::tools::Wide(path);
    std::uint64_t size = 0;
    if (!orv::tools::FileSize(wide, &size, reason))
        return false;
    // Refused before it is read: a longer recording cannot be passed whole.
    if (size > kMaxRecordingBytes) {
        *reason = "the file has " + std::to_string(size) + " bytes; a recording passed to the DLL has at most " +
                  std::to_string(kMaxRecordingBytes) + " (its size is a 32-bit long)";
        return false;
    }
    if (!orv::tools::ReadFileBytes(wide, bytes, reason))
        return false;
    if (raw) {
        if (bytes->empty()) {
            *reason = "the file is empty";
            return false;
        }
        *info = Json{{"format", "raw"}};
        return true;
    }
    std::string why;
    const auto wav = orv::tools::ParseWav(*bytes, &why);
    if (!wav) {
        *reason = why == "not a RIFF/WAVE file"
                      ? "not a WAV file (RIFF/WAVE); give --raw to pass a file's bytes as they are"
                      : "not a WAV file wovctl reads: " + why;
        return false;
    }
    if (wav->channels != 1 || wav->sampleRate != 16000) {
        *reason = "a WAV file of " + std::to_string(wav->sampleRate) + " Hz with " + std::to_string(wav->channels) +
                  " channel(s); a recording is 16000 Hz mono, 32-bit float or 16-bit PCM";
        return false;
    }
    if (wav->samples.empty()) {
        *reason = "the WAV file holds no samples";
        return false;
    }
    if (wav->samples.size() * sizeof(float) > kMaxRecordingBytes) {
        *reason = "its " + std::to_string(wav->samples.size()) + " samples make more than the " +
                  std::to_string(kMaxRecordingBytes) + " bytes a recording passed to the DLL has at most";
        return false;
    }
    const bool pcm = wav->formatTag == orv::tools::kWaveFormatPcm;
    bytes->resize(wav->samples.size() * sizeof(float));
    std::memcpy(bytes->data(), wav->samples.data(), bytes->size());
    *info = Json{{"format", pcm ? "wav, 16-bit PCM (converted to float)" : "wav, 32-bit float"},
                 {"frames", wav->samples.size()}};
    return true;
}

CommandResult TrainOrVerify(const Options& options, bool train)
{
    Json r;
    std::vector<std::vector<std::uint8_t>> recordings(options.files.size());
    Json files = Json::array();
    for (std::size_t i = 0; i < options.files.size(); ++i) {
        std::string reason;
        Json info;
        if (!LoadRecording(options.files[i], options.raw, &recordings[i], &info, &reason))
            return FileError(options.files[i], reason, std::move(r));
        Json entry{{"file", options.files[i]}, {"bytes", recordings[i].size()}};
        entry.update(info);
        files.push_back(std::move(entry));
    }
    r["recordings"] = files;
    Session session;
    if (auto failed = session.Open(r))
        return std::move(*failed);
    int result = kUnwritten;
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
    r["training_result"] = result == kUnwritten ? Json(nullptr)
                                                : ResultCodeJson(orv::tools::TrainingResults(), result);
    if (FAILED(hr))
        return session.Failed(train ? "GenerateUserKeywordModel" : "VerifyUserKeyword", hr, std::move(r));
    return {kExitOk, std::move(r)};
}

CommandResult Record(const Options& options, std::FILE* progressOut)
{
    Json r;
    orv::tools::OutputFile out;
    std::string reason;
    if (!out.Open(orv::tools::Wide(options.out), &reason))
        return FileError(options.out, reason, std::move(r));
    Session session;
    if (auto failed = session.Open(r))
        return std::move(*failed);
    IOrvWovTraining* training = session.object.training.Get();
    HRESULT hr = training->StartRecordingKeyword();
    if (FAILED(hr))
        return session.Failed("StartRecordingKeyword", hr, std::move(r));
    bool interrupted = false;
    {
        Progress progress(progressOut);
        const HANDLE stop = static_cast<HANDLE>(options.interrupt);
        const double start = orv::tools::NowMs();
        const double total = options.recordSeconds * 1000;
        for (double elapsed = 0; elapsed < total && !interrupted; elapsed = orv::tools::NowMs() - start) {
            progress.Show("recording: " + Seconds(elapsed) + " of " + Seconds(total));
            const DWORD step = static_cast<DWORD>(std::min(100.0, total - elapsed) + 1);
            interrupted = stop ? ::WaitForSingleObject(stop, step) == WAIT_OBJECT_0 : (::Sleep(step), false);
        }
    }
    unsigned char* bytes = nullptr;
    long size = 0;
    hr = training->StopRecordingKeyword(&bytes, &size);
    if (FAILED(hr))
        return session.Failed("StopRecordingKeyword", hr, std::move(r));
    const std::span<const std::uint8_t> captured(bytes, static_cast<std::size_t>(size > 0 ? size : 0));
    r["bytes"] = size;
    r["requested_seconds"] = options.recordSeconds;
    // The library decides what a recording holds: the time between start and
    // stop is only what wovctl asked for.
    const double recorded = static_cast<double>(captured.size() / sizeof(float)) / 16000.0;
    if (!interrupted && std::fabs(recorded - options.recordSeconds) > 0.1)
        r["note"] = "the capture library delivered " + PlainNumber(RoundTo(recorded, 3)) + " s for the " +
                    PlainNumber(options.recordSeconds) +
                    " s asked for: a recording holds what the capture library gives between its start and stop "
                    "(the virtual codec's gives its speaker's whole utterance, or its machine's capture.seconds)";
    if (interrupted && captured.empty()) {
        ::CoTaskMemFree(bytes);
        return Ended(kExitInterrupted, "interrupted before anything was recorded", std::move(r));
    }
    bool ok;
    if (options.raw) {
        r["format"] = "raw";
        ok = out.Write(captured, &reason);
    } else {
        // The capture library records 16 kHz mono 32-bit float samples; bytes
        // after the last whole sample are no audio.
        std::vector<float> samples(captured.size() / sizeof(float));
        std::memcpy(samples.data(), captured.data(), samples.size() * sizeof(float));
        r["format"] = "wav";
        r["frames"] = samples.size();
        r["seconds"] = RoundTo(samples.size() / 16000.0, 3);
        if (captured.size() % sizeof(float))
            r["trailing_bytes_dropped"] = captured.size() % sizeof(float);
        ok = out.Write(orv::tools::BuildFloatWav(samples), &reason);
    }
    ::CoTaskMemFree(bytes);
    if (!ok)
        return FileError(options.out, reason, std::move(r));
    r["file"] = options.out;
    if (interrupted)
        return Ended(kExitInterrupted, "interrupted; what was recorded until then is in " + options.out,
                     std::move(r));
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

// The DLL as one full path, resolved once: a bare or relative name is the file
// the current folder gives it, the one whose existence is checked, never what
// the loader's search order would find first under that name (beside
// wovctl.exe, on PATH), whose DllRegisterServer an elevated shell would run.
std::wstring FullDllPath(const std::wstring& path)
{
    const DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return path;
    std::wstring full(size, L'\0');
    const DWORD n = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (n == 0 || n >= size)
        return path;
    full.resize(n);
    return full;
}

// Whether anything of OrvWovApi's registration is in the scope's hive: its
// class or its type library.
bool RegisteredIn(bool user)
{
    const HKEY hive = user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    return KeyExists(hive, kClsidKey) || KeyExists(hive, kTypeLibKey);
}

constexpr char kWineUserTypeLib[] =
    "undoing the per-user registration removed the type library of the machine-wide registration too (Wine "
    "registers a per-user type library machine-wide): register machine-wide again (wovctl register) to restore it";

CommandResult Registration(const Options& options, bool install)
{
    Json r;
    const std::wstring dll = options.dll.empty() ? DefaultDllPath() : FullDllPath(orv::tools::Wide(options.dll));
    const std::string dllText = orv::tools::Utf8(dll.c_str());
    r["dll"] = dllText;
    r["scope"] = options.user ? "user" : "machine";
    // Undoing what is not there is no failure; the DLL's own unregistration
    // would report whichever error the registry gives for missing keys.
    if (!install && !RegisteredIn(options.user)) {
        r["registered"] = false;
        r["note"] = std::string("OrvWovApi was not registered ") + (options.user ? "per user" : "machine-wide") +
                    ": nothing to undo";
        r["registration"] = RegistrationJson();
        return {kExitOk, std::move(r)};
    }
    const bool machineTypeLibBefore = KeyExists(HKEY_LOCAL_MACHINE, kTypeLibKey);
    std::uint64_t size = 0;
    std::string reason;
    if (!orv::tools::FileSize(dll, &size, &reason))
        return FileError(dllText, reason, std::move(r));
    // Exactly that file; its own imports from its folder and the system's only.
    HMODULE module =
        ::LoadLibraryExW(dll.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) {
        r["error"] = CallErrorJson("LoadLibraryExW", HRESULT_FROM_WIN32(::GetLastError()));
        return {kExitFailed, std::move(r)};
    }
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
    if (FAILED(hr)) {
        r["error"] = CallErrorJson(call, hr);
        return {kExitFailed, std::move(r)};
    }
    if (options.user && install && UnderWine())
        r["note"] = kWinePerUser;
    if (options.user && !install && machineTypeLibBefore && !KeyExists(HKEY_LOCAL_MACHINE, kTypeLibKey) &&
        r["registration"]["machine"].is_string())
        r["note"] = kWineUserTypeLib;
    return {kExitOk, std::move(r)};
}

// --- codes ---------------------------------------------------------------------

Json HResultEntry(std::uint32_t code)
{
    const auto hr = static_cast<std::int32_t>(code);
    Json j{{"hresult", orv::tools::HResultHex(hr)}};
    const std::string name = orv::tools::HResultNameOf(hr);
    if (!name.empty())
        j["name"] = name;
    j["meaning"] = orv::tools::HResultMeaning(hr);
    return j;
}

Json ResultCodes(std::span<const orv::tools::ResultCodeName> table)
{
    Json list = Json::array();
    for (const auto& e : table)
        list.push_back(Json{{"code", e.code}, {"name", e.name}, {"meaning", e.meaning}});
    return list;
}

std::string Row(const std::string& a, std::size_t width, const std::string& b, std::size_t width2,
                const std::string& c)
{
    std::string line = "  " + a;
    line.resize(std::max(line.size() + 1, width + 2), ' ');
    line += b;
    line.resize(std::max(line.size() + 1, width + width2 + 3), ' ');
    return line + c + "\n";
}

std::string CodeRows(const Json& list, const char* codeKey, std::size_t width, std::size_t width2)
{
    std::string text;
    for (const auto& e : list) {
        const std::string code = e[codeKey].is_string() ? e[codeKey].get<std::string>() : e[codeKey].dump();
        text += Row(code, width, e.value("name", "?"), width2, e.value("meaning", ""));
    }
    return text;
}

const char* const kResultCodesNote =
    "the keyword adapter's own codes; these are the virtual codec's adapter's, a driver package's may differ";

// `doctor` exits with the code of the first link that failed.
Json DoctorExitEntry(const DoctorLink& link)
{
    return Json{{"code", link.exitCode}, {"name", link.key}, {"meaning", std::string("doctor: ") + link.title + " fails"}};
}

CommandResult CodeTable()
{
    Json exits = Json::array();
    for (const auto& e : kExitCodes)
        exits.push_back(Json{{"code", e.code}, {"name", e.name}, {"meaning", e.meaning}});
    Json doctorExits = Json::array();
    for (const auto& link : DoctorLinks())
        if (link.exitCode != 0)
            doctorExits.push_back(DoctorExitEntry(link));
    Json hrs = Json::array();
    for (const auto& h : orv::tools::KnownHResults())
        hrs.push_back(Json{{"hresult", orv::tools::HResultHex(static_cast<std::int32_t>(h.code))},
                           {"name", h.name},
                           {"meaning", h.meaning}});
    Json r{{"exit_codes", exits},
           {"doctor_exit_codes", doctorExits},
           {"hresults", hrs},
           {"adapter_error_codes", ResultCodes(orv::tools::AdapterErrorCodes())},
           {"training_results", ResultCodes(orv::tools::TrainingResults())},
           {"result_codes_note", kResultCodesNote}};
    std::string text = "exit codes of wovctl:\n" + CodeRows(r["exit_codes"], "code", 3, 12);
    text += "exit codes of wovctl doctor, the first link that failed:\n" +
            CodeRows(r["doctor_exit_codes"], "code", 3, 26);
    text += "HRESULTs:\n" + CodeRows(r["hresults"], "hresult", 11, 46);
    text += std::string("error codes of a setting's change (") + kResultCodesNote + "):\n" +
            CodeRows(r["adapter_error_codes"], "code", 3, 27);
    text += "training results of verify and train:\n" + CodeRows(r["training_results"], "code", 3, 24);
    return {kExitOk, std::move(r), std::move(text)};
}

// A code as the user wrote it: hex, a decimal number (also a negative
// HRESULT), or a name from the tables.
std::optional<std::int64_t> ParseCode(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const long long v = hex ? static_cast<long long>(std::strtoull(text.c_str() + 2, &end, 16))
                            : std::strtoll(text.c_str(), &end, 10);
    if (*end || errno == ERANGE || v < INT32_MIN || v > static_cast<long long>(UINT32_MAX))
        return std::nullopt;
    if (hex && (text.size() == 2 || text[2] == '-' || text[2] == '+'))
        return std::nullopt;
    return v;
}

std::string Upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

CommandResult CodeLookup(const std::vector<std::string>& values)
{
    Json found = Json::array();
    std::string text;
    std::vector<std::string> unknownNames;
    for (const auto& value : values) {
        Json matches = Json::array();
        const auto code = ParseCode(value);
        if (code) {
            const auto u = static_cast<std::uint32_t>(*code);
            // A small number is an exit code or a result code; anything may be an HRESULT.
            if (u <= 1 || u >= 0x10000) {
                Json h = HResultEntry(u);
                h["kind"] = "HRESULT";
                matches.push_back(h);
            }
            for (const auto& e : kExitCodes)
                if (e.code == *code)
                    matches.push_back(Json{{"kind", "exit code"}, {"code", e.code}, {"name", e.name},
                                           {"meaning", e.meaning}});
            for (const auto& link : DoctorLinks())
                if (link.exitCode != 0 && link.exitCode == *code) {
                    Json e = DoctorExitEntry(link);
                    e["kind"] = "doctor exit code";
                    matches.push_back(e);
                }
            for (auto [kind, table] : {std::pair{"adapter error code", orv::tools::AdapterErrorCodes()},
                                       std::pair{"training result", orv::tools::TrainingResults()}})
                if (const auto* e = orv::tools::FindResultCode(table, static_cast<int>(*code)))
                    matches.push_back(Json{{"kind", kind}, {"code", e->code}, {"name", e->name},
                                           {"meaning", e->meaning}});
        } else {
            const std::string name = Upper(value);
            for (const auto& h : orv::tools::KnownHResults())
                if (Upper(h.name) == name) {
                    Json e = HResultEntry(h.code);
                    e["kind"] = "HRESULT";
                    matches.push_back(e);
                }
            for (auto [kind, table] : {std::pair{"adapter error code", orv::tools::AdapterErrorCodes()},
                                       std::pair{"training result", orv::tools::TrainingResults()}})
                for (const auto& e : table)
                    if (Upper(e.name) == name)
                        matches.push_back(Json{{"kind", kind}, {"code", e.code}, {"name", e.name},
                                               {"meaning", e.meaning}});
            // A name nobody gave is a mistake of the line; the others are
            // still answered.
            if (matches.empty()) {
                unknownNames.push_back(value);
                text += value + ": not a number or a known name\n";
                found.push_back(Json{{"value", value}, {"matches", matches}, {"error", "not a number or a known name"}});
                continue;
            }
        }
        if (matches.empty())
            text += value + ": no exit code, HRESULT or result code of this system has this value (an HRESULT has "
                            "eight hex digits, such as 0x80040154)\n";
        for (const auto& m : matches) {
            const std::string shown = m.contains("hresult") ? m["hresult"].get<std::string>() : m["code"].dump();
            text += value + ": " + m["kind"].get<std::string>() + " " + shown + " " + m.value("name", "(no name)") +
                    ": " + m.value("meaning", "") + "\n";
        }
        found.push_back(Json{{"value", value}, {"matches", matches}});
    }
    Json r{{"codes", found}};
    if (unknownNames.empty())
        return {kExitOk, std::move(r), std::move(text)};
    std::string names;
    for (const auto& n : unknownNames)
        names += (names.empty() ? "\"" : ", \"") + n + "\"";
    r["error"] = Json{{"usage", "not a number or a known name: " + names}};
    return {kExitUsage, std::move(r), std::move(text)};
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
    case Command::Codes: return o.lookups.empty() ? CodeTable() : CodeLookup(o.lookups);
    case Command::Doctor: return Doctor(o, progress);
    case Command::Capture: return Capture(o);
    default: return {kExitUsage, Json{{"error", Json{{"usage", "no command"}}}}};
    }
}

} // namespace

CommandResult RunCommand(const Options& options, std::FILE* progress)
{
    CommandResult out;
    try {
        CommandResult inner = Dispatch(options, options.quiet ? nullptr : progress);
        out.exitCode = inner.exitCode;
        out.text = std::move(inner.text);
        out.result = Json{{"command", CommandName(options.command)}};
        out.result.update(inner.result);
    } catch (const std::exception& e) {
        out.exitCode = kExitFailed;
        out.text.clear();
        out.result = Json{{"command", CommandName(options.command)}, {"error", Json{{"exception", e.what()}}}};
    }
    out.result["exit_code"] = out.exitCode;
    return out;
}

CommandResult ParseResult(const ParseOutcome& outcome)
{
    CommandResult out;
    out.exitCode = outcome.exitCode;
    out.result = Json{{"command", outcome.command.empty() ? Json(nullptr) : Json(outcome.command)}};
    std::string text = outcome.text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (outcome.version) {
        const Versions v = ReadVersions();
        out.result["version"] = v.wovctl;
        Json dll{{"registered", v.registered}, {"path", v.dll.path.empty() ? Json(nullptr) : Json(v.dll.path)}};
        dll["version"] = v.dll.version.empty() ? Json(nullptr) : Json(v.dll.version);
        if (!v.dll.problem.empty())
            dll["version_error"] = v.dll.problem;
        out.result["dll"] = dll;
    } else if (outcome.exitCode == kExitOk) {
        out.result["help"] = text;
    } else {
        out.result["error"] = Json{{"usage", text}};
    }
    out.result["exit_code"] = outcome.exitCode;
    out.text = outcome.text;
    return out;
}

} // namespace orv::wovctl
