// Control API of the virtual codec (OrvVirtualCodec.dll).
//
// The virtual codec stands in for the audio platform and the codec's driver
// package: it serves CLSID_MMDeviceEnumerator in the Wine prefix, and every
// endpoint, device topology, kernel-streaming filter and audio client behind
// it. A test links OrvVirtualCodec's import library and drives the machine
// through these functions; the code under test sees only the Windows
// interfaces. Because the test and COM share the one loaded copy of the DLL
// (the one beside the test), they share one machine.
//
// Every function is safe to call from any thread and never throws. Strings are
// UTF-16 unless named psz (UTF-8/ASCII). Functions that return HRESULT answer
// E_INVALIDARG for a missing required pointer and
// HRESULT_FROM_WIN32(ERROR_NOT_FOUND) for an unknown endpoint or device ID.
//
// ---------------------------------------------------------------------------
// Machine description (JSON). All keys are optional unless marked required.
//
// {
//   "endpoints": [                         audio endpoints, in enumeration order
//     {
//       "id": "{0.0.1.00000000}.{...}",    required; IMMDevice::GetId
//       "reportedId": "",                  what IMMDevice::GetId answers instead
//                                          (may be empty), while the machine
//                                          still knows the endpoint by id only:
//                                          a platform that reports an ID it does
//                                          not accept back
//       "name": "Microphone (Orvane)",     PKEY_Device_FriendlyName (default: the id)
//       "flow": "capture" | "render",      default "capture"
//       "state": "active" | "disabled" | "notpresent" | "unplugged" | <number>,
//                                          default "active"
//       "formFactor": "microphone" | "headset" | "speakers" | "linelevel" |
//                     "headphones" | "handset" | "digitalaudiodisplay" | <number>,
//                                          PKEY_AudioEndpoint_FormFactor, default
//                                          "microphone" (4) for capture, "speakers" (1)
//       "default": ["console", "multimedia", "communications"],
//                                          roles for which it is the default endpoint
//       "connectedTo": { "device": "<device id>", "part": "<part key>" },
//                                          where the endpoint's one connector
//                                          is connected (none: not connected)
//       "mixFormat": { "rate": 48000, "channels": 2, "bits": 32,
//                      "float": true, "channelMask": 3 },
//                                          IAudioClient::GetMixFormat (extensible)
//       "bufferFrames": 24000,             IAudioClient::GetBufferSize; default:
//                                          the requested duration at the mix rate
//       "packetFrames": 480,               frames of each captured packet
//                                          (default: 10 ms at the mix rate); may
//                                          exceed bufferFrames, to test how a
//                                          client clamps a packet larger than
//                                          its buffer
//       "speech": { "wav": "C:\\path\\speech.wav" }     PCM16/float WAV, mono or
//               | { "tone": 440, "seconds": 1.5, "amplitude": 0.25 }
//               | { "silence": 1.0 },     buffered speech after a detection, and
//                                          what the capture library records;
//                                          default: a 1 s 440 Hz tone
//                 with, in any of them,
//                 "keywordEndSeconds": 0.775,  where the keyword ends in the
//                                          source (VcGetSpeechSource tells it)
//                 "noiseDbfs": -50         white background noise of this RMS
//                                          level (dB relative to full scale,
//                                          -120 to 0) added to the source and
//                                          going on after it: the speech APO
//                                          delivers it once the buffered speech
//                                          is read, and a recording padded to
//                                          capture.seconds is padded with it
//       "captureSignal": "speech" | "silence"   what IAudioCaptureClient packets
//                                          carry (default "silence")
//     }
//   ],
//   "devices": [                           kernel-streaming filter devices
//     {
//       "id": "{2}.\\\\?\\hdaudio#...",    required; IDeviceTopology::GetDeviceId,
//                                          and the ID IMMDeviceEnumerator::GetDevice
//                                          accepts
//       "parts": [                         in connector / subunit order
//         { "key": "mic-jack",             required, unique in the device
//           "kind": "connector",           or "subunit"
//           "pin": 0,                      connector: KS pin id (local id 0x10000|pin)
//           "node": 3,                     subunit: KS node id (local id 0x20000|node)
//           "localId": 65536,              overrides the local id
//           "type": "physical_external",   connector: unknown_connector, physical_internal,
//                                          physical_external, software_io,
//                                          software_fixed, network (or a number)
//           "flow": "in" | "out",          connector data flow (default "in")
//           "subtype": "{GUID}" | "keyword_detector" | "orv_keyword_detector" |
//                      "capture" | "volume" | "mute" | "adc" | "sum" | "mux",
//                                          IPart::GetSubType (pin category / node type)
//           "name": "Mic Jack",            IPart::GetName
//           "listCount": 4294967295,       what the IPartsList of its outgoing and
//                                          incoming parts answer to GetCount,
//                                          whatever they hold (a platform answer
//                                          that no honest list gives)
//           "outgoingResult": "0x8007001F", what EnumPartsOutgoing /
//           "incomingResult": "0x80004005" } EnumPartsIncoming answer instead of
//                                          the list: a parts list that cannot be
//                                          read (a failure HRESULT, as a number
//                                          or as hex text)
//       ],
//       "links": [["mic-jack", "volume"], ["volume", "bridge"]],
//                                          data-direction edges inside the device:
//                                          [a, b] makes b outgoing of a, a incoming of b
//       "detector": {                      this filter has a keyword-detector pin
//         "pin": 2,                        its KS pin id (PinId of the private set)
//         "patternTypes": ["{GUID}", ...], supported patterns; the first is the
//                                          keyword adapter's CLSID (default
//                                          VC_ADAPTER_CLSID_STRING)
//         "soundDetectorSets": ["orv", "standard"],
//                                          the sound-detector set GUIDs it answers:
//                                          KSNODETYPE_OrvKeywordDetector and/or
//                                          KSPROPSETID_SoundDetector (default both)
//         "probeFails": false,             GET of property 4 fails (the filter is
//                                          then skipped when binding)
//         "probeResult": <HRESULT>,        the failure of the probe, a number or
//                                          hex text (default
//                                          HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED))
//         "timestampLagMs": 0,             property 4 answers "now minus this"
//         "supportedPatternsResult": "0x80070032"
//                                          the supported-patterns GET (property
//                                          1, either set) answers this failure
//       },
//       "audioEngines": [ { "node": 5, "hostPin": 1, "offloadPin": 3,
//                           "loopbackPin": 4 } ],
//                                          KSAUDIOENGINE_DESCRIPTOR per node
//       "connectorCount": 4294967295       what IDeviceTopology::GetConnectorCount
//                                          answers, whatever the device holds
//     }
//   ],
//   "connections": [                       connector to connector across devices
//     { "from": { "device": "<id>", "part": "bridge-out" },
//       "to":   { "device": "<id>", "part": "bridge-in" } }
//   ],
//   "adapter": { ... }, "apo": { ... }, "capture": { ... },
//   "propertyService": { ... }             sections of the driver-package
//                                          components (see the virtual codec guide,
//                                          virtual-codec.md);
//                                          "apo" and "propertyService" take
//                                          "registered": false, a driver package
//                                          without that component (creating it
//                                          answers REGDB_E_CLASSNOTREG)
//   "origin": { "tool": "wovctl 1.0.0.10", "components": { ... },
//               "notes": ["..."] }         where a captured description came from
//                                          (wovctl capture); read by people only
// }
//
// An endpoint's own device topology has one connector (local id 0x10000) of
// type Physical_Internal whose flow is Out for capture and In for render,
// connected as "connectedTo" says.
// ---------------------------------------------------------------------------
#pragma once

