// The adapter's audio format as a Media Foundation media type. Kept in a unit
// of its own: mfapi.h and ksmedia.h cannot meet in one translation unit.
#pragma once

#include <windows.h>

struct IMFMediaType;

namespace vcodec::components {

// 16 kHz, mono, 32-bit IEEE float audio; *ppType gets the creator's reference.
HRESULT CreateSpeechMediaType(IMFMediaType** ppType) noexcept;

} // namespace vcodec::components
