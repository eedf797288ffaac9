// A few auto-reset events of the test's own, as a client registers them.
#pragma once

#include <windows.h>

#include <vector>

namespace orv::test {

class EventSet
{
public:
    explicit EventSet(size_t n)
    {
        for (size_t i = 0; i < n; ++i)
            m_events.push_back(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    }
    ~EventSet()
    {
        for (HANDLE h : m_events)
            ::CloseHandle(h);
    }
    EventSet(const EventSet&) = delete;
    EventSet& operator=(const EventSet&) = delete;

    HANDLE operator[](size_t i) const { return m_events[i]; }
    const std::vector<HANDLE>& All() const { return m_events; }
    // Waits until every event is set (each wait consumes the signal).
    bool AllSignalled(DWORD timeoutMs = 5000) const
    {
        return ::WaitForMultipleObjects(static_cast<DWORD>(m_events.size()), m_events.data(), TRUE, timeoutMs) ==
               WAIT_OBJECT_0;
    }
    bool NoneSignalled() const
    {
        for (HANDLE h : m_events)
            if (::WaitForSingleObject(h, 0) == WAIT_OBJECT_0)
                return false;
        return true;
    }

private:
    std::vector<HANDLE> m_events;
};

} // namespace orv::test