#include <windows.h>
#include <mmdeviceapi.h>
#include <audioclient.h>

#ifdef VCODEC_BUILD
#define VCAPI EXTERN_C __declspec(dllexport)
#else
#define VCAPI EXTERN_C __declspec(dllimport)
#endif

// CLSID of the virtual keyword adapter: the first pattern type a detector
// reports unless the description lists others.
#define VC_ADAPTER_CLSID_STRING "{16621791-7C0C-46D1-BAAB-4F3396618BAD}"

// --- Machine ----------------------------------------------------------------

// The default machine of a prefix: a process that uses the virtual codec
// without loading or resetting the machine itself gets, once, the description
// file this REG_SZ value names (a Windows path): under HKEY_CURRENT_USER first,
// so that a user without administrator rights can name one, else under
// HKEY_LOCAL_MACHINE (a machine-wide default an administrator set). No value:
// the empty machine. A file that does not load also leaves the empty machine;
// VcLastError tells why. vcodec-params.exe machine sets and clears it.
#define VC_MACHINE_KEY L"Software\\Orvane\\VirtualCodec"
#define VC_MACHINE_VALUE L"Machine"

// Replaces the machine by the description (UTF-8 JSON text). Objects handed out
// before keep working on the endpoints they were made for. A description that
// does not parse or names unknown devices or parts gives E_INVALIDARG and
// leaves the machine as it was; VcLastError tells why.
VCAPI HRESULT VcLoadMachine(const char* pszJson);
VCAPI HRESULT VcLoadMachineFile(const wchar_t* pwszPath);
// The empty machine: no endpoints, no devices. Also clears logs, faults and
// blocks, and sets the clock to real time.
VCAPI HRESULT VcResetMachine(void);
// Text of the last load failure of this process ("" if none). The pointer stays
// valid until the next load.
VCAPI const char* VcLastError(void);

