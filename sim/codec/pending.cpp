// Objects that the next increments build: until then, activating a device
// topology, a KS filter or an audio client answers E_NOTIMPL.
#include "audio_clock.h"
#include "objects.h"
namespace vcodec {
HRESULT CreateTopology(const std::shared_ptr<Machine>&, const std::shared_ptr<Device>&, REFIID, void** ppv) noexcept { *ppv = nullptr; return E_NOTIMPL; }
HRESULT CreateKsFilter(const std::shared_ptr<Machine>&, const std::shared_ptr<Device>&, REFIID, void** ppv) noexcept { *ppv = nullptr; return E_NOTIMPL; }
HRESULT CreateAudioClient(const std::shared_ptr<Endpoint>&, REFIID, void** ppv) noexcept { *ppv = nullptr; return E_NOTIMPL; }
HRESULT SetClockMode(VcClockMode) noexcept { return E_NOTIMPL; }
HRESULT AdvanceClock(UINT32) noexcept { return E_NOTIMPL; }
HRESULT GetAudioClientState(const std::wstring&, VcAudioClientState*) noexcept { return E_NOTIMPL; }
void ResetAudio() noexcept {}
}
