#include "hresult_names.h"

#include <algorithm>
#include <cstdio>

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
    {0x8002801C, "TYPE_E_REGISTRYACCESS", "type library registry access failed"},
    {0x80029C4A, "TYPE_E_CANTLOADLIBRARY", "type library cannot be loaded"},
    {0x80040110, "CLASS_E_NOAGGREGATION", "class does not support aggregation"},
    {0x80040111, "CLASS_E_CLASSNOTAVAILABLE", "the DLL does not serve this class"},
    {0x80040154, "REGDB_E_CLASSNOTREG", "class not registered"},
    {0x800401F0, "CO_E_NOTINITIALIZED", "COM not initialised"},
    {0x80040200, "SELFREG_E_TYPELIB", "type library not registered"},
    {0x80040201, "SELFREG_E_CLASS", "class not registered by self-registration"},
    {0x80070002, "HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)", "file not found"},
    {0x80070003, "HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)", "path not found"},
    {0x80070005, "E_ACCESSDENIED", "access denied"},
    {0x80070006, "E_HANDLE", "invalid handle"},
    {0x8007000E, "E_OUTOFMEMORY", "out of memory"},
    {0x80070057, "E_INVALIDARG", "invalid argument"},
    {0x8007007A, "HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)", "buffer too small (module path over 260 characters)"},
    {0x8007007E, "HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)", "DLL not found"},
    {0x8007007F, "HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)", "export not found"},
    {0x80070102, "HRESULT_FROM_WIN32(WAIT_TIMEOUT)", "wait timed out"},
    {0x80070490, "HRESULT_FROM_WIN32(ERROR_NOT_FOUND)", "no keyword endpoint or detector is known (from the adapter: nothing to arm)"},
    {0x800704C7, "HRESULT_FROM_WIN32(ERROR_CANCELLED)", "operation cancelled"},
    {0x800705B4, "HRESULT_FROM_WIN32(ERROR_TIMEOUT)", "timed out"},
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
    {0x8889000E, "AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED", "exclusive mode not allowed"},
    {0x8889000F, "AUDCLNT_E_ENDPOINT_CREATE_FAILED", "endpoint creation failed"},
    {0x88890010, "AUDCLNT_E_SERVICE_NOT_RUNNING", "audio service not running"},
    {0x88890011, "AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED", "event handle not expected"},
    {0x88890014, "AUDCLNT_E_EVENTHANDLE_NOT_SET", "event handle not set"},
    {0x88890016, "AUDCLNT_E_BUFFER_SIZE_ERROR", "buffer size error"},
    {0x88890018, "AUDCLNT_E_BUFFER_ERROR", "buffer error"},
};

constexpr bool SortedByCode()
{
    for (std::size_t i = 1; i < std::size(kNames); ++i)
        if (kNames[i - 1].code >= kNames[i].code)
            return false;
    return true;
}

static_assert(SortedByCode(), "the table is searched by code");

} // namespace

std::span<const HResultName> KnownHResults() noexcept
{
    return kNames;
}

std::string HResultHex(std::int32_t hr)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(hr));
    return text;
}

std::string HResultNameOf(std::int32_t hr)
{
    const auto code = static_cast<std::uint32_t>(hr);
    const auto* end = std::end(kNames);
    const auto* it = std::lower_bound(std::begin(kNames), end, code,
                                      [](const HResultName& n, std::uint32_t c) { return n.code < c; });
    if (it != end && it->code == code)
        return it->name;
    if ((code & 0xFFFF0000u) == 0x80070000u)
        return "HRESULT_FROM_WIN32(" + std::to_string(code & 0xFFFFu) + ")";
    return {};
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
