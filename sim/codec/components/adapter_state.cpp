#include "components/adapter_state.h"

#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "components/files.h"
#include "text.h"

namespace vcodec::components {

namespace {

using nlohmann::json;

constexpr float kSpeechThreshold = 0.01f;

bool ReadBool(const json& section, const char* key, bool& value, std::string& error)
{
    auto it = section.find(key);
    if (it == section.end())
        return true;
    if (!it->is_boolean()) {
        error = std::string("adapter.") + key + " must be true or false";
        return false;
    }
    value = it->get<bool>();
    return true;
}

bool ReadUInt(const json& section, const char* key, UINT32& value, std::string& error)
{
    auto it = section.find(key);
    if (it == section.end())
        return true;
    if (!it->is_number_unsigned() || it->get<unsigned long long>() > 0xFFFFFFFFull) {
        error = std::string("adapter.") + key + " must be a 32-bit number of 0 or more";
        return false;
    }
    value = it->get<UINT32>();
    return true;
}

std::wstring DefaultStateFile()
{
    WCHAR folder[MAX_PATH] = {};
    if (::ExpandEnvironmentStringsW(L"%ProgramData%", folder, MAX_PATH) == 0 || folder[0] == L'%')
        return L"C:\\ProgramData\\Orvane\\VirtualCodec\\adapter-state.json";
    return std::wstring(folder) + L"\\Orvane\\VirtualCodec\\adapter-state.json";
}

// Creates every missing folder on the way to the file.
void CreateFolders(const std::wstring& file)
{
    for (size_t pos = file.find_first_of(L"\\/", 3); pos != std::wstring::npos;
         pos = file.find_first_of(L"\\/", pos + 1))
        ::CreateDirectoryW(file.substr(0, pos).c_str(), nullptr);
}

} // namespace

bool ParseAdapterConfig(const json& section, AdapterConfig& config, std::string& error)
{
    config = AdapterConfig{};
    if (section.is_null())
        return true;
    if (!section.is_object()) {
        error = "adapter must be an object";
        return false;
    }
    if (auto it = section.find("engine"); it != section.end()) {
        if (it->is_string() && *it == "cyberon")
            config.EngineType = 0;
        else if (it->is_string() && *it == "sensory")
            config.EngineType = 1;
        else if (it->is_number_integer())
            config.EngineType = it->get<int>();
        else {
            error = "adapter.engine must be \"cyberon\", \"sensory\" or a number";
            return false;
        }
    }
    if (!ReadBool(section, "supportsUserModels", config.SupportsUserModels, error) ||
        !ReadBool(section, "defaultKeyword", config.DefaultKeyword, error) ||
        !ReadBool(section, "userKeyword", config.UserKeyword, error) ||
        !ReadBool(section, "autoLogon", config.AutoLogon, error) ||
        !ReadBool(section, "wakeupCortana", config.WakeupCortana, error) ||
        !ReadUInt(section, "defaultKeywordIndex", config.DefaultKeywordIndex, error) ||
        !ReadUInt(section, "patternBytes", config.PatternBytes, error) ||
        !ReadUInt(section, "minRecordingFrames", config.MinRecordingFrames, error))
        return false;
    if (auto it = section.find("keywordIds"); it != section.end()) {
        config.KeywordIds.clear();
        if (!it->is_array()) {
            error = "adapter.keywordIds must be an array of numbers";
            return false;
        }
        for (const auto& id : *it) {
            if (!id.is_number_unsigned()) {
                error = "adapter.keywordIds must be an array of numbers";
                return false;
            }
            config.KeywordIds.push_back(id.get<UINT32>());
        }
    }
    if (auto it = section.find("langIds"); it != section.end()) {
        config.LangIds.clear();
        if (!it->is_array()) {
            error = "adapter.langIds must be an array of numbers";
            return false;
        }
        for (const auto& id : *it) {
            if (!id.is_number_unsigned() || id.get<UINT32>() > 0xFFFF) {
                error = "adapter.langIds must be an array of 16-bit numbers";
                return false;
            }
            config.LangIds.push_back(static_cast<UINT16>(id.get<UINT32>()));
        }
    }
    if (auto it = section.find("defaultKeywords"); it != section.end()) {
        config.DefaultKeywords.clear();
        if (!it->is_array() || it->empty()) {
            error = "adapter.defaultKeywords must be an array of one name or more";
            return false;
        }
        for (const auto& name : *it) {
            if (!name.is_string()) {
                error = "adapter.defaultKeywords must hold names";
                return false;
            }
            config.DefaultKeywords.push_back(name.get<std::string>());
        }
    }
    if (config.DefaultKeywordIndex >= config.DefaultKeywords.size()) {
        error = "adapter.defaultKeywordIndex must name one of adapter.defaultKeywords";
        return false;
    }
    if (config.PatternBytes < sizeof(SOUNDDETECTOR_PATTERNHEADER) + sizeof(VcKwsPatternBody) ||
        config.PatternBytes > 65536) {
        error = "adapter.patternBytes must be from " +
                std::to_string(sizeof(SOUNDDETECTOR_PATTERNHEADER) + sizeof(VcKwsPatternBody)) +
                " to 65536";
        return false;
    }
    if (auto it = section.find("stateFile"); it != section.end()) {
        if (!it->is_string() || it->get<std::string>().empty()) {
            error = "adapter.stateFile must be a path";
            return false;
        }
        config.StateFile = Widen(it->get<std::string>());
    } else {
        bool persist = false;
        if (!ReadBool(section, "persist", persist, error))
            return false;
        if (persist)
            config.StateFile = DefaultStateFile();
    }
    return true;
}

int ClassifyRecording(const BYTE* pData, size_t cbData, UINT32 minFrames) noexcept
{
    if (cbData % sizeof(float) != 0)
        return VC_KWS_TRAIN_BAD_FORMAT;
    const size_t frames = cbData / sizeof(float);
    if (frames < minFrames || frames == 0)
        return VC_KWS_TRAIN_TOO_SHORT;
    float peak = 0.0f;
    for (size_t i = 0; i < frames; ++i) {
        float sample;
        std::memcpy(&sample, pData + i * sizeof(float), sizeof(float));
        if (!std::isfinite(sample))
            return VC_KWS_TRAIN_BAD_FORMAT;
        peak = std::fmax(peak, std::fabs(sample));
    }
    return peak < kSpeechThreshold ? VC_KWS_TRAIN_SILENT : VC_KWS_TRAIN_OK;
}

AdapterState& TheAdapterState()
{
    static AdapterState state;
    return state;
}

AdapterState::Values AdapterState::DefaultsLocked() const
{
    Values v;
    v.DefaultKeyword = m_config.DefaultKeyword;
    v.UserKeyword = false; // no model yet, so the user keyword cannot be on
    v.AutoLogon = m_config.AutoLogon;
    v.WakeupCortana = m_config.WakeupCortana;
    v.DefaultKeywordIndex = m_config.DefaultKeywordIndex;
    return v;
}

void AdapterState::Configure(const AdapterConfig& config)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_config = config;
    m_values = DefaultsLocked();
    LoadLocked();
}

