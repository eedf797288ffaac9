/*
 * Reads the whole file into memory, parses it as JSON and turns each entry of "programs" into a
 * ProgramInfo, stopping with a message in *error at the first entry that has no name.
 */
#include "manifest.h"

#include <windows.h>

#include <nlohmann/json.hpp>

#include "text.h"

namespace orv::runner {

bool ReadManifest(const std::wstring& path, Manifest* manifest, std::string* error)
{
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = Utf8(path) + ": cannot be opened (error " + std::to_string(::GetLastError()) + ")";
        return false;
    }
    std::string text;
    char buffer[65536];
    DWORD n = 0;
    while (::ReadFile(file, buffer, sizeof(buffer), &n, nullptr) && n > 0)
        text.append(buffer, n);
    ::CloseHandle(file);
    // The last argument turns exceptions off: broken JSON comes back as a discarded value, which
    // the next line checks first.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object() || !json.contains("programs") || !json["programs"].is_array()) {
        *error = Utf8(path) + ": not a list of test programs";
        return false;
    }
    manifest->version = json.value("version", "");
    manifest->programs.clear();
    for (const auto& p : json["programs"]) {
        if (!p.is_object() || !p.contains("name") || !p["name"].is_string()) {
            *error = Utf8(path) + ": a program without a name";
            return false;
        }
        ProgramInfo info;
        info.name = p["name"];
        // An entry that gives no time gets 120 seconds for each case, and one without "exclusive"
        // may run beside others.
        info.timeoutSeconds = p.value("timeout", 120u);
        info.exclusive = p.value("exclusive", false);
        // One "stress" among the labels is enough; the other labels are ignored.
        if (p.contains("labels") && p["labels"].is_array())
            for (const auto& label : p["labels"])
                info.stress = info.stress || label == "stress";
        manifest->programs.push_back(std::move(info));
    }
    return true;
}

} // namespace orv::runner