// --- The virtual codec in one process, without the registry ------------------------
// Registers the class objects of every class the virtual codec serves
// (CLSID_MMDeviceEnumerator and the driver package's components) for this
// process only, with CoRegisterClassObject: CoCreateInstance in this process
// then finds them before the registry, and nothing outside it changes. That is
// how a client's tests run OrvWovApi.dll on the virtual codec on a Windows
// machine without administrator rights.
// They are registered in the multithreaded apartment, from a thread of the
// virtual codec that keeps it alive, whatever the caller's apartment; with
// REGCLS_AGILE, which lets Windows hand them to every apartment. Called from
// a single-threaded apartment, it registers them in that apartment too, since
// Wine does not honour REGCLS_AGILE. S_FALSE when the caller's apartment has
// it installed already.
VCAPI HRESULT VcInstallInProcess(void);
// Takes back what VcInstallInProcess installed for the caller's apartment
// (a thread in none counts as in the multithreaded one); the multithreaded
// apartment's registrations go with the last apartment that had it installed.
// S_FALSE when the caller's apartment had nothing installed. Objects created
// before stay usable.
VCAPI HRESULT VcRemoveInProcess(void);

// --- The prefix's machine, from any process --------------------------------------
// What vcodec-params does from a process of its own. None of these changes the
// machine of the calling process. Each copies why it failed, in UTF-8, into
// pszError (cchError bytes with the terminator; optional), or "" on success.

// Checks a description file as a load would (it parses, its parts and WAV
// files exist), without loading it: S_OK, or the failure a load would give.
VCAPI HRESULT VcCheckMachineFile(const wchar_t* pwszPath, char* pszError, UINT32 cchError);

// Makes a checked description file the prefix's default machine for the
// calling user (its full path in VC_MACHINE_VALUE under HKEY_CURRENT_USER), or
// with null removes it, and the machine-wide value too where the caller may
// (E_ACCESSDENIED, with the per-user value removed, when a machine-wide value
// stays); either way the endpoint changes recorded for the machine named
// before are dropped, and nothing of the virtual codec is left in the
// registry after a removal. A process that already runs a default machine
// keeps it.
VCAPI HRESULT VcSetPrefixMachine(const wchar_t* pwszPath, char* pszError, UINT32 cchError);

// Changes an endpoint of the prefix's default machine for every process of
// the prefix: the change is recorded in the prefix's registry (under
// VC_MACHINE_KEY\Changes of the hive that names the machine), every process that runs the default machine
// applies it and notifies its registered IMMNotificationClients (from a thread
// of the virtual codec, as the notifying control calls do), and a process that
// loads the machine later starts with it. S_FALSE when the endpoint already
// is so (nothing recorded or notified); HRESULT_FROM_WIN32(ERROR_NOT_READY)
// when the prefix names no machine, the load's failure when its file does not
// load, HRESULT_FROM_WIN32(ERROR_NOT_FOUND) for an endpoint it lacks.
VCAPI HRESULT VcSetPrefixEndpointState(const wchar_t* pwszEndpointId, DWORD dwState, char* pszError,
                                       UINT32 cchError);
