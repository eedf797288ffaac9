// The keyword adapter's settings, user model and training outcome: one state
// per process that every live adapter instance shares, optionally kept in a
// file so that settings survive between runs. Plain logic, no COM.
#pragma once

#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/keyword_adapter.h"
#include "vcodec/vcodec_components.h"

namespace vcodec::components {

// The "adapter" section of a machine description.
struct AdapterConfig
{
    int EngineType = 0; // GetEngineType: 0 Cyberon, 1 Sensory, other unknown
    bool SupportsUserModels = true;
    std::vector<UINT32> KeywordIds{1};
    std::vector<UINT16> LangIds{0x0409};
    std::vector<std::string> DefaultKeywords{"Hey Orvane", "Hello Orvane", "Orvane Listen"};
    // Initial values, and what a reset returns to.
    bool DefaultKeyword = true;
    bool UserKeyword = false;
    bool AutoLogon = false;
    bool WakeupCortana = true;
    UINT32 DefaultKeywordIndex = 0;
    UINT32 PatternBytes = 100;    // size of an arming pattern, header included
    UINT32 MinRecordingFrames = 160; // 10 ms at 16 kHz
    std::wstring StateFile;       // empty: in memory only
};

// Reads the section; a missing section (null) gives the defaults. On a bad value
// returns false with the reason.
bool ParseAdapterConfig(const nlohmann::json& section, AdapterConfig& config, std::string& error);

// What a recording told the adapter.
int ClassifyRecording(const BYTE* pData, size_t cbData, UINT32 minFrames) noexcept;

class AdapterState
{
public:
    // Replaces the configuration, resets the values to its defaults and, when
    // it names a state file, loads that file if it exists.
    void Configure(const AdapterConfig& config);
    // Re-reads the state file (each adapter Initialize), so that a change made
    // by another process is seen.
    void Reload();

    AdapterConfig Config() const;
    VcAdapterState Snapshot() const;
    HRESULT Restore(const VcAdapterState& state);
    HRESULT ResetToDefaults();
    std::wstring StateFile() const;

    HRESULT SetKeywordEnable(UINT32 kind, LONG fEnable, int* pErrorCode);
    HRESULT GetKeywordEnable(UINT32 kind, LONG* pfEnable) const;
    HRESULT SetAutoLogon(LONG fEnable, int* pErrorCode);
    HRESULT SetWakeupCortana(LONG fEnable, int* pErrorCode);
    bool AutoLogon() const;
    bool WakeupCortana() const;
    bool TrainedUser() const;
    int TrainingResult() const;
    void CortanaParams(UINT32 values[3]) const;
    void AutoLogonParams(UINT32 values[2]) const;
    void EnabledCounts(UINT32* pDefault, UINT32* pUser) const;
    HRESULT ResetKeywordEnableSettings();
    HRESULT SwitchDefaultKeyword(UINT32 kwIndex, BOOL* pfChanged);
    HRESULT DeleteUserModel();

    // Training: each records its outcome as the training result.
    HRESULT VerifyRecording(const BYTE* pData, size_t cbData);
    // A recording the caller found unusable before looking at its samples.
    HRESULT RejectRecording(int result);
    // recordings: (data, size) pairs; model: out bytes of the new model.
    HRESULT ComputeUserModel(const std::vector<std::pair<const BYTE*, size_t>>& recordings,
                             std::vector<BYTE>& model);
    // Fills the pattern body; false when nothing is enabled that can be armed.
    bool PatternBody(VcKwsPatternBody& body) const;

private:
    struct Values
    {
        bool DefaultKeyword = true;
        bool UserKeyword = false;
        bool AutoLogon = false;
        bool WakeupCortana = true;
        UINT32 DefaultKeywordIndex = 0;
        int TrainingResult = VC_KWS_TRAIN_NONE;
        bool UserModel = false;
        UINT32 UserModelHash = 0;
        UINT32 UserModelRecordings = 0;
    };

    Values DefaultsLocked() const;
    void LoadLocked();
    HRESULT StoreLocked(const Values& values);
    // Applies a change: in memory and, when persisting, in the file; on a
    // failed write nothing changes.
    HRESULT CommitLocked(const Values& values);
    HRESULT KeepTrainingResultLocked(int result);

    mutable std::mutex m_lock;
    AdapterConfig m_config;
    Values m_values;
};

// The state of this process.
AdapterState& TheAdapterState();

} // namespace vcodec::components
