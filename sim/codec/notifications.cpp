// Endpoint notifications. Clients are not AddRef'ed (IMMDeviceEnumerator's
// contract); so that a client may free itself right after unregistering,
// UnregisterEndpointNotificationCallback waits until a delivery to that client
// has returned, unless the notification thread itself unregisters.
#include "notifications.h"

#include "module.h"

#include <objbase.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace vcodec {
namespace {

struct Job
{
    const std::function<void(IMMNotificationClient*)>* notify;
    bool done = false;
    bool failed = false;
};

struct Notifier
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<IMMNotificationClient*> clients;
    IMMNotificationClient* calling = nullptr; // client in a callback now
    std::deque<Job*> jobs;
    DWORD threadId = 0;
    bool started = false;
    // One control call delivers at a time, so that notifications reach every
    // client in the order they were fired.
    std::mutex deliveryMutex;
};

Notifier& TheNotifier()
{
    static Notifier* notifier = new Notifier; // outlives static destruction
    return *notifier;
}

DWORD WINAPI RunNotificationThread(void* param)
{
    auto* n = static_cast<Notifier*>(param);
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::unique_lock lock(n->mutex);
    for (;;) {
        n->changed.wait(lock, [&] { return !n->jobs.empty(); });
        Job* job = n->jobs.front();
        n->jobs.pop_front();
        // A client unregistered during the delivery is skipped when its turn
        // comes; one registered during it gets the next notification.
        std::vector<IMMNotificationClient*> snapshot;
        try {
            snapshot = n->clients;
        } catch (...) {
            job->failed = true;
        }
        for (IMMNotificationClient* client : snapshot) {
            if (std::find(n->clients.begin(), n->clients.end(), client) == n->clients.end())
                continue;
            n->calling = client;
            lock.unlock();
            (*job->notify)(client);
            lock.lock();
            n->calling = nullptr;
            n->changed.notify_all();
        }
        job->done = true;
        n->changed.notify_all();
    }
}

HRESULT StartThread(Notifier& n, std::unique_lock<std::mutex>&)
{
    if (n.started)
        return S_OK;
    PinModule();
    HANDLE thread = ::CreateThread(nullptr, 0, RunNotificationThread, &n, 0, &n.threadId);
    if (!thread)
        return HRESULT_FROM_WIN32(::GetLastError());
    ::CloseHandle(thread);
    n.started = true;
    return S_OK;
}

} // namespace

HRESULT RegisterNotificationClient(IMMNotificationClient* client) noexcept
{
    if (!client)
        return E_POINTER;
    try {
        Notifier& n = TheNotifier();
        std::lock_guard lock(n.mutex);
        n.clients.push_back(client);
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT UnregisterNotificationClient(IMMNotificationClient* client) noexcept
{
    if (!client)
        return E_POINTER;
    Notifier& n = TheNotifier();
    std::unique_lock lock(n.mutex);
    auto it = std::find(n.clients.begin(), n.clients.end(), client);
    if (it == n.clients.end())
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    n.clients.erase(it);
    if (::GetCurrentThreadId() != n.threadId)
        n.changed.wait(lock, [&] { return n.calling != client; });
    return S_OK;
}

bool OnNotificationThread() noexcept
{
    Notifier& n = TheNotifier();
    std::lock_guard lock(n.mutex);
    return n.started && ::GetCurrentThreadId() == n.threadId;
}

UINT32 NotificationClientCount() noexcept
{
    Notifier& n = TheNotifier();
    std::lock_guard lock(n.mutex);
    return static_cast<UINT32>(n.clients.size());
}

HRESULT DeliverNotification(const std::function<void(IMMNotificationClient*)>& notify) noexcept
{
    // From a callback the delivery would wait for itself.
    if (OnNotificationThread())
        return HRESULT_FROM_WIN32(ERROR_POSSIBLE_DEADLOCK);
    Notifier& n = TheNotifier();
    std::lock_guard delivery(n.deliveryMutex);
    std::unique_lock lock(n.mutex);
    const HRESULT hr = StartThread(n, lock);
    if (FAILED(hr))
        return hr;
    Job job{&notify};
    try {
        n.jobs.push_back(&job);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    n.changed.notify_all();
    n.changed.wait(lock, [&] { return job.done; });
    return job.failed ? E_OUTOFMEMORY : S_OK;
}

} // namespace vcodec
