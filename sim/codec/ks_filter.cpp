// The kernel-streaming filter behind a device: IKsControl::KsProperty with the
// sound-detector set, the maker's private detector set and the audio-engine
// descriptor. Each property is a row of a table (set, id, request size, value
// size, directions, handler), checked as a driver checks before the handler
// runs.
#include "com_object.h"
#include "ks_log.h"
#include "objects.h"

#include "platform/ks_audio.h"

#include <ks.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace vcodec {
namespace {

const HRESULT kSetNotFound = HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND);
const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
const HRESULT kMoreData = HRESULT_FROM_WIN32(ERROR_MORE_DATA);
const HRESULT kInsufficientBuffer = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
// A property that does not support the requested direction
// (STATUS_INVALID_DEVICE_REQUEST as IKsControl hands it on).
const HRESULT kWrongDirection = HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION);

constexpr ULONG kGet = KSPROPERTY_TYPE_GET;
constexpr ULONG kSet = KSPROPERTY_TYPE_SET;
constexpr ULONG kTopology = KSPROPERTY_TYPE_TOPOLOGY;

struct Request
{
    Device& device;
    const KSPROPERTY& property;
    ULONG cbProperty;
    ULONG direction; // kGet or kSet
    BYTE* data;
    ULONG cbData;
    ULONG* returned;
};

using Handler = HRESULT (*)(Request&);

enum class SetKind
{
    SoundDetector,
    Private,
    AudioEngine
};

struct PropertyRow
{
    SetKind set;
    ULONG id;
    ULONG cbRequest;  // minimum request size: KSPROPERTY, KSP_PIN or KSP_NODE
    ULONG directions; // kGet, kSet or both
    ULONG cbValue;    // fixed value size; 0: the handler checks a variable size
    Handler handler;
};

DetectorState& State(Request& r) { return *r.device.detectorState; }

UINT32 Load32(const BYTE* p)
{
    UINT32 v;
    std::memcpy(&v, p, 4);
    return v;
}

// --- Sound-detector set --------------------------------------------------------

HRESULT SupportedPatterns(Request& r)
{
    if (const auto& result = r.device.detector->supportedPatternsResult) {
        *r.returned = 0;
        return *result;
    }
    const auto& types = r.device.detector->patternTypes;
    const ULONG needed = static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + types.size() * sizeof(GUID));
    *r.returned = needed;
    if (r.cbData == 0)
        return kMoreData;
    if (r.cbData < needed)
        return kInsufficientBuffer;
    KSMULTIPLE_ITEM header{needed, static_cast<ULONG>(types.size())};
    std::memcpy(r.data, &header, sizeof(header));
    std::memcpy(r.data + sizeof(header), types.data(), types.size() * sizeof(GUID));
    return S_OK;
}

HRESULT Patterns(Request& r)
{
    DetectorState& s = State(r);
    std::lock_guard lock(s.mutex);
    if (r.direction == kGet) {
        static const KSMULTIPLE_ITEM none{sizeof(KSMULTIPLE_ITEM), 0};
        const BYTE* src = s.pattern.empty() ? reinterpret_cast<const BYTE*>(&none) : s.pattern.data();
        const ULONG size = s.pattern.empty() ? sizeof(none) : static_cast<ULONG>(s.pattern.size());
        *r.returned = size;
        if (r.cbData == 0)
            return kMoreData;
        if (r.cbData < size)
            return kInsufficientBuffer;
        std::memcpy(r.data, src, size);
        return S_OK;
    }
    if (r.cbData < sizeof(KSMULTIPLE_ITEM))
        return kInsufficientBuffer;
    KSMULTIPLE_ITEM header;
    std::memcpy(&header, r.data, sizeof(header));
    if (header.Size < sizeof(KSMULTIPLE_ITEM) || header.Size > r.cbData)
        return E_INVALIDARG;
    try {
        s.pattern.assign(r.data, r.data + r.cbData);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    ++s.patternLoads;
    return S_OK;
}

HRESULT Armed(Request& r)
{
    DetectorState& s = State(r);
    std::lock_guard lock(s.mutex);
    if (r.direction == kGet) {
        const BOOL armed = s.armed;
        std::memcpy(r.data, &armed, sizeof(armed));
        *r.returned = sizeof(armed);
        return S_OK;
    }
    s.armed = Load32(r.data) != 0;
    DetectorArmingChanged();
    return S_OK;
}

// --- Private set -----------------------------------------------------------------

HRESULT Timestamp(Request& r)
{
    const DetectorModel& m = *r.device.detector;
    if (m.probeFails)
        return m.probeResult;
    LARGE_INTEGER now{}, frequency{};
    ::QueryPerformanceCounter(&now);
    ::QueryPerformanceFrequency(&frequency);
    const LONGLONG stamp = now.QuadPart - m.timestampLagMs * frequency.QuadPart / 1000;
    std::memcpy(r.data, &stamp, sizeof(stamp));
    *r.returned = sizeof(stamp);
    return S_OK;
}

// The pin-addressed properties other than the time stamp name the detector
// pin; the time stamp answers for the filter (it is the binding probe, sent
// before the pin is known).
bool ForDetectorPin(Request& r)
{
    return reinterpret_cast<const KSP_PIN&>(r.property).PinId == r.device.detector->pin;
}

HRESULT RegisterEvent(Request& r)
{
    if (!ForDetectorPin(r))
        return E_INVALIDARG;
    HANDLE event;
    std::memcpy(&event, r.data, sizeof(event));
    if (!event)
        return E_INVALIDARG;
    HANDLE ref = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), event, ::GetCurrentProcess(), &ref, EVENT_MODIFY_STATE, FALSE, 0))
        return E_INVALIDARG;
    DetectorState& s = State(r);
    std::lock_guard lock(s.mutex);
    if (s.eventRef)
        ::CloseHandle(s.eventRef);
    s.event = event;
    s.eventRef = ref;
    ++s.registrations;
    return S_OK;
}