void AdapterState::Reload()
{
    std::lock_guard<std::mutex> guard(m_lock);
    LoadLocked();
}

// A file that is missing or unreadable leaves the values as they are: the
// adapter keeps working from memory.
void AdapterState::LoadLocked()
{
    if (m_config.StateFile.empty())
        return;
    std::string text;
    // A file nested too deeply for the parsed document's walks is unreadable.
    std::string where;
    if (!ReadFileText(m_config.StateFile, text) || !JsonNestingWithin(text, kMaxJsonNesting, &where))
        return;
    try {
        const json doc = json::parse(text);
        Values v = DefaultsLocked();
        v.DefaultKeyword = doc.value("defaultKeyword", v.DefaultKeyword);
        v.UserKeyword = doc.value("userKeyword", v.UserKeyword);
        v.AutoLogon = doc.value("autoLogon", v.AutoLogon);
        v.WakeupCortana = doc.value("wakeupCortana", v.WakeupCortana);
        v.DefaultKeywordIndex = doc.value("defaultKeywordIndex", v.DefaultKeywordIndex);
        v.TrainingResult = doc.value("trainingResult", v.TrainingResult);
        if (auto model = doc.find("userModel"); model != doc.end() && model->is_object()) {
            v.UserModel = true;
            v.UserModelHash = model->value("hash", 0u);
            v.UserModelRecordings = model->value("recordings", 0u);
        }
        if (v.DefaultKeywordIndex >= m_config.DefaultKeywords.size())
            v.DefaultKeywordIndex = 0;
        if (!v.UserModel)
            v.UserKeyword = false;
        m_values = v;
    } catch (...) {
        // A damaged file is ignored, as a driver would fall back to its defaults.
    }
}