// Makes the endpoint the default of its data flow for the role, in the same
// way (OnDefaultDeviceChanged). Only an active endpoint can be a default:
// HRESULT_FROM_WIN32(ERROR_INVALID_STATE) otherwise.
VCAPI HRESULT VcSetPrefixDefaultEndpoint(const wchar_t* pwszEndpointId, ERole role, char* pszError,
                                         UINT32 cchError);

// --- Notifications ------------------------------------------------------------
// Each of these changes the machine (where it says so) and then calls every
// registered IMMNotificationClient from the virtual codec's notification
// thread (COM multithreaded apartment); it returns when every callback has
// returned. Clients are not AddRef'ed; UnregisterEndpointNotificationCallback
// waits until a running callback of that client has returned (unless the
// callback itself unregisters). Called from inside a callback, these answer
// HRESULT_FROM_WIN32(ERROR_POSSIBLE_DEADLOCK).

// Sets the state (DEVICE_STATE_*) and fires OnDeviceStateChanged.
VCAPI HRESULT VcSetEndpointState(const wchar_t* pwszEndpointId, DWORD dwState);
// Adds the endpoints, devices and connections of a description (same format as
// VcLoadMachine) to the machine and fires OnDeviceAdded for each endpoint. Its
// connections may name the devices of the running machine, but of its
// endpoints only those it adds itself.
VCAPI HRESULT VcAddEndpoints(const char* pszJson);
// Removes the endpoint and fires OnDeviceRemoved.
VCAPI HRESULT VcRemoveEndpoint(const wchar_t* pwszEndpointId);
// Makes the endpoint the default for (flow, role) and fires
// OnDefaultDeviceChanged; a null ID fires it with no default.
VCAPI HRESULT VcFireDefaultDeviceChanged(EDataFlow flow, ERole role, const wchar_t* pwszEndpointId);
VCAPI HRESULT VcFirePropertyValueChanged(const wchar_t* pwszEndpointId, const PROPERTYKEY* pKey);
// Number of registered notification clients.
VCAPI UINT32 VcNotificationClientCount(void);

// --- Keyword detection ----------------------------------------------------------
// A detector is named by the ID of the filter device that has it, or by an
// endpoint ID whose topology leads to it; null names the first detector of
// the machine.

// The detector "hears" the keyword: only while armed, it disarms itself, fills
// the endpoint's buffered speech and signals the event it was given (property
// 5). pSpeech/nFrames (16 kHz mono float) replace the machine's speech source
// for this detection; null takes the source of the description.
// *pfSignalled (optional) tells whether the event was signalled.
VCAPI HRESULT VcHearKeyword(const wchar_t* pwszDetector, const float* pSpeech, UINT32 nFrames,
                            BOOL* pfSignalled);

// The keyword spoken from outside: in a process that runs the prefix's default
// machine, the virtual codec waits for the auto-reset event VC_HEAR_EVENT_NAME
// while one of the machine's detectors is armed; then the first armed detector
// hears the keyword (the machine's speech source, as VcHearKeyword with null)
// and VC_HEARD_EVENT_NAME is set once the client's event was signalled. A
// process that is not armed leaves the event set for one that arms later.
// vcodec-params.exe hear sets the one and waits for the other. One speaker at
// a time: two waiting for the answer may each take the other's.
#define VC_HEAR_EVENT_NAME L"OrvVirtualCodec.HearKeyword"
#define VC_HEARD_EVENT_NAME L"OrvVirtualCodec.KeywordHeard"

// Lets the machine this process runs now hear the keyword spoken from outside,
// as the prefix's default machine does: for a program that loads a machine of
// its own and is spoken to by vcodec-params hear (wovctl --virtual-codec FILE).
// It lasts until the process loads or resets a machine again. Test programs
// that hear the keyword themselves (VcHearKeyword) leave it alone: every
// process of the user that serves it may take a keyword meant for another.
VCAPI HRESULT VcHearKeywordFromOutside(void);

typedef struct VcDetectorState
{
    BOOL fArmed;
    HANDLE hEvent;                // last handle of property 5, null after property 6
    UINT32 nEventRegistrations;   // property 5 requests accepted
    UINT32 nEventUnregistrations; // property 6 requests accepted
    UINT32 cbPattern;             // bytes of the last pattern (sound-detector 2)
    UINT32 nPatternLoads;
    UINT32 AutoLogon;             // property 8
    UINT32 Cortana;               // property 9
    UINT32 CortanaPair[2];        // property 10
    UINT32 nDetections;           // detections that signalled
    UINT32 ControlBlock[3];       // property 7
} VcDetectorState;

