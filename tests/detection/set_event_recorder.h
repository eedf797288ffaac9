// Records the SetEvent calls of one module, in call order, while it lives: the
// module's import entry of kernel32!SetEvent is pointed at a function that
// notes the handle and then sets the event. The module is this executable
// (the product library linked into it) or a DLL it loaded (the product as COM
// loaded it).
#pragma once

#include <windows.h>

#include <vector>

namespace orv::test {

class SetEventRecorder
{
public:
    explicit SetEventRecorder(HMODULE module = nullptr);
    ~SetEventRecorder();
    SetEventRecorder(const SetEventRecorder&) = delete;
    SetEventRecorder& operator=(const SetEventRecorder&) = delete;

    // Whether the import entry could be redirected.
    bool Active() const { return m_active; }
    // The recorded handles that are among `of`, in call order.
    std::vector<HANDLE> Calls(const std::vector<HANDLE>& of) const;
    // Forgets what was recorded so far.
    void Clear();

private:
    HMODULE m_module;
    bool m_active = false;
};

} // namespace orv::test
