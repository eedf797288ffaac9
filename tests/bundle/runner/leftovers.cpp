#include "leftovers.h"

#include <shlobj.h>

#include <algorithm>

#include "program_run.h"
#include "text.h"

namespace orv::runner {
namespace {

struct Hive
{
    HKEY key;
    const wchar_t* name;
};
const Hive kHives[] = {{HKEY_CURRENT_USER, L"HKEY_CURRENT_USER"}, {HKEY_LOCAL_MACHINE, L"HKEY_LOCAL_MACHINE"}};

// The classes a run registers or overrides: OrvWovApi and its type library
// and interfaces; the virtual codec's enumerator (the system's own CLSID,
// which must stay as it is) and the driver package's components.
constexpr const wchar_t* kClassKeys[] = {
    L"CLSID\\{3B7E2C41-9D05-4E6A-8F12-C0A4D7E95B36}",     // OrvWovApi
    L"TypeLib\\{6C1D8E27-F4B9-4A03-9E5D-21B7C3A8F460}",   // OrvWovApiLib
    L"Interface\\{D24A9F13-7C6E-4B81-A5D0-3E9F18C62B74}", // IOrvWovApi
    L"Interface\\{8E5B3A70-1F2D-4C96-B7E4-59A0D3C81F25}", // IOrvWovSettings
    L"Interface\\{A7F0C5D9-3E41-4B28-9C6A-70E2B4D91A83}", // IOrvWovTraining
    L"Interface\\{2F9C6E84-B05A-4D17-8E3B-C61A49F72D05}", // IOrvWovSettings2
    L"CLSID\\{BCDE0395-E52F-467C-8E3D-C4579291692E}",     // MMDeviceEnumerator
    L"CLSID\\{16621791-7C0C-46D1-BAAB-4F3396618BAD}",     // the virtual keyword adapter
    L"CLSID\\{27C9EC58-6926-46EF-A270-925AC7BE05BD}",     // the same, main apartment
    L"CLSID\\{5A3C7E19-B2D4-4F61-8C0E-93A7D1F54B28}",     // the speech APO
    L"CLSID\\{E4B82D17-6C3A-4F95-A1D8-2C5E07B9F3A6}",     // the endpoint property service
};
constexpr const wchar_t* kVendorKey = L"Software\\Orvane";
// Made by a per-user registration when they were not there (a fresh user's
// registry); COM's own, never removed by an unregistration.
constexpr const wchar_t* kUserParents[] = {L"Software\\Classes\\CLSID", L"Software\\Classes\\TypeLib",
                                           L"Software\\Classes\\Interface", L"Software\\Classes"};

HKEY HiveOf(const std::wstring& full, std::wstring* path)
{
    for (const Hive& h : kHives) {
        const std::wstring prefix = std::wstring(h.name) + L"\\";
        if (full.compare(0, prefix.size(), prefix) == 0) {
            *path = full.substr(prefix.size());
            return h.key;
        }
    }
    return nullptr;
}

void ReadKey(HKEY root, const std::wstring& path, const std::wstring& name,
             std::map<std::wstring, MachineState::Key>& keys)
{
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    auto& entry = keys[name];
    std::vector<std::wstring> subkeys;
    for (DWORD i = 0;; ++i) {
        wchar_t valueName[16384];
        DWORD nameLength = 16384;
        DWORD type = 0, size = 0;
        const LONG rc = ::RegEnumValueW(key, i, valueName, &nameLength, nullptr, &type, nullptr, &size);
        if (rc != ERROR_SUCCESS)
            break;
        std::vector<BYTE> data(size);
        DWORD got = size;
        nameLength = 16384;
        ::RegEnumValueW(key, i, valueName, &nameLength, nullptr, &type, data.empty() ? nullptr : data.data(), &got);
        data.resize(got);
        entry.values[valueName] = {type, std::move(data)};
    }
    for (DWORD i = 0;; ++i) {
        wchar_t subkey[256];
        DWORD length = 256;
        if (::RegEnumKeyExW(key, i, subkey, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        subkeys.push_back(subkey);
    }
    ::RegCloseKey(key);
    for (const auto& s : subkeys)
        ReadKey(root, path + L"\\" + s, name + L"\\" + s, keys);
}

// Writes a value as it was before the run, making its key where it is gone.
bool PutBack(const std::wstring& key, const std::wstring& value, const MachineState::Value& data)
{
    std::wstring path;
    const HKEY hive = HiveOf(key, &path);
    HKEY handle = nullptr;
    if (!hive || ::RegCreateKeyExW(hive, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr) !=
                     ERROR_SUCCESS)
        return false;
    const bool ok = ::RegSetValueExW(handle, value.c_str(), 0, data.type, data.data.empty() ? nullptr : data.data.data(),
                                     static_cast<DWORD>(data.data.size())) == ERROR_SUCCESS;
    ::RegCloseKey(handle);
    return ok;
}

bool KeyExists(HKEY root, const wchar_t* path)
{
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    ::RegCloseKey(key);
    return true;
}

bool KeyIsEmpty(HKEY root, const wchar_t* path)
{
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    DWORD subkeys = 0, values = 0;
    const bool empty = ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                                          nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
                       subkeys == 0 && values == 0;
    ::RegCloseKey(key);
    return empty;
}

std::wstring KnownFolder(int csidl)
{
    wchar_t path[MAX_PATH] = {};
    if (FAILED(::SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path)))
        return {};
    return path;
}

void ReadFiles(const std::wstring& path, std::map<std::wstring, MachineState::File>& files)
{
    WIN32_FILE_ATTRIBUTE_DATA attributes;
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &attributes))
        return;
    auto& f = files[path];
    f.folder = (attributes.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    f.size = (static_cast<ULONGLONG>(attributes.nFileSizeHigh) << 32) | attributes.nFileSizeLow;
    f.written = f.folder ? FILETIME{} : attributes.ftLastWriteTime;
    if (!(attributes.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return;
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileW((path + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return;
    std::vector<std::wstring> names;
    do {
        const std::wstring name = data.cFileName;
        if (name != L"." && name != L"..")
            names.push_back(name);
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
    for (const auto& name : names)
        ReadFiles(path + L"\\" + name, files);
}

// Whether the path lies inside the folder (or key).
bool Inside(const std::wstring& path, const std::wstring& folder)
{
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == L'\\';
}

} // namespace

MachineState MachineState::Take(const std::wstring& bundleFolder, const std::wstring& skip)
{
    MachineState s;
    for (const Hive& h : kHives) {
        std::vector<std::wstring> paths = {kVendorKey};
        for (const wchar_t* c : kClassKeys)
            paths.push_back(std::wstring(L"Software\\Classes\\") + c);
        for (const auto& p : paths) {
            const std::wstring name = std::wstring(h.name) + L"\\" + p;
            s.m_registryPlaces.push_back(name);
            ReadKey(h.key, p, name, s.m_keys);
        }
    }
    for (const wchar_t* p : kUserParents)
        s.m_parents[p] = KeyExists(HKEY_CURRENT_USER, p);

    std::wstring folder = bundleFolder;
    while (!folder.empty() && folder.back() == L'\\')
        folder.pop_back();
    const std::wstring programData = KnownFolder(CSIDL_COMMON_APPDATA);
    const std::wstring programFiles = KnownFolder(CSIDL_PROGRAM_FILES);
    const std::wstring system = KnownFolder(CSIDL_SYSTEM);
    for (const std::wstring& p : {programData.empty() ? L"" : programData + L"\\Orvane",
                                  programFiles.empty() ? L"" : programFiles + L"\\Orvane",
                                  system.empty() ? L"" : system + L"\\VoxCapLib64.dll",
                                  system.empty() ? L"" : system + L"\\VoxCapHelper.dll", folder}) {
        if (p.empty())
            continue;
        s.m_filePlaces.push_back(p);
        ReadFiles(p, s.m_files);
    }
    if (!skip.empty())
        s.m_files.erase(skip);
    return s;
}

std::vector<std::string> MachineState::Places() const
{
    std::vector<std::string> places;
    for (const auto& p : m_registryPlaces)
        places.push_back(Utf8(p));
    for (const auto& p : m_filePlaces)
        places.push_back(Utf8(p));
    return places;
}

std::vector<MachineState::Change> MachineState::CompareAndClean(const MachineState& before) const
{
    std::vector<Change> changes;
    // Keys the run made: the topmost of each tree goes, with what is in it.
    std::vector<std::wstring> madeKeys;
    for (const auto& [name, key] : m_keys) {
        auto old = before.m_keys.find(name);
        if (old == before.m_keys.end()) {
            if (std::none_of(madeKeys.begin(), madeKeys.end(), [&](const auto& k) { return Inside(name, k); }))
                madeKeys.push_back(name);
            continue;
        }
        for (const auto& [value, data] : key.values) {
            auto was = old->second.values.find(value);
            const std::wstring shown = name + L" value \"" + (value.empty() ? L"(default)" : value) + L"\"";
            if (was == old->second.values.end()) {
                std::wstring path;
                const HKEY hive = HiveOf(name, &path);
                const bool removed = hive && ::RegDeleteKeyValueW(hive, path.c_str(), value.c_str()) == ERROR_SUCCESS;
                changes.push_back({Utf8(shown) + ": made by the run", removed});
            } else if (!(was->second == data)) {
                changes.push_back({Utf8(shown) + ": changed by the run", PutBack(name, value, was->second)});
            }
        }
        for (const auto& [value, data] : old->second.values)
            if (!key.values.count(value))
                changes.push_back({Utf8(name + L" value \"" + (value.empty() ? L"(default)" : value) + L"\"") +
                                       ": removed by the run",
                                   PutBack(name, value, data)});
    }
    for (const auto& name : madeKeys) {
        std::wstring path;
        const HKEY hive = HiveOf(name, &path);
        // RegDeleteTree with a subkey takes the key itself too.
        const bool removed = hive && ::RegDeleteTreeW(hive, path.c_str()) == ERROR_SUCCESS;
        changes.push_back({Utf8(name) + ": made by the run", removed});
    }
    // Keys the run removed come back with their values, parents first (the
    // map is in order).
    for (const auto& [name, key] : before.m_keys) {
        if (m_keys.count(name))
            continue;
        bool back = true;
        for (const auto& [value, data] : key.values)
            back = PutBack(name, value, data) && back;
        if (key.values.empty()) {
            std::wstring path;
            HKEY made = nullptr;
            const HKEY hive = HiveOf(name, &path);
            back = hive && ::RegCreateKeyExW(hive, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &made, nullptr) ==
                               ERROR_SUCCESS;
            if (made)
                ::RegCloseKey(made);
        }
        if (std::none_of(before.m_keys.begin(), before.m_keys.end(),
                         [&](const auto& k) { return Inside(name, k.first) && !m_keys.count(k.first); }))
            changes.push_back({Utf8(name) + ": removed by the run", back});
    }

    // Empty keys above a per-user registration, that it made and left.
    for (const wchar_t* p : kUserParents) {
        auto was = before.m_parents.find(p);
        if (was != before.m_parents.end() && !was->second && KeyIsEmpty(HKEY_CURRENT_USER, p))
            ::RegDeleteKeyW(HKEY_CURRENT_USER, p);
    }

    // Files and folders the run made, the topmost of each tree.
    std::vector<std::wstring> madeFiles;
    for (const auto& [path, file] : m_files) {
        auto old = before.m_files.find(path);
        if (old == before.m_files.end()) {
            if (std::none_of(madeFiles.begin(), madeFiles.end(), [&](const auto& f) { return Inside(path, f); }))
                madeFiles.push_back(path);
        } else if (!file.folder &&
                   (file.size != old->second.size ||
                    ::CompareFileTime(&file.written, &old->second.written) != 0)) {
            changes.push_back({Utf8(path) + ": changed by the run", false});
        }
    }
    for (const auto& path : madeFiles) {
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            RemoveTree(path);
        else {
            ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            ::DeleteFileW(path.c_str());
        }
        changes.push_back(
            {Utf8(path) + ": made by the run", ::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES});
    }
    for (const auto& [path, file] : before.m_files)
        if (!m_files.count(path) &&
            std::none_of(before.m_files.begin(), before.m_files.end(), [&](const auto& f) {
                return Inside(path, f.first) && !m_files.count(f.first);
            }))
            changes.push_back({Utf8(path) + ": removed by the run", false});
    return changes;
}

} // namespace orv::runner
