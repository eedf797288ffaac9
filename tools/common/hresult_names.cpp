#include "hresult_names.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "files.h"

namespace orv::tools {
namespace {

// Literal values: several of these codes (the APO and audio-client ones) are
// missing from some SDK headers, and a name table must not depend on them.
constexpr HResultName kNames[] = {
    {0x00000000, "S_OK", "success"},
    {0x00000001, "S_FALSE", "success, with a negative answer"},
    {0x08890001, "AUDCLNT_S_BUFFER_EMPTY", "no capture packet is ready"},
    {0x08890002, "AUDCLNT_S_THREAD_ALREADY_REGISTERED", "thread already registered"},
    {0x08890003, "AUDCLNT_S_POSITION_STALLED", "stream position stalled"},
    {0x80004001, "E_NOTIMPL", "not implemented"},
    {0x80004002, "E_NOINTERFACE", "interface not supported"},
    {0x80004003, "E_POINTER", "invalid pointer"},
    {0x80004004, "E_ABORT", "operation aborted"},
    {0x80004005, "E_FAIL", "unspecified failure (for OrvWovApi: object lock not obtained or a needed object missing)"},
    {0x8000FFFF, "E_UNEXPECTED", "unexpected failure"},
    {0x80010106, "RPC_E_CHANGED_MODE", "COM already initialised in another apartment model"},
    {0x8001010E, "RPC_E_WRONG_THREAD", "called from a thread of another apartment"},
    {0x80028018, "TYPE_E_INVDATAREAD", "the type library file could not be read"},
    {0x80028019, "TYPE_E_UNSUPFORMAT", "the type library has a format this system does not read"},
    {0x8002801C, "TYPE_E_REGISTRYACCESS", "type library registry access failed"},
    {0x8002801D, "TYPE_E_LIBNOTREGISTERED", "the type library is not registered"},
    {0x80028029, "TYPE_E_INVALIDSTATE", "the type library is in a state that does not allow this"},
    {0x8002802B, "TYPE_E_ELEMENTNOTFOUND", "type library element not found"},
    {0x80028CA2, "TYPE_E_IOERROR", "the type library file could not be read or written"},
    {0x80028CA3, "TYPE_E_CANTCREATETMPFILE", "no temporary file for the type library"},
    {0x80029C4A, "TYPE_E_CANTLOADLIBRARY", "type library cannot be loaded"},
    {0x80030002, "STG_E_FILENOTFOUND", "the file was not found"},
    {0x80030005, "STG_E_ACCESSDENIED", "access to the file denied"},
    {0x80030020, "STG_E_SHAREVIOLATION", "the file is in use by another process"},
    {0x80040110, "CLASS_E_NOAGGREGATION", "class does not support aggregation"},
    {0x80040111, "CLASS_E_CLASSNOTAVAILABLE", "the DLL does not serve this class"},
    {0x80040154, "REGDB_E_CLASSNOTREG",
     "class not registered (from a settings or training call: no keyword endpoint is known yet, so no keyword "
     "adapter, or the adapter the driver names is not installed)"},
    {0x800401F0, "CO_E_NOTINITIALIZED", "COM not initialised"},
    {0x800401F8, "CO_E_DLLNOTFOUND", "the registered DLL was not found"},
    {0x800401F9, "CO_E_ERRORINDLL", "the registered DLL is not a valid DLL"},
    {0x80040200, "SELFREG_E_TYPELIB", "type library not registered"},
    {0x80040201, "SELFREG_E_CLASS", "class not registered by self-registration"},
    {0x80040A01, "VC_KWS_E_NOT_INITIALIZED", "keyword adapter: a private method before Initialize"},
    {0x80040A02, "VC_KWS_E_NO_USER_MODEL", "keyword adapter: the user keyword needs a user model (train one first)"},
    {0x80040A03, "VC_KWS_E_NOT_SUPPORTED", "keyword adapter: this hardware takes no user models"},
    {0x80040A04, "VC_KWS_E_BAD_RECORDING", "keyword adapter: a recording was refused; the training result tells why"},
    {0x80070001, "HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION)", "the driver does not take this request in that direction"},
    {0x80070002, "HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)", "file not found"},
    {0x80070003, "HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)", "path not found"},
    {0x80070005, "E_ACCESSDENIED", "access denied"},
    {0x80070006, "E_HANDLE", "invalid handle"},
    {0x80070008, "HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY)", "not enough memory"},
    {0x8007000D, "HRESULT_FROM_WIN32(ERROR_INVALID_DATA)", "invalid data"},
    {0x8007000E, "E_OUTOFMEMORY", "out of memory"},
    {0x80070020, "HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)", "the file is in use by another process"},
    {0x80070032, "HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)", "not supported (from a filter: it has no keyword detector)"},
    {0x80070057, "E_INVALIDARG", "invalid argument"},
    {0x80070070, "HRESULT_FROM_WIN32(ERROR_DISK_FULL)", "the disk is full"},
    {0x8007007A, "HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)", "buffer too small (module path over 260 characters)"},
    {0x8007007B, "HRESULT_FROM_WIN32(ERROR_INVALID_NAME)", "the file name is not valid"},
    {0x8007007E, "HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)", "DLL not found"},
    {0x8007007F, "HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)", "export not found"},
    {0x800700AA, "HRESULT_FROM_WIN32(ERROR_BUSY)", "busy (the capture library is recording already)"},
    {0x800700B7, "HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)", "it exists already"},
    {0x800700C1, "HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT)", "not a 64-bit Windows DLL"},
    {0x800700EA, "HRESULT_FROM_WIN32(ERROR_MORE_DATA)", "more data is available (a property asked with no buffer)"},
    {0x80070102, "HRESULT_FROM_WIN32(WAIT_TIMEOUT)", "wait timed out"},
    {0x8007010B, "HRESULT_FROM_WIN32(ERROR_DIRECTORY)", "a folder where a file was expected"},
    {0x800703E6, "HRESULT_FROM_WIN32(ERROR_NOACCESS)", "a buffer handed to the driver is not accessible memory"},
    {0x800703F0, "HRESULT_FROM_WIN32(ERROR_NO_TOKEN)", "no access token"},
    {0x800703F1, "HRESULT_FROM_WIN32(ERROR_BADDB)", "the registry is corrupt"},
    {0x800703F2, "HRESULT_FROM_WIN32(ERROR_BADKEY)", "a registry key is not valid"},
    {0x800703F3, "HRESULT_FROM_WIN32(ERROR_CANTOPEN)", "a registry key could not be opened"},
    {0x800703F4, "HRESULT_FROM_WIN32(ERROR_CANTREAD)", "a registry key could not be read"},
    {0x800703F5, "HRESULT_FROM_WIN32(ERROR_CANTWRITE)", "a registry key could not be written"},
    {0x800703F7, "HRESULT_FROM_WIN32(ERROR_REGISTRY_CORRUPT)", "the registry is corrupt"},
    {0x800703F8, "HRESULT_FROM_WIN32(ERROR_REGISTRY_IO_FAILED)", "the registry could not be read or written"},
    {0x800703FA, "HRESULT_FROM_WIN32(ERROR_KEY_DELETED)", "the registry key was deleted meanwhile"},
    {0x8007045A, "HRESULT_FROM_WIN32(ERROR_DLL_INIT_FAILED)", "the DLL failed to initialise"},
    {0x8007046B, "HRESULT_FROM_WIN32(ERROR_POSSIBLE_DEADLOCK)", "the call would deadlock"},
    {0x80070490, "HRESULT_FROM_WIN32(ERROR_NOT_FOUND)",
     "no keyword endpoint or detector is known (from the adapter: nothing to arm; from recording: no capture "
     "library)"},
    {0x80070492, "HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND)", "the driver does not have this property set"},
    {0x800704C7, "HRESULT_FROM_WIN32(ERROR_CANCELLED)", "operation cancelled"},
    {0x80070534, "HRESULT_FROM_WIN32(ERROR_NONE_MAPPED)", "no account name for a SID"},
    {0x800705B4, "HRESULT_FROM_WIN32(ERROR_TIMEOUT)", "timed out"},
    {0x80070714, "HRESULT_FROM_WIN32(ERROR_RESOURCE_DATA_NOT_FOUND)", "a resource of the DLL is missing"},
    {0x80070715, "HRESULT_FROM_WIN32(ERROR_RESOURCE_TYPE_NOT_FOUND)", "a resource type of the DLL is missing"},
    {0x887D0001, "APOERR_ALREADY_INITIALIZED", "APO already initialised"},
    {0x887D0002, "APOERR_NOT_INITIALIZED", "APO not initialised"},
    {0x887D0003, "APOERR_FORMAT_NOT_SUPPORTED", "APO format not supported"},
    {0x887D0004, "APOERR_INVALID_APO_CLSID", "invalid APO CLSID"},
    {0x887D0005, "APOERR_BUFFERS_OVERLAP", "APO buffers overlap"},
    {0x887D0006, "APOERR_ALREADY_UNLOCKED", "APO already unlocked"},
    {0x887D0007, "APOERR_NUM_CONNECTIONS_INVALID", "invalid number of APO connections"},
    {0x887D0008, "APOERR_INVALID_OUTPUT_MAXFRAMECOUNT", "invalid APO output frame count"},
    {0x887D0009, "APOERR_INVALID_CONNECTION_FORMAT", "invalid APO connection format"},
    {0x887D000A, "APOERR_APO_LOCKED", "APO locked for processing"},
    {0x88890001, "AUDCLNT_E_NOT_INITIALIZED", "audio client not initialised"},
    {0x88890002, "AUDCLNT_E_ALREADY_INITIALIZED", "audio client already initialised"},
    {0x88890003, "AUDCLNT_E_WRONG_ENDPOINT_TYPE", "wrong endpoint type"},
    {0x88890004, "AUDCLNT_E_DEVICE_INVALIDATED", "the endpoint went away"},
    {0x88890005, "AUDCLNT_E_NOT_STOPPED", "stream not stopped"},
    {0x88890006, "AUDCLNT_E_BUFFER_TOO_LARGE", "buffer too large"},
    {0x88890007, "AUDCLNT_E_OUT_OF_ORDER", "call out of order"},
    {0x88890008, "AUDCLNT_E_UNSUPPORTED_FORMAT", "format not supported"},
    {0x88890009, "AUDCLNT_E_INVALID_SIZE", "invalid size"},
    {0x8889000A, "AUDCLNT_E_DEVICE_IN_USE", "endpoint in use"},
    {0x8889000B, "AUDCLNT_E_BUFFER_OPERATION_PENDING", "buffer operation pending"},
    {0x8889000C, "AUDCLNT_E_THREAD_NOT_REGISTERED", "thread not registered"},
    {0x8889000E, "AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED", "exclusive mode not allowed"},
    {0x8889000F, "AUDCLNT_E_ENDPOINT_CREATE_FAILED", "endpoint creation failed"},
    {0x88890010, "AUDCLNT_E_SERVICE_NOT_RUNNING", "audio service not running"},
    {0x88890011, "AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED", "event handle not expected"},
    {0x88890012, "AUDCLNT_E_EXCLUSIVE_MODE_ONLY", "exclusive mode only"},
    {0x88890013, "AUDCLNT_E_BUFDURATION_PERIOD_NOT_EQUAL", "buffer duration and period differ"},
    {0x88890014, "AUDCLNT_E_EVENTHANDLE_NOT_SET", "event handle not set"},
    {0x88890015, "AUDCLNT_E_INCORRECT_BUFFER_SIZE", "incorrect buffer size"},
    {0x88890016, "AUDCLNT_E_BUFFER_SIZE_ERROR", "buffer size error"},
    {0x88890017, "AUDCLNT_E_CPUUSAGE_EXCEEDED", "processing took too long"},
    {0x88890018, "AUDCLNT_E_BUFFER_ERROR", "buffer error"},
    {0x88890019, "AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED", "buffer size not aligned"},
    {0x88890020, "AUDCLNT_E_INVALID_DEVICE_PERIOD", "invalid device period"},
    {0x88890026, "AUDCLNT_E_RESOURCES_INVALIDATED", "the audio resources went away"},
};

constexpr bool SortedByCode()
{
    for (std::size_t i = 1; i < std::size(kNames); ++i)
        if (kNames[i - 1].code >= kNames[i].code)
            return false;
    return true;
}

static_assert(SortedByCode(), "the table is searched by code");

// The virtual codec's keyword adapter (sim/include/vcodec/vcodec_components.h).
constexpr ResultCodeName kAdapterErrors[] = {
    {0, "VC_KWS_ERROR_NONE", "stored"},
    {1, "VC_KWS_ERROR_BAD_KIND", "the keyword kind is neither the default nor the user keyword"},
    {2, "VC_KWS_ERROR_NO_USER_MODEL", "the user keyword needs a user model (train one first)"},
    {3, "VC_KWS_ERROR_NOT_SUPPORTED", "this hardware takes no user models"},
    {4, "VC_KWS_ERROR_STORE_FAILED", "the adapter could not store the setting; nothing changed"},
};

constexpr ResultCodeName kTrainingResults[] = {
    {0, "VC_KWS_TRAIN_NONE", "nothing verified or trained yet"},
    {1, "VC_KWS_TRAIN_OK", "accepted"},
    {2, "VC_KWS_TRAIN_TOO_SHORT", "the recording is too short"},
    {3, "VC_KWS_TRAIN_SILENT", "no speech in the recording"},
    {4, "VC_KWS_TRAIN_BAD_FORMAT",
     "not 16 kHz mono 32-bit float samples, a sample not finite, or an end beyond the recording"},
    {5, "VC_KWS_TRAIN_TOO_FEW", "fewer than three recordings for a model"},
};

const char* FacilityName(unsigned facility)
{
    switch (facility) {
    case 0: return "NULL";
    case 1: return "RPC";
    case 2: return "DISPATCH";
    case 3: return "STORAGE";
    case 4: return "ITF (interface-specific)";
    case 7: return "WIN32";
    case 13: return "MEDIASERVER";
    case 0x87D: return "AUDIO (APO)";
    case 0x889: return "AUDCLNT";
    default: return nullptr;
    }
}

} // namespace

std::span<const HResultName> KnownHResults() noexcept
{
    return kNames;
}

std::span<const ResultCodeName> AdapterErrorCodes() noexcept
{
    return kAdapterErrors;
}

std::span<const ResultCodeName> TrainingResults() noexcept
{
    return kTrainingResults;
}

const ResultCodeName* FindResultCode(std::span<const ResultCodeName> table, int code) noexcept
{
    for (const auto& entry : table)
        if (entry.code == code)
            return &entry;
    return nullptr;
}

std::string HResultHex(std::int32_t hr)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(hr));
    return text;
}

