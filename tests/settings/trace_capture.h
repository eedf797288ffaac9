// Records what the module's trace statements would emit, through the trace
// unit's seam: while a TraceCapture lives, tracing runs with every flag at the
// information level and each message lands here instead of in ETW.
#pragma once

#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

namespace orv::test {

struct TracedMessage
{
    USHORT number = 0;
    std::vector<std::vector<BYTE>> args;

    // Argument i read as a wide string or as a 32-bit integer.
    std::wstring String(size_t i) const;
    INT32 Int(size_t i) const;
};

class TraceCapture
{
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::vector<TracedMessage> Messages() const;
    // The messages of one number, in the order they were emitted.
    std::vector<TracedMessage> Messages(USHORT number) const;

    void Record(TracedMessage message);

private:
    mutable std::mutex m_lock;
    std::vector<TracedMessage> m_messages;
};

} // namespace orv::test
