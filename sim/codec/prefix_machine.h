// The prefix's default machine changed from other processes. vcodec-params
// (state, default) records endpoint changes in the registry of the prefix,
// under the key of the default machine (per user, or machine-wide); every process that runs that machine
// applies them in the order they were recorded, and a process that loads the
// machine later starts with all of them applied, as every program of a real
// machine sees one state of its audio devices.
#pragma once

#include <windows.h>

#include <string>

namespace vcodec {

struct Machine;

// Applies the changes recorded in the hive that names the machine to a default
// machine that is being loaded (no client can see it yet, so nobody is
// notified); returns how many there are.
DWORD ApplyRecordedChanges(Machine& machine, HKEY root) noexcept;

// Starts the thread that follows the changes recorded from now on, once the
// default machine of `path`, named in `root`, is installed with the first
// `applied` changes.
// It notifies the registered clients of each change, and ends when the process
// loads or resets a machine by hand or the prefix names its machine anew.
void FollowPrefixChanges(const std::wstring& path, HKEY root, DWORD applied) noexcept;

} // namespace vcodec
