// COrvMMDeviceCollection: the device collection that the speech stream hands
// to the speech APO. It lists, in order of first visit, the devices met on a
// walk through the endpoint's device topology, and finds on that walk the
// Software_IO connector whose position the APO is told.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <mmdeviceapi.h>
#include <devicetopology.h>

#include <cstring>
#include <new>

#include "common/implements.h"

namespace orv::stream {

// A growable array of trivially copyable values in task memory: the collection's lists and
// the walk's stack. Push reports an allocation failure instead of throwing.
template <typename T>
class TaskMemArray
{
public:
    TaskMemArray() noexcept = default;
    ~TaskMemArray() { ::CoTaskMemFree(m_p); }
    TaskMemArray(const TaskMemArray&) = delete;
    TaskMemArray& operator=(const TaskMemArray&) = delete;

    UINT32 Size() const noexcept { return m_n; }
    T& operator[](UINT32 i) noexcept { return m_p[i]; }
    const T& operator[](UINT32 i) const noexcept { return m_p[i]; }
    bool Push(const T& value) noexcept
    {
        if (m_n == m_cap) {
            // A new block rather than a reallocation, so that a failure
            // leaves the old block as it was.
            const UINT32 cap = m_cap ? m_cap * 2 : 8;
            T* p = static_cast<T*>(::CoTaskMemAlloc(cap * sizeof(T)));
            if (!p)
                return false;
            if (m_n)
                std::memcpy(p, m_p, m_n * sizeof(T));
            ::CoTaskMemFree(m_p);
            m_p = p;
            m_cap = cap;
        }
        m_p[m_n++] = value;
        return true;
    }
    T& Back() noexcept { return m_p[m_n - 1]; }
    void Pop() noexcept { --m_n; }
    void Clear() noexcept { m_n = 0; }

private:
    T* m_p = nullptr;
    UINT32 m_n = 0;
    UINT32 m_cap = 0;
};

} // namespace orv::stream

// An interface it does not have is answered E_NOTIMPL, not E_NOINTERFACE: the
// answer the speech APO has always had from the objects it is given.
class COrvMMDeviceCollection final
    : public orv::com::Implements<COrvMMDeviceCollection, E_POINTER, E_NOTIMPL, IMMDeviceCollection>,
      public orv::com::TaskMemoryAllocation
{
public:
    COrvMMDeviceCollection() noexcept = default;
    ~COrvMMDeviceCollection();

    // IMMDeviceCollection
    STDMETHODIMP GetCount(UINT* pcDevices) override;
    STDMETHODIMP Item(UINT nDevice, IMMDevice** ppDevice) override;

    // Rebuilds the lists from the endpoint's topology and sets the three
    // result fields. Reports nothing: a failure leaves what was found so far.
    void Fill(LPCWSTR pwszEndpointId);

    // Walks one part and what lies beyond it in the walk direction; 1 when a
    // Software_IO connector was found on this branch. The walk keeps its own
    // stack in task memory, not on the thread's. A part met again repeats the
    // outcome of its first walk when that walk met neither the part itself
    // nor the path above it (the part lies on no loop, so its outcome does not
    // depend on the path), and is walked again otherwise, at most kMaxRewalks
    // times in one walk.
    UINT32 WalkTopologyPart(IMMDeviceEnumerator* pEnumerator, IPart* pPart, EDataFlow flow);

    // The walks of parts met again that one walk makes at most. Only a
    // topology with loops needs any; past them, a part that would be walked
    // again ends its branch as a loop does, so that no topology makes the
    // walk run for ever.
    static constexpr UINT32 kMaxRewalks = 4096;

    // What a part is to the walk: kind 0 for anything but a Software_IO
    // connector, 1 for one, 2 when the audio engine names it as its offload
    // pin; and a connector's index in its device's topology. Kept apart, so
    // that an index of 65,536 or more is an index and no kind.
    struct SoftwareIoClass
    {
        UINT32 kind;
        UINT32 index;
    };
    static SoftwareIoClass ClassifySoftwareIoConnector(IMMDevice* pDevice, IPart* pPart, EDataFlow flow);

    orv::stream::TaskMemArray<IMMDevice*> m_Devices;
    orv::stream::TaskMemArray<LPWSTR> m_DeviceIds;
    UINT32 m_nSoftwareIoDevice = 0;
    UINT32 m_nSoftwareIoConnector = 0;
    BOOL m_fSoftwareIoFinal = FALSE;

private:
    class Walk;

    void ClearLists() noexcept;
    // Index of the device with this ID, appending it when it is new; false if
    // it could not be appended.
    bool FindOrAddDevice(IMMDeviceEnumerator* pEnumerator, LPCWSTR pwszDeviceId, UINT32* pIndex);
};
