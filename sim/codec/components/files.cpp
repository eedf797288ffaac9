#include "components/files.h"

#include <vector>

namespace vcodec::components {

bool ReadFileText(const std::wstring& path, std::string& text)
{
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER size{};
    bool ok = ::GetFileSizeEx(file, &size) && size.QuadPart < (16 << 20);
    if (ok) {
        text.assign(static_cast<size_t>(size.QuadPart), '\0');
        DWORD read = 0;
        ok = ::ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &read, nullptr) &&
             read == text.size();
    }
    ::CloseHandle(file);
    return ok;
}

HRESULT WriteFileTextAtomically(const std::wstring& path, const std::string& text)
{
    const std::wstring temp = path + L".tmp" + std::to_wstring(::GetCurrentProcessId());
    HANDLE file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return HRESULT_FROM_WIN32(::GetLastError());
    DWORD written = 0;
    const BOOL ok = ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    const DWORD error = ::GetLastError();
    ::CloseHandle(file);
    if (!ok || written != text.size()) {
        ::DeleteFileW(temp.c_str());
        return ok ? E_FAIL : HRESULT_FROM_WIN32(error);
    }
    if (!::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        const HRESULT hr = HRESULT_FROM_WIN32(::GetLastError());
        ::DeleteFileW(temp.c_str());
        return hr;
    }
    return S_OK;
}

UINT32 FnvAppend(UINT32 hash, const void* data, size_t size) noexcept
{
    const BYTE* bytes = static_cast<const BYTE*>(data);
    for (size_t i = 0; i < size; ++i) {
        hash ^= bytes[i];
        hash *= 16777619u;
    }
    return hash;
}

} // namespace vcodec::components