HRESULT UnregisterEvent(Request& r)
{
    if (!ForDetectorPin(r))
        return E_INVALIDARG;
    HANDLE event;
    std::memcpy(&event, r.data, sizeof(event));
    DetectorState& s = State(r);
    std::lock_guard lock(s.mutex);
    if (!event || event != s.event)
        return E_INVALIDARG;
    ::CloseHandle(s.eventRef);
    s.event = nullptr;
    s.eventRef = nullptr;
    ++s.unregistrations;
    return S_OK;
}

HRESULT ControlBlock(Request& r)
{
    if (!ForDetectorPin(r))
        return E_INVALIDARG;
    DetectorState& s = State(r);
    std::lock_guard lock(s.mutex);
    for (size_t i = 0; i < 3; ++i)
        s.controlBlock[i] = Load32(r.data + 4 * i);
    return S_OK;
}

HRESULT Parameter(Request& r, UINT32& slot)
{
    DetectorState& s = State(r);
    std::lock_guard lock(s.mutex);
    if (r.direction == kGet) {
        std::memcpy(r.data, &slot, 4);
        *r.returned = 4;
    } else {
        slot = Load32(r.data);
    }
    return S_OK;
}

HRESULT AutoLogon(Request& r) { return Parameter(r, State(r).autoLogon); }
HRESULT Cortana(Request& r) { return Parameter(r, State(r).cortana); }

HRESULT CortanaPair(Request& r)
{
    DetectorState& s = State(r);
    std::lock_guard lock(s.mutex);
    s.cortanaPair[0] = Load32(r.data);
    s.cortanaPair[1] = Load32(r.data + 4);
    return S_OK;
}

// --- Audio-engine set ------------------------------------------------------------------

HRESULT EngineDescriptor(Request& r)
{
    const ULONG node = reinterpret_cast<const KSP_NODE&>(r.property).NodeId;
    for (const auto& e : r.device.engines)
        if (e.node == node) {
            std::memcpy(r.data, &e.descriptor, sizeof(e.descriptor));
            *r.returned = sizeof(e.descriptor);
            return S_OK;
        }
    return kNotFound;
}

