// Every white-box test program runs with the module's trace provider enabled,
// as a trace controller would enable it in the field: level 4, every flag.
// The trace unit's seam is pointed at the stand-in of trace_capture.h, which
// holds each message written against the layout of its statement in the
// catalogue (message GUID, number, argument count and kinds), which the build
// makes from the trace statements of src/ with tools/trace_catalogue.py. A
// message that does not fit fails the test during which it was written.
//
// The check comes with the orv_trace_check object library, which
// orv_add_gtest links into every test program that links the product
// library; nothing needs to be called for it. Tests watch the messages through
// a TraceCapture or a TraceObserver.
#pragma once

#include <windows.h>

#include "support/trace_capture.h"

namespace orv::test {

// Whether messages are being checked now: the provider is enabled through the
// check at level 4 with every flag.
bool TraceCheckActive();

// Messages checked in this process so far.
UINT64 TraceMessagesChecked();

} // namespace orv::test
