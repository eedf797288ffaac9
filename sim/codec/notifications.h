// Endpoint notifications: the registered IMMNotificationClients and the
// notification thread that calls them.
#pragma once

#include <windows.h>
#include <mmdeviceapi.h>

#include <functional>

namespace vcodec {

HRESULT RegisterNotificationClient(IMMNotificationClient* client) noexcept;
HRESULT UnregisterNotificationClient(IMMNotificationClient* client) noexcept;
UINT32 NotificationClientCount() noexcept;

// True on the notification thread (inside a callback).
bool OnNotificationThread() noexcept;

// Calls notify(client) for every registered client, in registration order,
// on the notification thread, and returns when every call has returned.
HRESULT DeliverNotification(const std::function<void(IMMNotificationClient*)>& notify) noexcept;

} // namespace vcodec
