// The machine of the virtual codec: the model that a description loads
// (endpoints, devices with their parts and connections, detectors, audio
// engines), its run-time state, and the accessors that the components of the
// virtual codec (adapter, speech APO, property service, capture library) use.
//
// The accessors in the "Components" block below are a stable contract: the
// components build on them. Each may throw std::bad_alloc; callers catch at
// their COM boundary. All are thread-safe.
#pragma once

#include <windows.h>
#include <mmdeviceapi.h>
#include <devicetopology.h>
#include <mmreg.h>

#include "platform/ks_audio.h"

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vcodec {

// --- Components -------------------------------------------------------------

// A copy of a top-level section of the loaded description ("adapter", "apo",
// "capture", ...); a null json when the description has none.
nlohmann::json MachineSection(const std::string& name);

// Bumped by every load and reset of the machine.
unsigned MachineGeneration() noexcept;

// Calls fn after every load and reset, on the thread of the control call and
// under no lock of the machine (a component drops its state there). Register
// from static initialisation or a class's first creation; never removed.
void OnMachineChanged(void (*fn)()) noexcept;

// IDs of the machine's endpoints, in enumeration order.
std::vector<std::wstring> EndpointIds();

// Buffered speech of an endpoint (16 kHz mono float), filled by a detection:
// the frames not yet read, and reading (which consumes). Unknown endpoints have
// none.
size_t BufferedSpeechFrames(const std::wstring& endpointId);
size_t ReadBufferedSpeech(const std::wstring& endpointId, float* out, size_t frames);

// The speech source of an endpoint as 16 kHz mono float (what a detection
// buffers and what the capture library records), its background noise
// included; empty for an unknown endpoint.
std::vector<float> SpeechSourceSamples(const std::wstring& endpointId);

// The endpoint's background noise going on: fills out with the next frames of
// it and answers true, or answers false (out untouched) when the endpoint's
// speech source has no background noise.
bool FillBackgroundNoise(const std::wstring& endpointId, float* out, size_t frames);

// The keyword heard from outside the process (vcodec-params hear): served for
// the machine the process runs now (the prefix's default machine once it is
// installed, or one loaded by hand that asks for it) until that machine is
// replaced; told of every change of a detector's arming.
HRESULT HearOutsideKeywordNow() noexcept;
void DetectorArmingChanged() noexcept;

// VcHearKeyword that, when the detector's client is about to be woken, first
// sets hAnswer (if not null): the client may end its process as soon as it is
// woken, so whoever waits for the answer must have it before then. Taken back
// if the client's event then cannot be set.
HRESULT HearKeyword(const wchar_t* pwszDetector, const float* pSpeech, UINT32 nFrames, BOOL* pfSignalled,
                    HANDLE hAnswer) noexcept;

// --- Model ------------------------------------------------------------------

inline constexpr UINT kConnectorLocalIdBase = 0x10000;
inline constexpr UINT kSubunitLocalIdBase = 0x20000;

struct PartRef
{
    std::wstring device;
    size_t part = 0;
};

struct PartModel
{
    std::string key;
    bool isConnector = true;
    UINT localId = 0;
    ConnectorType connectorType = Unknown_Connector;
    DataFlow flow = In;
    GUID subtype = GUID_NULL;
    std::wstring name;
    std::vector<size_t> outgoing; // indexes into the device's parts
    std::vector<size_t> incoming;
    std::optional<PartRef> connectedTo;
    // What the parts lists of this part's neighbours report as their count,
    // whatever they hold: a platform answer no honest list gives.
    std::optional<UINT> listCount;
    // What EnumPartsOutgoing / EnumPartsIncoming answer instead of the list:
    // a parts list that cannot be read.
    std::optional<HRESULT> outgoingResult;
    std::optional<HRESULT> incomingResult;
};

struct DetectorModel
{
    UINT pin = 0;
    std::vector<GUID> patternTypes;
    // The sound-detector set GUIDs the filter answers.
    bool makersSet = true;   // KSNODETYPE_OrvKeywordDetector
    bool standardSet = true; // KSPROPSETID_SoundDetector
    bool probeFails = false;
    HRESULT probeResult = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    LONGLONG timestampLagMs = 0;
    // What the supported-patterns GET answers instead of the list.
    std::optional<HRESULT> supportedPatternsResult;
};

// Driver-side state of a detector; guarded by its mutex.
struct DetectorState
{
    DetectorState() = default;
    DetectorState(const DetectorState&) = delete;
    DetectorState& operator=(const DetectorState&) = delete;
    ~DetectorState()
    {
        if (eventRef)
            ::CloseHandle(eventRef);
    }

    std::mutex mutex;
    bool armed = false;
    HANDLE event = nullptr; // the handle value the client gave (property 5)
    // The detector's own reference to that event, as a driver references the
    // object behind a handle: the client may close its handle at any time.
    HANDLE eventRef = nullptr;
    UINT32 registrations = 0;
    UINT32 unregistrations = 0;
    std::vector<BYTE> pattern;
    UINT32 patternLoads = 0;
    UINT32 autoLogon = 0;
    UINT32 cortana = 0;
    std::array<UINT32, 2> cortanaPair{};
    std::array<UINT32, 3> controlBlock{};
    UINT32 detections = 0;
};

struct AudioEngineModel
{
    UINT node = 0;
    KSAUDIOENGINE_DESCRIPTOR descriptor{};
};

struct Device
{
    static constexpr size_t npos = static_cast<size_t>(-1);

    std::wstring id;
    // What IMMDevice::GetId answers instead of id (an endpoint's "reportedId").
    std::wstring reportedId;
    bool hasReportedId = false;
    bool isEndpoint = false;
    std::vector<PartModel> parts;
    std::optional<DetectorModel> detector;
    std::shared_ptr<DetectorState> detectorState; // set with detector
    std::vector<AudioEngineModel> engines;
    // What IDeviceTopology::GetConnectorCount answers instead of the number of
    // connectors: a platform answer no honest topology gives.
    std::optional<UINT> connectorCount;

    // The connectors' part indices in part order, made once the parts are
    // complete (IndexConnectors): a topology of many connectors answers each
    // GetConnector at once.
    std::vector<size_t> connectorParts;

    // Index of the part with this key; npos if none.
    size_t FindPart(const std::string& key) const noexcept;
    void IndexConnectors();
    size_t ConnectorCount() const noexcept;
    // The index-th connector (in part order) as a part index; npos if none.
    size_t ConnectorPart(size_t index) const noexcept;
    size_t SubunitCount() const noexcept;
    size_t SubunitPart(size_t index) const noexcept;
};

struct SpeechSource
{
    enum class Kind { Tone, Silence, Wav } kind = Kind::Tone;
    double frequency = 440.0;
    double seconds = 1.0;
    double amplitude = 0.25;
    std::wstring wavPath;
    // Where the keyword ends in the source, when the description says.
    std::optional<double> keywordEndSeconds;
    // White background noise added to the source and going on after it, as a
    // microphone in a room hears it: its RMS level in dB relative to full scale.
    std::optional<double> noiseDbfs;
};

// Gaussian white noise of one RMS level, the same sequence for the same seed.
class BackgroundNoise
{
public:
    BackgroundNoise(double dbfs, UINT64 seed) noexcept;
    float Next() noexcept;

private:
    double Uniform() noexcept;

    double m_rms;
    UINT64 m_state;
    std::optional<double> m_spare; // Box-Muller makes two values at a time
};

struct Endpoint
{
    std::wstring id;
    std::wstring name;
    EDataFlow flow = eCapture;
    std::atomic<DWORD> state{DEVICE_STATE_ACTIVE};
    // How often the endpoint left the active state: an audio client made
    // before a departure stays invalidated when the endpoint comes back, as
    // on Windows, where only a new client works again.
    std::atomic<UINT32> departures{0};
    UINT formFactor = 4;
    WAVEFORMATEXTENSIBLE mixFormat{}; // as described
    UINT32 bufferFrames = 0; // 0: from the requested duration
    UINT32 packetFrames = 0;
    bool captureSpeech = false;
    SpeechSource speech;
    std::vector<float> speechSamples; // the source rendered at load
    std::shared_ptr<Device> device; // its own topology: one connector

    std::mutex speechMutex; // guards buffered / readPos / noise
    std::vector<float> buffered;
    size_t readPos = 0;
    std::optional<BackgroundNoise> noise; // as speech.noiseDbfs says

    void SetState(DWORD next)
    {
        if (state.exchange(next) == DEVICE_STATE_ACTIVE && next != DEVICE_STATE_ACTIVE)
            ++departures;
    }

    // The mix format audio clients take when they are activated: the
    // described one, or the override of VcSetMixFormat.
    WAVEFORMATEXTENSIBLE MixFormat()
    {
        std::lock_guard lock(formatMutex);
        return hasMixOverride ? mixOverride : mixFormat;
    }
    void SetMixOverride(const WAVEFORMATEXTENSIBLE* format)
    {
        std::lock_guard lock(formatMutex);
        hasMixOverride = format != nullptr;
        mixOverride = format ? *format : WAVEFORMATEXTENSIBLE{};
    }

private:
    std::mutex formatMutex;
    bool hasMixOverride = false;
    WAVEFORMATEXTENSIBLE mixOverride{};
};

struct Machine
{
    std::vector<std::shared_ptr<Endpoint>> endpoints;
    std::vector<std::shared_ptr<Device>> devices; // endpoint devices included
    nlohmann::json sections = nlohmann::json::object();
    // Default endpoint ID per [flow][role]; empty: none.
    std::array<std::array<std::wstring, ERole_enum_count>, 2> defaults;

    std::shared_ptr<Endpoint> FindEndpoint(const std::wstring& id) const noexcept;
    std::shared_ptr<Device> FindDevice(const std::wstring& id) const noexcept;
};

// The current machine (never null) and replacing it. The first use of the
// machine in a process that has not set one loads the default machine the
// prefix names (VC_MACHINE_VALUE), once. Objects keep the
// shared_ptrs of what they were made for, so a replaced machine stays valid for
// them.
std::shared_ptr<Machine> CurrentMachine() noexcept;
// With reset, this is a new machine: the generation changes and the
// OnMachineChanged hooks run. Without, it is the same machine changed (an
// endpoint added or removed).
void ReplaceMachine(std::shared_ptr<Machine> machine, bool reset = true) noexcept;
// A copy to change: endpoints and their devices are shared with the original,
// filter devices are copied (their detector state stays shared).
std::shared_ptr<Machine> CopyMachine(const Machine& machine);

// The text of a description file and its full path (relative WAV paths are
// taken from its folder). Throws std::bad_alloc.
HRESULT ReadMachineFile(const wchar_t* path, std::string* text, std::wstring* fullPath);

// A new machine from a description file, not installed anywhere; null with
// *error saying why (and *hr the failure, when given) if the file cannot be
// read or does not parse. Throws std::bad_alloc.
std::shared_ptr<Machine> LoadMachineFile(const std::wstring& path, std::string* error, HRESULT* hr = nullptr);

// The description file the prefix names as its default machine
// (VC_MACHINE_VALUE), per user first, then machine-wide; empty if none. *root
// (optional) receives the hive that names it, which also keeps its record of
// endpoint changes.
std::wstring DefaultMachinePath(HKEY* root = nullptr);

// Why the prefix's default machine did not load ("" if it did, or the prefix
// names none); loads it first if nothing has used the machine yet.
const char* DefaultMachineError() noexcept;

// Parses a description into *machine (extend: adds to it). On failure returns
// E_INVALIDARG and sets *error.
// Relative WAV paths are taken from the folder of sourcePath.
HRESULT ParseMachine(const std::string& json, Machine* machine, std::string* error,
                     std::vector<std::shared_ptr<Endpoint>>* added = nullptr,
                     const std::wstring& sourcePath = {}) noexcept;

// The detector named as in the control API (filter device ID, endpoint ID or
// null for the first); null if none.
std::shared_ptr<Device> FindDetectorDevice(const Machine& machine, const wchar_t* name) noexcept;
// The endpoint whose topology leads to the device (the first one), or null.
std::shared_ptr<Endpoint> EndpointOfDevice(const Machine& machine, const Device& device) noexcept;

} // namespace vcodec
