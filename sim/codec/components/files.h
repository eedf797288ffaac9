// Small helpers of the components: whole-file reads and atomic writes, the
// FNV-1a hash of the control API, fixed-size string copies.
#pragma once

#include <windows.h>

#include <string>

namespace vcodec::components {

bool ReadFileText(const std::wstring& path, std::string& text);
// Writes a sibling file and moves it over the target, so that a reader in
// another process never sees half a file.
HRESULT WriteFileTextAtomically(const std::wstring& path, const std::string& text);

UINT32 FnvAppend(UINT32 hash, const void* data, size_t size) noexcept;
inline UINT32 Fnv1a(const void* data, size_t size) noexcept { return FnvAppend(2166136261u, data, size); }

// Copies a wide string into a fixed array, always terminated.
template <size_t N>
void CopyTruncated(WCHAR (&target)[N], const wchar_t* source) noexcept
{
    size_t i = 0;
    for (; source && source[i] && i + 1 < N; ++i)
        target[i] = source[i];
    target[i] = L'\0';
}

} // namespace vcodec::components
