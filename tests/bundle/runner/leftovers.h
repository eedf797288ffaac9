// What a run could leave on the machine, looked at before and after it: the
// registry keys of OrvWovApi and of the virtual codec (per user and
// machine-wide), the system's own audio device enumerator class, and the
// folders the tests write to. What the run made is removed again, and named.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

namespace orv::runner {

class MachineState
{
public:
    // skip: a file of the bundle folder that the run itself writes (the
    // results), left out.
    static MachineState Take(const std::wstring& bundleFolder, const std::wstring& skip);

    // The places looked at, as a person would name them.
    std::vector<std::string> Places() const;

    struct Change
    {
        std::string what;  // "HKEY_CURRENT_USER\Software\Orvane\VirtualCodec: made by the run"
        bool repaired = false; // the runner took it away again, or put it back
    };
    // What differs from `before`. What the run made is removed from the
    // machine (keys, values, files and folders), and registry values it
    // changed or removed are put back (a run that registered over the
    // system's audio device enumerator must not leave the machine without its
    // audio). Empty keys that per-user registrations leave above their own
    // (Software\Classes, its CLSID, ...) and that were not there before go
    // without a word.
    std::vector<Change> CompareAndClean(const MachineState& before) const;

    struct Value
    {
        DWORD type = 0;
        std::vector<BYTE> data;
        bool operator==(const Value&) const = default;
    };
    struct Key
    {
        std::map<std::wstring, Value> values;
    };
    struct File
    {
        ULONGLONG size = 0;
        FILETIME written{};
        bool folder = false;
    };
private:
    // Full key names ("HKEY_CURRENT_USER\Software\Orvane") to their values.
    std::map<std::wstring, Key> m_keys;
    std::map<std::wstring, bool> m_parents; // the empty-parent keys: there or not
    // Full file paths.
    std::map<std::wstring, File> m_files;
    std::vector<std::wstring> m_registryPlaces, m_filePlaces;
};

} // namespace orv::runner
