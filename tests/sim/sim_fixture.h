// Fixture of the virtual-codec tests: the virtual-codec fixture (an empty
// machine before each case, nothing of the virtual codec alive after it),
// with the helpers of a plain client.
#pragma once

#include <windows.h>
#include <mmdeviceapi.h>
#include <devicetopology.h>
#include <wrl/client.h>

#include "support/test_support.h"
#include "support/virtual_codec_test.h"
#include "vcodec/machine_builder.h"
#include "vcodec/vcodec.h"

#include <string>

namespace vcodec::test {

using Microsoft::WRL::ComPtr;

inline const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

// The first software connector (Software_IO or Software_Fixed) reached from a
// part in the direction of the data, depth first through subunits: how a
// client walks a device topology.
ComPtr<IConnector> NextSoftwareConnector(IPart* from, DataFlow flow);

class SimTest : public orv::test::VirtualCodecTest
{
protected:
    // Loads the machine; a failure names the reason.
    static void Load(const MachineBuilder& machine);
    // A fresh enumerator from COM, as a client gets it.
    ComPtr<IMMDeviceEnumerator> Enumerator();
    ComPtr<IMMDevice> GetDevice(const std::wstring& id);
};

} // namespace vcodec::test