HRESULT AdapterState::StoreLocked(const Values& v)
{
    try {
        json doc = {{"version", 1},
                    {"defaultKeyword", v.DefaultKeyword},
                    {"userKeyword", v.UserKeyword},
                    {"autoLogon", v.AutoLogon},
                    {"wakeupCortana", v.WakeupCortana},
                    {"defaultKeywordIndex", v.DefaultKeywordIndex},
                    {"trainingResult", v.TrainingResult}};
        if (v.UserModel)
            doc["userModel"] = {{"hash", v.UserModelHash}, {"recordings", v.UserModelRecordings}};
        else
            doc["userModel"] = nullptr;
        CreateFolders(m_config.StateFile);
        return WriteFileTextAtomically(m_config.StateFile, doc.dump(2) + "\n");
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT AdapterState::CommitLocked(const Values& v)
{
    if (!m_config.StateFile.empty()) {
        const HRESULT hr = StoreLocked(v);
        if (FAILED(hr))
            return hr;
    }
    m_values = v;
    return S_OK;
}

AdapterConfig AdapterState::Config() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_config;
}

std::wstring AdapterState::StateFile() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_config.StateFile;
}

VcAdapterState AdapterState::Snapshot() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    VcAdapterState s{};
    s.fDefaultKeyword = m_values.DefaultKeyword;
    s.fUserKeyword = m_values.UserKeyword;
    s.fAutoLogon = m_values.AutoLogon;
    s.fWakeupCortana = m_values.WakeupCortana;
    s.fUserModel = m_values.UserModel;
    s.DefaultKeywordIndex = m_values.DefaultKeywordIndex;
    s.nDefaultKeywords = static_cast<UINT32>(m_config.DefaultKeywords.size());
    s.TrainingResult = m_values.TrainingResult;
    s.UserModelHash = m_values.UserModelHash;
    s.UserModelRecordings = m_values.UserModelRecordings;
    return s;
}

HRESULT AdapterState::Restore(const VcAdapterState& s)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (s.DefaultKeywordIndex >= m_config.DefaultKeywords.size())
        return E_INVALIDARG;
    Values v;
    v.DefaultKeyword = s.fDefaultKeyword != FALSE;
    v.UserKeyword = s.fUserKeyword != FALSE;
    v.AutoLogon = s.fAutoLogon != FALSE;
    v.WakeupCortana = s.fWakeupCortana != FALSE;
    v.UserModel = s.fUserModel != FALSE;
    v.DefaultKeywordIndex = s.DefaultKeywordIndex;
    v.TrainingResult = s.TrainingResult;
    v.UserModelHash = s.UserModelHash;
    v.UserModelRecordings = s.UserModelRecordings;
    return CommitLocked(v);
}

HRESULT AdapterState::ResetToDefaults()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return CommitLocked(DefaultsLocked());
}