const PropertyRow kProperties[] = {
    {SetKind::SoundDetector, KSPROPERTY_SOUNDDETECTOR_SUPPORTEDPATTERNS, sizeof(KSPROPERTY), kGet, 0, SupportedPatterns},
    {SetKind::SoundDetector, KSPROPERTY_SOUNDDETECTOR_PATTERNS, sizeof(KSPROPERTY), kGet | kSet, 0, Patterns},
    {SetKind::SoundDetector, KSPROPERTY_SOUNDDETECTOR_ARMED, sizeof(KSPROPERTY), kGet | kSet, sizeof(BOOL), Armed},
    {SetKind::Private, KSPROPERTY_ORVWOV_TIMESTAMP, sizeof(KSP_PIN), kGet, 8, Timestamp},
    {SetKind::Private, KSPROPERTY_ORVWOV_REGISTER_EVENT, sizeof(KSP_PIN), kSet, 8, RegisterEvent},
    {SetKind::Private, KSPROPERTY_ORVWOV_UNREGISTER_EVENT, sizeof(KSP_PIN), kSet, 8, UnregisterEvent},
    {SetKind::Private, KSPROPERTY_ORVWOV_CONTROL_BLOCK, sizeof(KSP_PIN), kSet, 12, ControlBlock},
    {SetKind::Private, KSPROPERTY_ORVWOV_AUTOLOGON, sizeof(KSPROPERTY), kGet | kSet, 4, AutoLogon},
    {SetKind::Private, KSPROPERTY_ORVWOV_CORTANA, sizeof(KSPROPERTY), kGet | kSet, 4, Cortana},
    {SetKind::Private, KSPROPERTY_ORVWOV_CORTANA_PAIR, sizeof(KSPROPERTY), kSet, 8, CortanaPair},
    {SetKind::AudioEngine, KSPROPERTY_AUDIOENGINE_DESCRIPTOR, sizeof(KSP_NODE), kGet, sizeof(KSAUDIOENGINE_DESCRIPTOR),
     EngineDescriptor},
};

// The set of a request, if this filter has it. Node properties (the
// audio-engine set) come with the topology flag, filter and pin properties
// without it.
bool FindSet(const Device& d, const KSPROPERTY& p, SetKind* kind)
{
    const bool topology = (p.Flags & kTopology) != 0;
    if (IsEqualGUID(p.Set, KSPROPSETID_AudioEngine)) {
        *kind = SetKind::AudioEngine;
        return topology && !d.engines.empty();
    }
    if (topology || !d.detector)
        return false;
    if ((IsEqualGUID(p.Set, KSNODETYPE_OrvKeywordDetector) && d.detector->makersSet) ||
        (IsEqualGUID(p.Set, KSPROPSETID_SoundDetector) && d.detector->standardSet)) {
        *kind = SetKind::SoundDetector;
        return true;
    }
    if (IsEqualGUID(p.Set, KSPROPSETID_OrvWovDetector)) {
        *kind = SetKind::Private;
        return true;
    }
    return false;
}

HRESULT Dispatch(Device& device, const KSPROPERTY* property, ULONG cbProperty, void* data, ULONG cbData,
                 ULONG* returned)
{
    if (!property || cbProperty < sizeof(KSPROPERTY) || !returned || (!data && cbData))
        return E_INVALIDARG;
    const ULONG direction = property->Flags & ~kTopology;
    if (direction != kGet && direction != kSet)
        return E_INVALIDARG;
    SetKind kind;
    if (!FindSet(device, *property, &kind))
        return kSetNotFound;
    const PropertyRow* row = nullptr;
    for (const auto& r : kProperties)
        if (r.set == kind && r.id == property->Id)
            row = &r;
    if (!row)
        return kNotFound;
    if (!(row->directions & direction))
        return kWrongDirection;
    if (cbProperty < row->cbRequest)
        return E_INVALIDARG;
    if (row->cbValue) {
        if (cbData < row->cbValue) {
            *returned = row->cbValue;
            return cbData == 0 && direction == kGet ? kMoreData : kInsufficientBuffer;
        }
    }
    Request request{device, *property, cbProperty, direction, static_cast<BYTE*>(data), cbData, returned};
    return row->handler(request);
}

// --- Replies that lie ------------------------------------------------------------

struct Lie
{
    GUID set;
    ULONG id;
    HRESULT hr;
    ULONG cbReturned;
    std::vector<BYTE> value;
    bool hasValue;
};

std::mutex g_liesLock;
std::vector<Lie>* g_lies = new std::vector<Lie>; // outlives static destruction

// Answers the request with its lie, if the property has one.
bool Lied(const KSPROPERTY* property, ULONG cbProperty, void* data, ULONG cbData, ULONG* returned, HRESULT* hr)
{
    if (!property || cbProperty < sizeof(KSPROPERTY))
        return false;
    std::lock_guard lock(g_liesLock);
    for (const Lie& lie : *g_lies) {
        if (!IsEqualGUID(lie.set, property->Set) || lie.id != property->Id)
            continue;
        if (lie.hasValue && data)
            std::memcpy(data, lie.value.data(), std::min<size_t>(lie.value.size(), cbData));
        *returned = lie.cbReturned;
        *hr = lie.hr;
        return true;
    }
    return false;
}

