// The audio clock and the control side of the audio clients.
#pragma once

#include "vcodec/vcodec.h"

#include <string>

namespace vcodec {

HRESULT SetClockMode(VcClockMode mode) noexcept;
HRESULT AdvanceClock(UINT32 packets) noexcept;
HRESULT GetAudioClientState(const std::wstring& endpointId, VcAudioClientState* state) noexcept;
// Back to real time; forgets the audio clients' recorded states.
void ResetAudio() noexcept;

} // namespace vcodec