HRESULT AdapterState::SetKeywordEnable(UINT32 kind, LONG fEnable, int* pErrorCode)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (kind != KwsKeywordDefault && kind != KwsKeywordUser) {
        *pErrorCode = VC_KWS_ERROR_BAD_KIND;
        return E_INVALIDARG;
    }
    Values v = m_values;
    const bool enable = fEnable != 0;
    if (kind == KwsKeywordDefault) {
        v.DefaultKeyword = enable;
    } else {
        if (enable && !m_config.SupportsUserModels) {
            *pErrorCode = VC_KWS_ERROR_NOT_SUPPORTED;
            return VC_KWS_E_NOT_SUPPORTED;
        }
        if (enable && !v.UserModel) {
            *pErrorCode = VC_KWS_ERROR_NO_USER_MODEL;
            return VC_KWS_E_NO_USER_MODEL;
        }
        v.UserKeyword = enable;
    }
    const HRESULT hr = CommitLocked(v);
    *pErrorCode = SUCCEEDED(hr) ? VC_KWS_ERROR_NONE : VC_KWS_ERROR_STORE_FAILED;
    return hr;
}

HRESULT AdapterState::GetKeywordEnable(UINT32 kind, LONG* pfEnable) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (kind == KwsKeywordDefault)
        *pfEnable = m_values.DefaultKeyword ? 1 : 0;
    else if (kind == KwsKeywordUser)
        *pfEnable = m_values.UserKeyword ? 1 : 0;
    else
        return E_INVALIDARG;
    return S_OK;
}

HRESULT AdapterState::SetAutoLogon(LONG fEnable, int* pErrorCode)
{
    std::lock_guard<std::mutex> guard(m_lock);
    Values v = m_values;
    v.AutoLogon = fEnable != 0;
    const HRESULT hr = CommitLocked(v);
    *pErrorCode = SUCCEEDED(hr) ? VC_KWS_ERROR_NONE : VC_KWS_ERROR_STORE_FAILED;
    return hr;
}

HRESULT AdapterState::SetWakeupCortana(LONG fEnable, int* pErrorCode)
{
    std::lock_guard<std::mutex> guard(m_lock);
    Values v = m_values;
    v.WakeupCortana = fEnable != 0;
    const HRESULT hr = CommitLocked(v);
    *pErrorCode = SUCCEEDED(hr) ? VC_KWS_ERROR_NONE : VC_KWS_ERROR_STORE_FAILED;
    return hr;
}

bool AdapterState::AutoLogon() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_values.AutoLogon;
}

bool AdapterState::WakeupCortana() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_values.WakeupCortana;
}

bool AdapterState::TrainedUser() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_values.UserModel;
}

int AdapterState::TrainingResult() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_values.TrainingResult;
}

void AdapterState::CortanaParams(UINT32 values[3]) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    values[0] = m_values.WakeupCortana ? 1u : 0u;
    values[1] = VC_KWS_CORTANA_PARAM_B;
    values[2] = VC_KWS_CORTANA_PARAM_C;
}

void AdapterState::AutoLogonParams(UINT32 values[2]) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    values[0] = VC_KWS_AUTOLOGON_PARAM_A;
    values[1] = m_values.AutoLogon ? 1u : 0u;
}

void AdapterState::EnabledCounts(UINT32* pDefault, UINT32* pUser) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    // One default keyword is active at a time (SwitchDefaultKeyword chooses it).
    *pDefault = m_values.DefaultKeyword ? 1u : 0u;
    *pUser = m_values.UserKeyword && m_values.UserModel ? 1u : 0u;
}

HRESULT AdapterState::ResetKeywordEnableSettings()
{
    std::lock_guard<std::mutex> guard(m_lock);
    Values v = m_values;
    const Values d = DefaultsLocked();
    v.DefaultKeyword = d.DefaultKeyword;
    v.UserKeyword = m_config.UserKeyword && v.UserModel;
    v.DefaultKeywordIndex = d.DefaultKeywordIndex;
    return CommitLocked(v);
}

HRESULT AdapterState::SwitchDefaultKeyword(UINT32 kwIndex, BOOL* pfChanged)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (kwIndex >= m_config.DefaultKeywords.size())
        return E_INVALIDARG;
    if (kwIndex == m_values.DefaultKeywordIndex) {
        *pfChanged = FALSE;
        return S_OK;
    }
    Values v = m_values;
    v.DefaultKeywordIndex = kwIndex;
    const HRESULT hr = CommitLocked(v);
    if (SUCCEEDED(hr))
        *pfChanged = TRUE;
    return hr;
}