// Whether [p, p + size) is committed memory the caller may read (and write):
// the I/O manager probes the buffers of a request before a driver sees them.
bool Accessible(const void* p, ULONG size, bool write)
{
    const DWORD writable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    const DWORD readable = writable | PAGE_READONLY | PAGE_EXECUTE_READ;
    auto at = reinterpret_cast<ULONG_PTR>(p);
    const ULONG_PTR end = at + size;
    if (end < at)
        return false;
    while (at < end) {
        MEMORY_BASIC_INFORMATION info;
        if (!::VirtualQuery(reinterpret_cast<void*>(at), &info, sizeof(info)) || info.State != MEM_COMMIT ||
            (info.Protect & PAGE_GUARD) || !(info.Protect & (write ? writable : readable)))
            return false;
        at = reinterpret_cast<ULONG_PTR>(info.BaseAddress) + info.RegionSize;
    }
    return true;
}

class KsFilter final : public ComObject<IKsControl>
{
public:
    KsFilter(std::shared_ptr<Machine> machine, std::shared_ptr<Device> device)
        : m_machine(std::move(machine)), m_device(std::move(device))
    {
    }

    HRESULT STDMETHODCALLTYPE KsProperty(PKSPROPERTY Property, ULONG PropertyLength, void* PropertyData,
                                         ULONG DataLength, ULONG* BytesReturned) override
    {
        VC_GATE("IKsControl", "KsProperty");
        if ((Property && !Accessible(Property, PropertyLength, false)) ||
            (PropertyData && !Accessible(PropertyData, DataLength, true))) {
            if (BytesReturned)
                *BytesReturned = 0;
            LogKsRequest(m_device->id, nullptr, PropertyLength, nullptr, nullptr, DataLength, 0,
                         HRESULT_FROM_WIN32(ERROR_NOACCESS));
            return HRESULT_FROM_WIN32(ERROR_NOACCESS);
        }
        std::vector<BYTE> in;
        try {
            if (PropertyData && DataLength)
                in.assign(static_cast<BYTE*>(PropertyData), static_cast<BYTE*>(PropertyData) + DataLength);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        ULONG returned = 0;
        HRESULT hr = S_OK;
        if (!Lied(Property, PropertyLength, PropertyData, DataLength, &returned, &hr))
            hr = Dispatch(*m_device, Property, PropertyLength, PropertyData, DataLength, &returned);
        if (BytesReturned)
            *BytesReturned = returned;
        LogKsRequest(m_device->id, Property, Property ? PropertyLength : 0, PropertyData ? in.data() : nullptr,
                     PropertyData, DataLength, returned, hr);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE KsMethod(PKSMETHOD, ULONG, void*, ULONG, ULONG* BytesReturned) override
    {
        VC_GATE("IKsControl", "KsMethod");
        if (BytesReturned)
            *BytesReturned = 0;
        return kSetNotFound;
    }
    HRESULT STDMETHODCALLTYPE KsEvent(PKSEVENT, ULONG, void*, ULONG, ULONG* BytesReturned) override
    {
        VC_GATE("IKsControl", "KsEvent");
        if (BytesReturned)
            *BytesReturned = 0;
        return kSetNotFound;
    }

private:
    std::shared_ptr<Machine> m_machine;
    std::shared_ptr<Device> m_device;
};

} // namespace

HRESULT CreateKsFilter(const std::shared_ptr<Machine>& machine, const std::shared_ptr<Device>& device, REFIID riid,
                       void** ppv) noexcept
{
    return CreateAndQuery<KsFilter>(riid, ppv, machine, device);
}

HRESULT SetKsReply(const GUID& set, ULONG id, const VcKsReply* reply) noexcept
{
    try {
        std::lock_guard lock(g_liesLock);
        std::erase_if(*g_lies, [&](const Lie& l) { return IsEqualGUID(l.set, set) && l.id == id; });
        if (!reply)
            return S_OK;
        Lie lie{set, id, reply->hr, reply->cbReturned, {}, reply->pValue != nullptr};
        if (reply->pValue)
            lie.value.assign(reply->pValue, reply->pValue + reply->cbValue);
        g_lies->push_back(std::move(lie));
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

void ClearKsReplies() noexcept
{
    std::lock_guard lock(g_liesLock);
    g_lies->clear();
}

} // namespace vcodec
