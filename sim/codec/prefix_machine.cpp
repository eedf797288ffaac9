// The prefix's default machine from any process: checking a description and
// naming the machine (vcodec-params machine), recording endpoint changes
// (vcodec-params state, default), and the thread that follows the recorded
// changes in a process that runs the machine.
//
// The record is a numbered list of REG_SZ values under VC_MACHINE_KEY\Changes
// ("1", "2", ...; "state <DEVICE_STATE_*> <endpoint ID>" or "default <ERole>
// <endpoint ID>") and their number in "Count", which is written last. It is
// kept in the hive whose value names the machine (per user, or machine-wide),
// so that it goes with that value. Naming the machine anew deletes the record.
#include "prefix_machine.h"

#include "control.h"
#include "machine.h"
#include "module.h"
#include "text.h"

#include "vcodec/vcodec.h"

#include <atomic>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>

namespace vcodec {
namespace {

constexpr wchar_t kChangesKey[] = VC_MACHINE_KEY L"\\Changes";
// The parent of VC_MACHINE_KEY, removed with it when nothing else is in it.
constexpr wchar_t kVendorKey[] = L"Software\\Orvane";
constexpr wchar_t kCountValue[] = L"Count";
// Recording reads the count and writes the next entry: one writer at a time,
// across the processes of the prefix.
constexpr wchar_t kWriterMutexName[] = L"OrvVirtualCodec.PrefixChanges";
constexpr DWORD kWriterWaitMs = 10000;

struct Change
{
    enum class Kind { State, Default } kind = Kind::State;
    DWORD value = 0; // DEVICE_STATE_* or ERole
    std::wstring endpoint;
};

std::wstring Format(const Change& c)
{
    return (c.kind == Change::Kind::State ? L"state " : L"default ") + std::to_wstring(c.value) + L" " + c.endpoint;
}

bool Parse(const std::wstring& text, Change* c)
{
    const size_t kindEnd = text.find(L' ');
    const size_t valueEnd = kindEnd == std::wstring::npos ? kindEnd : text.find(L' ', kindEnd + 1);
    if (valueEnd == std::wstring::npos || valueEnd + 1 >= text.size())
        return false;
    const std::wstring kind = text.substr(0, kindEnd);
    if (kind == L"state")
        c->kind = Change::Kind::State;
    else if (kind == L"default")
        c->kind = Change::Kind::Default;
    else
        return false;
    wchar_t* end = nullptr;
    c->value = static_cast<DWORD>(std::wcstoul(text.c_str() + kindEnd + 1, &end, 10));
    if (end != text.c_str() + valueEnd)
        return false;
    c->endpoint = text.substr(valueEnd + 1);
    return true;
}

class RegKey
{
public:
    RegKey() = default;
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    ~RegKey()
    {
        if (m_key)
            ::RegCloseKey(m_key);
    }
    HKEY* put() { return &m_key; }
    HKEY get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

DWORD ReadCount(HKEY changes)
{
    DWORD count = 0;
    DWORD size = sizeof(count);
    return ::RegGetValueW(changes, nullptr, kCountValue, RRF_RT_REG_DWORD, nullptr, &count, &size) == ERROR_SUCCESS
               ? count
               : 0;
}

bool ReadChange(HKEY changes, DWORD index, Change* c)
{
    wchar_t text[1024];
    DWORD size = sizeof(text);
    return ::RegGetValueW(changes, nullptr, std::to_wstring(index).c_str(), RRF_RT_REG_SZ, nullptr, text, &size) ==
               ERROR_SUCCESS &&
           Parse(text, c);
}

// What a change does to a machine nobody sees yet; one that names an endpoint
// the machine lacks (its file was edited since) is passed over.
void ApplyTo(Machine& machine, const Change& c)
{
    auto endpoint = machine.FindEndpoint(c.endpoint);
    if (!endpoint)
        return;
    if (c.kind == Change::Kind::State)
        endpoint->SetState(c.value);
    else if (c.value < ERole_enum_count)
        machine.defaults[endpoint->flow][c.value] = endpoint->id;
}

void CopyText(const std::string& text, char* buffer, UINT32 cch)
{
    if (!buffer || cch == 0)
        return;
    const size_t n = text.size() < cch - 1 ? text.size() : cch - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

class WriterLock
{
public:
    WriterLock() : m_mutex(::CreateMutexW(nullptr, FALSE, kWriterMutexName))
    {
        if (m_mutex) {
            const DWORD w = ::WaitForSingleObject(m_mutex, kWriterWaitMs);
            // A writer that died while writing left at most an entry beyond
            // the count, which the next entry overwrites.
            m_held = w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
        }
    }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;
    ~WriterLock()
    {
        if (m_held)
            ::ReleaseMutex(m_mutex);
        if (m_mutex)
            ::CloseHandle(m_mutex);
    }
    bool held() const { return m_held; }

private:
    HANDLE m_mutex;
    bool m_held = false;
};

// The prefix's machine as a process that loads it now would see it: the named
// file with every recorded change applied. Null with *hr and *error on failure.
std::shared_ptr<Machine> PrefixMachineNow(HKEY* root, HRESULT* hr, std::string* error)
{
    const std::wstring path = DefaultMachinePath(root);
    if (path.empty()) {
        *hr = HRESULT_FROM_WIN32(ERROR_NOT_READY);
        *error = "the prefix names no default machine (vcodec-params machine PATH names one)";
        return nullptr;
    }
    std::string why;
    auto machine = LoadMachineFile(path, &why, hr);
    if (!machine) {
        *error = "the prefix's machine " + Narrow(path) + ": " + why;
        return nullptr;
    }
    ApplyRecordedChanges(*machine, *root);
    return machine;
}

HRESULT Record(HKEY root, const Change& c)
{
    RegKey changes;
    LONG rc = ::RegCreateKeyExW(root, kChangesKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                                nullptr, changes.put(), nullptr);
    if (rc != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(rc);
    const DWORD next = ReadCount(changes.get()) + 1;
    const std::wstring text = Format(c);
    rc = ::RegSetValueExW(changes.get(), std::to_wstring(next).c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    // The count last: a follower reads only entries that are complete.
    if (rc == ERROR_SUCCESS)
        rc = ::RegSetValueExW(changes.get(), kCountValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&next),
                              sizeof(next));
    return HRESULT_FROM_WIN32(rc);
}

// Checks the change against the prefix's machine and records it; S_FALSE
// (nothing recorded) when the machine already is that way.
HRESULT CheckAndRecord(const Change& c, char* error, UINT32 cch)
{
    try {
        WriterLock lock;
        if (!lock.held()) {
            CopyText("another vcodec-params is changing the prefix's machine", error, cch);
            return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
        }
        HRESULT hr = S_OK;
        std::string why;
        HKEY root = nullptr;
        auto machine = PrefixMachineNow(&root, &hr, &why);
        if (!machine) {
            CopyText(why, error, cch);
            return hr;
        }
        auto endpoint = machine->FindEndpoint(c.endpoint);
        if (!endpoint) {
            CopyText("not an endpoint of the prefix's machine", error, cch);
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        }
        if (c.kind == Change::Kind::State && endpoint->state == c.value)
            return S_FALSE;
        if (c.kind == Change::Kind::Default) {
            // As on Windows, only an endpoint that is there can be a default.
            if (endpoint->state != DEVICE_STATE_ACTIVE) {
                CopyText("not active; only an active endpoint can be a default", error, cch);
                return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
            }
            if (machine->defaults[endpoint->flow][c.value] == endpoint->id)
                return S_FALSE;
        }
        hr = Record(root, c);
        if (hr == E_ACCESSDENIED && root == HKEY_LOCAL_MACHINE)
            CopyText("the machine is named machine-wide (HKEY_LOCAL_MACHINE), whose record needs administrator "
                     "rights; name it for yourself with vcodec-params machine PATH",
                     error, cch);
        else if (FAILED(hr))
            CopyText("the change could not be recorded in the prefix's registry", error, cch);
        return hr;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// --- The follower ---------------------------------------------------------------

std::atomic<HANDLE> g_followWake{nullptr};

void WakeFollower() noexcept
{
    if (HANDLE wake = g_followWake.load())
        ::SetEvent(wake);
}

struct Follower
{
    std::wstring path;
    HKEY root = nullptr;
    DWORD applied = 0;
    unsigned generation = 0;
    HANDLE wake = nullptr;
    HANDLE changed = nullptr;
    HKEY key = nullptr;
};

void FollowRecord(Follower& f)
{
    for (;;) {
        if (MachineGeneration() != f.generation)
            return;
        // Armed before the record is read, so that nothing recorded meanwhile
        // goes unnoticed.
        if (::RegNotifyChangeKeyValue(f.key, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, f.changed,
                                      TRUE) != ERROR_SUCCESS)
            return;
        // The prefix names another machine now, or named this one anew (the
        // record started again): this process's machine is no longer it.
        HKEY root = nullptr;
        if (DefaultMachinePath(&root) != f.path || root != f.root)
            return;
        RegKey changes;
        const bool hasRecord =
            ::RegOpenKeyExW(f.root, kChangesKey, 0, KEY_QUERY_VALUE, changes.put()) == ERROR_SUCCESS;
        const DWORD count = hasRecord ? ReadCount(changes.get()) : 0;
        if (count < f.applied)
            return;
        for (DWORD i = f.applied + 1; i <= count; ++i) {
            Change c;
            if (ReadChange(changes.get(), i, &c)) {
                if (c.kind == Change::Kind::State)
                    FollowEndpointState(f.generation, c.endpoint, c.value);
                else
                    FollowDefaultEndpoint(f.generation, static_cast<ERole>(c.value), c.endpoint);
            }
            f.applied = i;
        }
        const HANDLE waits[2] = {f.wake, f.changed};
        const DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (w != WAIT_OBJECT_0 && w != WAIT_OBJECT_0 + 1)
            return;
    }
}

DWORD WINAPI Follow(void* param)
{
    std::unique_ptr<Follower> f(static_cast<Follower*>(param));
    try {
        FollowRecord(*f);
    } catch (...) {
        // Out of memory: the process keeps the machine as it is.
    }
    ::RegCloseKey(f->key);
    ::CloseHandle(f->changed);
    // The wake event stays: WakeFollower may be setting it right now.
    return 0;
}

// --- Naming and forgetting the machine -------------------------------------------

LONG DeleteRecord(HKEY root)
{
    const LONG rc = ::RegDeleteTreeW(root, kChangesKey);
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

// Deletes the key when nothing is left in it (no value, no subkey).
void DeleteIfEmpty(HKEY root, const wchar_t* path)
{
    RegKey key;
    if (::RegOpenKeyExW(root, path, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS)
        return;
    DWORD subkeys = 0, values = 0;
    if (::RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                           nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
        subkeys == 0 && values == 0)
        ::RegDeleteKeyW(root, path);
}

// The machine and its record out of one hive, and the virtual codec's keys
// with them when they are empty then.
LONG ForgetIn(HKEY root)
{
    LONG rc = DeleteRecord(root);
    if (rc == ERROR_SUCCESS) {
        rc = ::RegDeleteKeyValueW(root, VC_MACHINE_KEY, VC_MACHINE_VALUE);
        if (rc == ERROR_FILE_NOT_FOUND)
            rc = ERROR_SUCCESS;
    }
    if (rc == ERROR_SUCCESS) {
        DeleteIfEmpty(root, VC_MACHINE_KEY);
        DeleteIfEmpty(root, kVendorKey);
    }
    return rc;
}

HRESULT ForgetMachine(char* error, UINT32 cch)
{
    LONG rc = ForgetIn(HKEY_CURRENT_USER);
    if (rc != ERROR_SUCCESS) {
        CopyText("the user's registry could not be changed", error, cch);
        return HRESULT_FROM_WIN32(rc);
    }
    // A machine-wide value would take the place of the user's: it goes too,
    // where the caller may remove it.
    HKEY root = nullptr;
    if (DefaultMachinePath(&root).empty())
        return S_OK;
    rc = ForgetIn(HKEY_LOCAL_MACHINE);
    if (rc == ERROR_ACCESS_DENIED)
        CopyText("a machine-wide default machine stays named (HKEY_LOCAL_MACHINE); removing it needs administrator "
                 "rights",
                 error, cch);
    else if (rc != ERROR_SUCCESS)
        CopyText("the machine's registry could not be changed", error, cch);
    return HRESULT_FROM_WIN32(rc);
}

} // namespace

DWORD ApplyRecordedChanges(Machine& machine, HKEY root) noexcept
{
    try {
        RegKey changes;
        if (::RegOpenKeyExW(root, kChangesKey, 0, KEY_QUERY_VALUE, changes.put()) != ERROR_SUCCESS)
            return 0;
        const DWORD count = ReadCount(changes.get());
        for (DWORD i = 1; i <= count; ++i) {
            Change c;
            if (ReadChange(changes.get(), i, &c))
                ApplyTo(machine, c);
        }
        return count;
    } catch (...) {
        return 0;
    }
}

void FollowPrefixChanges(const std::wstring& path, HKEY root, DWORD applied) noexcept
{
    static std::atomic<bool> started{false};
    if (started.exchange(true))
        return;
    OnMachineChanged(&WakeFollower);
    Follower* f = nullptr;
    try {
        f = new Follower{path, root, applied, MachineGeneration()};
    } catch (...) {
        return;
    }
    f->wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    f->changed = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (f->wake && f->changed &&
        ::RegOpenKeyExW(root, VC_MACHINE_KEY, 0, KEY_NOTIFY, &f->key) == ERROR_SUCCESS) {
        g_followWake = f->wake;
        PinModule();
        if (HANDLE thread = ::CreateThread(nullptr, 0, &Follow, f, 0, nullptr)) {
            ::CloseHandle(thread);
            return;
        }
        g_followWake = nullptr;
    }
    // Without the thread the process keeps its machine as it loaded it.
    if (f->key)
        ::RegCloseKey(f->key);
    for (HANDLE h : {f->wake, f->changed})
        if (h)
            ::CloseHandle(h);
    delete f;
}

} // namespace vcodec

using namespace vcodec;

VCAPI HRESULT VcCheckMachineFile(const wchar_t* pwszPath, char* pszError, UINT32 cchError)
{
    CopyText("", pszError, cchError);
    if (!pwszPath)
        return E_INVALIDARG;
    try {
        std::string why;
        HRESULT hr = S_OK;
        if (!LoadMachineFile(pwszPath, &why, &hr)) {
            CopyText(why, pszError, cchError);
            return hr;
        }
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

VCAPI HRESULT VcSetPrefixMachine(const wchar_t* pwszPath, char* pszError, UINT32 cchError)
{
    CopyText("", pszError, cchError);
    try {
        std::wstring full;
        if (pwszPath) {
            wchar_t buffer[MAX_PATH];
            const DWORD n = ::GetFullPathNameW(pwszPath, MAX_PATH, buffer, nullptr);
            if (n == 0 || n >= MAX_PATH) {
                CopyText("the path is too long", pszError, cchError);
                return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
            }
            full = buffer;
            const HRESULT hr = VcCheckMachineFile(full.c_str(), pszError, cchError);
            if (FAILED(hr))
                return hr;
        }
        WriterLock lock;
        if (!lock.held()) {
            CopyText("another vcodec-params is changing the prefix's machine", pszError, cchError);
            return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
        }
        if (!pwszPath)
            return ForgetMachine(pszError, cchError);
        // The record belongs to the machine named before.
        LONG rc = DeleteRecord(HKEY_CURRENT_USER);
        if (rc == ERROR_SUCCESS)
            rc = ::RegSetKeyValueW(HKEY_CURRENT_USER, VC_MACHINE_KEY, VC_MACHINE_VALUE, REG_SZ, full.c_str(),
                                   static_cast<DWORD>((full.size() + 1) * sizeof(wchar_t)));
        if (rc != ERROR_SUCCESS)
            CopyText("the user's registry could not be changed", pszError, cchError);
        return HRESULT_FROM_WIN32(rc);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

VCAPI HRESULT VcSetPrefixEndpointState(const wchar_t* pwszEndpointId, DWORD dwState, char* pszError,
                                       UINT32 cchError)
{
    CopyText("", pszError, cchError);
    if (!pwszEndpointId || !*pwszEndpointId ||
        (dwState != DEVICE_STATE_ACTIVE && dwState != DEVICE_STATE_DISABLED && dwState != DEVICE_STATE_NOTPRESENT &&
         dwState != DEVICE_STATE_UNPLUGGED))
        return E_INVALIDARG;
    try {
        return CheckAndRecord(Change{Change::Kind::State, dwState, pwszEndpointId}, pszError, cchError);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

VCAPI HRESULT VcSetPrefixDefaultEndpoint(const wchar_t* pwszEndpointId, ERole role, char* pszError, UINT32 cchError)
{
    CopyText("", pszError, cchError);
    if (!pwszEndpointId || !*pwszEndpointId || role < eConsole || role >= ERole_enum_count)
        return E_INVALIDARG;
    try {
        return CheckAndRecord(Change{Change::Kind::Default, static_cast<DWORD>(role), pwszEndpointId}, pszError,
                              cchError);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}