HRESULT AdapterState::DeleteUserModel()
{
    std::lock_guard<std::mutex> guard(m_lock);
    Values v = m_values;
    v.UserModel = false;
    v.UserModelHash = 0;
    v.UserModelRecordings = 0;
    // A user keyword without a model cannot be armed.
    v.UserKeyword = false;
    return CommitLocked(v);
}

HRESULT AdapterState::VerifyRecording(const BYTE* pData, size_t cbData)
{
    std::lock_guard<std::mutex> guard(m_lock);
    return KeepTrainingResultLocked(ClassifyRecording(pData, cbData, m_config.MinRecordingFrames));
}

HRESULT AdapterState::RejectRecording(int result)
{
    std::lock_guard<std::mutex> guard(m_lock);
    return KeepTrainingResultLocked(result);
}

HRESULT AdapterState::KeepTrainingResultLocked(int result)
{
    Values v = m_values;
    v.TrainingResult = result;
    // The outcome is kept even if the file cannot take it: it belongs to the call.
    if (FAILED(CommitLocked(v)))
        m_values = v;
    return result == VC_KWS_TRAIN_OK ? S_OK : VC_KWS_E_BAD_RECORDING;
}

HRESULT AdapterState::ComputeUserModel(const std::vector<std::pair<const BYTE*, size_t>>& recordings,
                                       std::vector<BYTE>& model)
{
    std::lock_guard<std::mutex> guard(m_lock);
    Values v = m_values;
    HRESULT hr = S_OK;
    if (!m_config.SupportsUserModels) {
        return VC_KWS_E_NOT_SUPPORTED;
    } else if (recordings.size() < 3) {
        v.TrainingResult = VC_KWS_TRAIN_TOO_FEW;
        hr = E_INVALIDARG;
    } else {
        v.TrainingResult = VC_KWS_TRAIN_OK;
        for (const auto& [data, size] : recordings) {
            const int result = ClassifyRecording(data, size, m_config.MinRecordingFrames);
            if (result != VC_KWS_TRAIN_OK) {
                v.TrainingResult = result;
                hr = VC_KWS_E_BAD_RECORDING;
                break;
            }
        }
    }
    if (SUCCEEDED(hr)) {
        UINT32 hash = 2166136261u;
        for (const auto& [data, size] : recordings) {
            hash = FnvAppend(hash, &size, sizeof(size));
            hash = FnvAppend(hash, data, size);
        }
        v.UserModel = true;
        v.UserModelHash = hash;
        v.UserModelRecordings = static_cast<UINT32>(recordings.size());
        const UINT32 blob[4] = {0x4D55564Fu /* "OVUM" */, 1u, v.UserModelRecordings, hash};
        model.assign(reinterpret_cast<const BYTE*>(blob), reinterpret_cast<const BYTE*>(blob) + sizeof(blob));
        const HRESULT hrStore = CommitLocked(v);
        if (FAILED(hrStore))
            return hrStore;
        return S_OK;
    }
    KeepTrainingResultLocked(v.TrainingResult);
    return hr;
}

bool AdapterState::PatternBody(VcKwsPatternBody& body) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    const bool user = m_values.UserKeyword && m_values.UserModel;
    if (!m_values.DefaultKeyword && !user)
        return false;
    body = VcKwsPatternBody{};
    body.Magic = VC_KWS_PATTERN_MAGIC;
    body.fDefaultKeyword = m_values.DefaultKeyword;
    body.DefaultKeywordIndex = m_values.DefaultKeywordIndex;
    body.fUserKeyword = user;
    body.UserModelHash = user ? m_values.UserModelHash : 0;
    body.fWakeupCortana = m_values.WakeupCortana;
    body.fAutoLogon = m_values.AutoLogon;
    return true;
}

} // namespace vcodec::components