VCAPI HRESULT VcGetDetectorState(const wchar_t* pwszDetector, VcDetectorState* pState);
// Copies the last loaded pattern; *pcbPattern receives its size. With a buffer
// too small, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) and nothing copied.
VCAPI HRESULT VcGetDetectorPattern(const wchar_t* pwszDetector, BYTE* pBuffer, UINT32 cbBuffer,
                                   UINT32* pcbPattern);
// Frames of buffered speech (16 kHz mono float) not yet delivered for an
// endpoint.
VCAPI UINT32 VcBufferedSpeechFrames(const wchar_t* pwszEndpointId);

// What an endpoint's speech source is, as its description made it.
#define VC_KEYWORD_END_UNKNOWN 0xFFFFFFFFu
typedef struct VcSpeechSourceInfo
{
    UINT32 nFrames;          // 16 kHz mono float frames of the source
    UINT32 nKeywordEndFrame; // where the keyword ends in it, or VC_KEYWORD_END_UNKNOWN
    BOOL fNoise;             // background noise is added to it and goes on after it
    double NoiseDbfs;        // its RMS level, dB relative to full scale (0 without noise)
} VcSpeechSourceInfo;

VCAPI HRESULT VcGetSpeechSource(const wchar_t* pwszEndpointId, VcSpeechSourceInfo* pInfo);

// --- Logs -----------------------------------------------------------------------

// One IKsControl::KsProperty request. The pointers stay valid until the log is
// cleared (VcClearLogs, VcLoadMachine, VcResetMachine).
typedef struct VcKsRequest
{
    const wchar_t* pwszDeviceId; // device whose IKsControl took the request
    const BYTE* pProperty;       // the request as passed (cbProperty bytes)
    ULONG cbProperty;
    const BYTE* pValueIn;  // the value buffer on entry (cbValue bytes; null if none)
    const BYTE* pValueOut; // the value buffer on return (cbValue bytes; null if none)
    ULONG cbValue;
    ULONG cbReturned; // what *BytesReturned was set to
    HRESULT hr;
    // Decoded from the request when it is at least a KSPROPERTY (else zero).
    GUID Set;
    ULONG Id;
    ULONG Flags;
    ULONG PinOrNodeId; // KSP_PIN.PinId / KSP_NODE.NodeId when cbProperty >= 32, else 0
    DWORD ThreadId;
} VcKsRequest;

VCAPI UINT32 VcKsRequestCount(void);
// A driver that misreports: every KsProperty request of the property (Set,
// Id), to any filter, is answered by the reply instead of the property's
// handler (and logged as answered). *BytesReturned gets cbReturned, whatever the
// caller's buffer holds; the first min(cbValue, the caller's value size) bytes
// of the caller's value buffer are overwritten with pValue (copied by this
// call); the result is hr. For tests of how a client copes with answers no
// honest driver gives: wrong or zero byte counts, wrapped item counts. A null
// pReply takes the reply back; VcLoadMachine and VcResetMachine take back all.
typedef struct VcKsReply
{
    HRESULT hr;
    ULONG cbReturned;
    const BYTE* pValue; // may be null: the value buffer is left as it came
    ULONG cbValue;
} VcKsReply;
VCAPI HRESULT VcSetKsReply(const GUID* pSet, ULONG Id, const VcKsReply* pReply);
VCAPI HRESULT VcGetKsRequest(UINT32 index, VcKsRequest* pRequest);

// One interface method call that entered the virtual codec. IUnknown calls
// are not logged, except for Release of the objects whose release order a
// client must get right: the audio client ("IAudioClient"), the capture client
// ("IAudioCaptureClient"), the speech APO ("IAudioProcessingObject", through
// whichever of its interfaces) and an endpoint's property store
// ("IPropertyStore"), each logged as method "Release". Release is never failed
// or blocked.
typedef struct VcCall
{
    const char* pszInterface; // "IAudioClient"
    const char* pszMethod;    // "Initialize"
    HRESULT hrInjected;       // the injected failure it returned, or S_OK
    DWORD ThreadId;
} VcCall;

