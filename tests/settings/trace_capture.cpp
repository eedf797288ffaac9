#include "trace_capture.h"

#include "trace/trace.h"
#include "trace/trace_seam.h"

#include <cstdarg>
#include <cstring>

namespace orv::test {

namespace {

TraceCapture* g_capture = nullptr;
trace::TraceSystemApi g_savedApi;
void* g_savedBlock = nullptr;
trace::TraceControlBlock g_savedControl;

ULONG __cdecl CaptureTraceMessage(TRACEHANDLE, ULONG, LPCGUID, USHORT number, ...)
{
    TracedMessage message;
    message.number = number;
    va_list args;
    va_start(args, number);
    for (;;)
    {
        const void* address = va_arg(args, const void*);
        if (address == nullptr)
            break;
        const size_t size = va_arg(args, size_t);
        const auto* bytes = static_cast<const BYTE*>(address);
        message.args.emplace_back(bytes, bytes + size);
    }
    va_end(args);
    if (g_capture)
        g_capture->Record(std::move(message));
    return ERROR_SUCCESS;
}

} // namespace

std::wstring TracedMessage::String(size_t i) const
{
    if (i >= args.size() || args[i].size() < sizeof(WCHAR))
        return L"<missing>";
    return std::wstring(reinterpret_cast<const WCHAR*>(args[i].data()), args[i].size() / sizeof(WCHAR) - 1);
}

INT32 TracedMessage::Int(size_t i) const
{
    INT32 value = 0;
    if (i < args.size() && args[i].size() == sizeof(value))
        std::memcpy(&value, args[i].data(), sizeof(value));
    return value;
}

TraceCapture::TraceCapture()
{
    trace::TraceControlBlock& block = trace::ControlBlock();
    g_savedApi = trace::g_traceSystemApi;
    g_savedBlock = trace::g_pCurrentBlock;
    g_savedControl = block;
    g_capture = this;
    trace::g_traceSystemApi.TraceMessage = CaptureTraceMessage;
    block.Flags = 0xFFFFFFFF;
    block.Level = 5;
    block.Logger = 1;
    trace::g_pCurrentBlock = &block;
}

TraceCapture::~TraceCapture()
{
    trace::g_pCurrentBlock = g_savedBlock;
    trace::ControlBlock() = g_savedControl;
    trace::g_traceSystemApi = g_savedApi;
    g_capture = nullptr;
}

std::vector<TracedMessage> TraceCapture::Messages() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_messages;
}

std::vector<TracedMessage> TraceCapture::Messages(USHORT number) const
{
    std::vector<TracedMessage> found;
    for (TracedMessage& message : Messages())
        if (message.number == number)
            found.push_back(std::move(message));
    return found;
}

void TraceCapture::Record(TracedMessage message)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_messages.push_back(std::move(message));
}

} // namespace orv::test