namespace {

const HResultName* Find(std::uint32_t code)
{
    const auto* end = std::end(kNames);
    const auto* it = std::lower_bound(std::begin(kNames), end, code,
                                      [](const HResultName& n, std::uint32_t c) { return n.code < c; });
    return it != end && it->code == code ? it : nullptr;
}

} // namespace

std::string HResultNameOf(std::int32_t hr)
{
    const auto code = static_cast<std::uint32_t>(hr);
    if (const HResultName* known = Find(code))
        return known->name;
    if ((code & 0xFFFF0000u) == 0x80070000u)
        return "HRESULT_FROM_WIN32(" + std::to_string(code & 0xFFFFu) + ")";
    return {};
}

std::string HResultMeaning(std::int32_t hr)
{
    const auto code = static_cast<std::uint32_t>(hr);
    if (const HResultName* known = Find(code))
        return known->meaning;
    std::string text = SystemErrorText((code & 0xFFFF0000u) == 0x80070000u ? code & 0xFFFFu : code);
    // SystemErrorText answers "error (error n)" for a code the system has no words for.
    if (text.rfind("error (", 0) != 0)
        return text.substr(0, text.rfind(" (error "));
    const unsigned facility = (code >> 16) & 0x7FF;
    const char* name = FacilityName(facility);
    return std::string(code & 0x80000000u ? "a failure" : "a success") + " of facility " +
           (name ? name : std::to_string(facility)) + ", code " + std::to_string(code & 0xFFFFu);
}

std::string FormatHResult(std::int32_t hr)
{
    std::string text = HResultHex(hr);
    const std::string name = HResultNameOf(hr);
    if (!name.empty())
        text += " " + name;
    return text;
}

} // namespace orv::tools