VCAPI UINT32 VcCallCount(void);
VCAPI HRESULT VcGetCall(UINT32 index, VcCall* pCall);
// Calls of one method since the last clear; a null or "*" method counts every
// method of the interface.
VCAPI UINT32 VcCountCalls(const char* pszInterface, const char* pszMethod);
VCAPI void VcClearLogs(void);

// --- Faults and blocking --------------------------------------------------------
// A method is named by interface and method ("IAudioClient", "Initialize"); a
// null or "*" method names every method of the interface.

// Makes a call fail with hr: with nth 0 every call from now on, else only the
// nth call from now on (1 = the next one). Several faults may be armed. An
// injected failure returns before the method runs: out-parameters stay as the
// caller set them.
VCAPI HRESULT VcInjectFault(const char* pszInterface, const char* pszMethod, UINT32 nth, HRESULT hr);
// Calls of the method block until VcUnblockCalls; then they run as usual.
VCAPI HRESULT VcBlockCalls(const char* pszInterface, const char* pszMethod);
VCAPI HRESULT VcUnblockCalls(const char* pszInterface, const char* pszMethod);
// Waits until at least one call of the method is blocked: S_OK, or
// HRESULT_FROM_WIN32(ERROR_TIMEOUT).
VCAPI HRESULT VcWaitUntilBlocked(const char* pszInterface, const char* pszMethod, DWORD dwTimeoutMs);
// Removes every fault and block; blocked calls go on.
VCAPI void VcClearFaults(void);

// --- Objects --------------------------------------------------------------------

// Number of COM objects of the virtual codec alive now (enumerators,
// collections, devices, topologies, parts, filters, audio clients, property
// stores, components).
VCAPI LONG VcLiveObjects(void);

// --- Audio clock ------------------------------------------------------------------

typedef enum VcClockMode
{
    VcClockRealTime = 0, // every started capture client gets a packet each packet period
    VcClockStepped = 1,  // packets come only from VcAdvanceClock
} VcClockMode;

VCAPI HRESULT VcSetClockMode(VcClockMode mode);
// Stepped clock: every started capture client receives nPackets packets, each
// followed by a signal of its event, from the clock thread of the virtual
// codec. Returns when all are delivered. E_FAIL with the real-time clock.
VCAPI HRESULT VcAdvanceClock(UINT32 nPackets);

// What the most recent audio client of an endpoint was asked to do.
typedef struct VcAudioClientState
{
    BOOL fInitialized;
    BOOL fStarted;
    BOOL fEventHandleSet;
    AUDCLNT_SHAREMODE ShareMode;
    DWORD StreamFlags;
    REFERENCE_TIME hnsBufferDuration;
    REFERENCE_TIME hnsPeriodicity;
    BOOL fClientPropertiesSet;
    AudioClientProperties ClientProperties; // as SetClientProperties got it
    UINT32 nBufferFrames;
    UINT32 nPacketFrames;
    UINT32 nQueuedPackets;   // captured and not yet read
    UINT32 nPacketsDelivered; // packets put into the buffer since Initialize
    UINT32 nPacketsReleased;
    UINT32 nOverruns; // packets dropped because the buffer was full
} VcAudioClientState;

VCAPI HRESULT VcGetAudioClientState(const wchar_t* pwszEndpointId, VcAudioClientState* pState);

// Overrides the mix format of an endpoint for the audio clients activated from
// now on: GetMixFormat reports it (as 40 bytes) and Initialize wants it. The
// format is copied as given, without the description's checks, so that a test
// can make an endpoint report one that no engine would, such as a sample rate
// of 0; Initialize refuses a format the capture cannot run (no rate, no
// channels, not 16, 24 or 32 bits, or a block size that does not match) with
// AUDCLNT_E_UNSUPPORTED_FORMAT. A WAVE_FORMAT_EXTENSIBLE format needs a cbSize
// of at least 22 (else E_INVALIDARG); of any other only its 18 bytes are taken.
// Null goes back to the described format; a new machine has no overrides.
VCAPI HRESULT VcSetMixFormat(const wchar_t* pwszEndpointId, const WAVEFORMATEX* pFormat);
