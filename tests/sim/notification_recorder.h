// An IMMNotificationClient that records what it is told, on which thread.
#pragma once

#include <windows.h>
#include <mmdeviceapi.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vcodec::test {

struct Notification
{
    std::string kind; // "state", "added", "removed", "default", "property"
    std::wstring id;
    DWORD state = 0;
    EDataFlow flow = eRender;
    ERole role = eConsole;
    PROPERTYKEY key{};
    DWORD threadId = 0;
    APTTYPE apartment = APTTYPE_CURRENT;
};

class NotificationRecorder : public IMMNotificationClient
{
public:
    // Runs inside every callback, after it is recorded.
    std::function<void(const Notification&)> onCall;

    std::vector<Notification> Calls()
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IMMNotificationClient)) {
            *ppv = static_cast<IMMNotificationClient*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Lives on the test's stack: the enumerator must not count references.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --m_refs; }
    LONG Refs() const { return m_refs; }

    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR id, DWORD state) override
    {
        Notification n{"state", id ? id : L""};
        n.state = state;
        return Record(n);
    }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR id) override { return Record({"added", id ? id : L""}); }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR id) override { return Record({"removed", id ? id : L""}); }
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override
    {
        Notification n{"default", id ? id : L"(null)"};
        n.flow = flow;
        n.role = role;
        return Record(n);
    }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR id, const PROPERTYKEY key) override
    {
        Notification n{"property", id ? id : L""};
        n.key = key;
        return Record(n);
    }

private:
    HRESULT Record(Notification n)
    {
        n.threadId = ::GetCurrentThreadId();
        APTTYPEQUALIFIER qualifier;
        if (FAILED(::CoGetApartmentType(&n.apartment, &qualifier)))
            n.apartment = APTTYPE_CURRENT;
        {
            std::lock_guard lock(m_mutex);
            m_calls.push_back(n);
        }
        if (onCall)
            onCall(n);
        return S_OK;
    }

    std::mutex m_mutex;
    std::vector<Notification> m_calls;
    LONG m_refs = 0;
};

} // namespace vcodec::test
