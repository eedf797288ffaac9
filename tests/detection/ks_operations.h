// The kernel-streaming requests that reached the virtual codec's driver,
// decoded into the detector operations they are (detector_operations.h): a
// request of the property contract in its exact form reads
// "SetCortanaParamPair(60,1200)", and one that departs from it says how
// ("SetArmed(1) [value of 8 bytes]", "KsProperty({...},12,0x2)"). The pin of
// a pin request is named only for the time stamp, whose binding probe asks
// for pin -1; the event handles are not named (the driver's state tells
// which one it holds).
#pragma once

#include <windows.h>
#include <ks.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "detector_operations.h"
#include "platform/ks_audio.h"
#include "vcodec_fixture.h"

namespace orv::test {

namespace ks_detail {

inline UINT32 Word(const std::vector<BYTE>& bytes, size_t index)
{
    UINT32 w = 0;
    if (bytes.size() >= 4 * (index + 1))
        std::memcpy(&w, bytes.data() + 4 * index, 4);
    return w;
}

inline std::string GuidText(const GUID& g)
{
    char text[40];
    std::snprintf(text, sizeof(text), "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// One property of the contract: its set, id, direction, request form and
// value size (0: any size, which the operation names).
struct Row
{
    const GUID* set;
    ULONG id;
    ULONG flags;
    bool pin;
    size_t valueBytes;
    const char* name;
};

inline const Row* FindRow(const GUID& set, ULONG id, ULONG flags)
{
    static const Row rows[] = {
        {&KSNODETYPE_OrvKeywordDetector, 1, KSPROPERTY_TYPE_GET, false, 0, "GetSupportedPatterns"},
        {&KSNODETYPE_OrvKeywordDetector, 2, KSPROPERTY_TYPE_SET, false, 0, "SetPatterns"},
        {&KSNODETYPE_OrvKeywordDetector, 3, KSPROPERTY_TYPE_SET, false, 4, "SetArmed"},
        {&KSNODETYPE_OrvKeywordDetector, 3, KSPROPERTY_TYPE_GET, false, 4, "GetArmed"},
        {&KSPROPSETID_OrvWovDetector, 4, KSPROPERTY_TYPE_GET, true, 8, "GetTimestamp"},
        {&KSPROPSETID_OrvWovDetector, 5, KSPROPERTY_TYPE_SET, true, 8, "RegisterDetectionEvent"},
        {&KSPROPSETID_OrvWovDetector, 6, KSPROPERTY_TYPE_SET, true, 8, "UnregisterDetectionEvent"},
        {&KSPROPSETID_OrvWovDetector, 7, KSPROPERTY_TYPE_SET, true, 12, "WriteControlBlock"},
        {&KSPROPSETID_OrvWovDetector, 8, KSPROPERTY_TYPE_SET, false, 4, "SetAutoLogonParam"},
        {&KSPROPSETID_OrvWovDetector, 8, KSPROPERTY_TYPE_GET, false, 4, "GetAutoLogonParam"},
        {&KSPROPSETID_OrvWovDetector, 9, KSPROPERTY_TYPE_SET, false, 4, "SetCortanaParam"},
        {&KSPROPSETID_OrvWovDetector, 9, KSPROPERTY_TYPE_GET, false, 4, "GetCortanaParam"},
        {&KSPROPSETID_OrvWovDetector, 10, KSPROPERTY_TYPE_SET, false, 8, "SetCortanaParamPair"},
    };
    for (const Row& row : rows)
        if (IsEqualGUID(*row.set, set) && row.id == id && row.flags == flags)
            return &row;
    return nullptr;
}

} // namespace ks_detail

// The operation one request is.
inline std::string KsOperation(const KsRequest& r)
{
    using namespace ks_detail;
    if (r.property.size() < 24)
        return "KsProperty(request of " + std::to_string(r.property.size()) + " bytes)";
    char flags[16];
    std::snprintf(flags, sizeof(flags), "0x%lX", static_cast<unsigned long>(r.flags));
    const Row* row = FindRow(r.set, r.id, r.flags);
    if (!row)
        return DetectorOp("KsProperty", {GuidText(r.set), std::to_string(r.id), flags});

    // A SET carries its value in; a GET names only the size of the buffer.
    const std::vector<BYTE>& value = r.valueIn;
    const size_t valueBytes = std::max(r.valueIn.size(), r.valueOut.size());
    std::vector<std::string> args;
    const std::string name = row->name;
    if (name == "GetTimestamp" && r.property.size() >= 28)
        args.push_back("pin " + std::to_string(static_cast<INT32>(Word(r.property, 6))));
    if (name == "SetArmed" || name == "SetAutoLogonParam" || name == "SetCortanaParam")
        args.push_back(std::to_string(Word(value, 0)));
    else if (name == "SetCortanaParamPair")
        args.insert(args.end(), {std::to_string(Word(value, 0)), std::to_string(Word(value, 1))});
    else if (name == "WriteControlBlock")
        args.insert(args.end(),
                    {std::to_string(Word(value, 0)), std::to_string(Word(value, 1)), std::to_string(Word(value, 2))});
    else if (name == "SetPatterns" || name == "GetSupportedPatterns")
        args.push_back(std::to_string(valueBytes));
    std::string text = DetectorOp(name, args);

    // What departs from the contract's form.
    const size_t requestBytes = row->pin ? 32 : 24;
    if (r.property.size() != requestBytes)
        text += " [request of " + std::to_string(r.property.size()) + " bytes]";
    else if (row->pin && Word(r.property, 7) != 0)
        text += " [reserved " + std::to_string(Word(r.property, 7)) + "]";
    if (row->valueBytes && valueBytes != row->valueBytes)
        text += " [value of " + std::to_string(valueBytes) + " bytes]";
    return text;
}

// The operations of the requests, in order.
inline std::vector<std::string> KsOperations(const std::vector<KsRequest>& requests)
{
    std::vector<std::string> ops;
    for (const KsRequest& r : requests)
        ops.push_back(KsOperation(r));
    return ops;
}

// The operations of every request logged since the last clear.
inline std::vector<std::string> KsOperations()
{
    return KsOperations(KsRequests());
}

} // namespace orv::test
