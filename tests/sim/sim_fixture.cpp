#include "sim_fixture.h"

namespace vcodec::test {

ComPtr<IConnector> NextSoftwareConnector(IPart* from, DataFlow flow)
{
    ComPtr<IPartsList> parts;
    if (FAILED(flow == Out ? from->EnumPartsOutgoing(&parts) : from->EnumPartsIncoming(&parts)))
        return nullptr;
    UINT count = 0;
    parts->GetCount(&count);
    for (UINT i = 0; i < count; ++i) {
        ComPtr<IPart> part;
        PartType type;
        if (FAILED(parts->GetPart(i, &part)) || FAILED(part->GetPartType(&type)))
            return nullptr;
        ComPtr<IConnector> connector;
        ConnectorType ct;
        if (type == Connector && SUCCEEDED(part.As(&connector)) && SUCCEEDED(connector->GetType(&ct)) &&
            (ct == Software_IO || ct == Software_Fixed))
            return connector;
        if (type == Subunit)
            if (auto found = NextSoftwareConnector(part.Get(), flow))
                return found;
    }
    return nullptr;
}

void SimTest::Load(const MachineBuilder& machine)
{
    const HRESULT hr = machine.Load();
    ASSERT_EQ(S_OK, hr) << orv::test::Hex(hr) << ": " << VcLastError();
}

ComPtr<IMMDeviceEnumerator> SimTest::Enumerator()
{
    ComPtr<IMMDeviceEnumerator> enumerator;
    const HRESULT hr = ::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                          IID_PPV_ARGS(&enumerator));
    EXPECT_HR(S_OK, hr);
    return enumerator;
}

ComPtr<IMMDevice> SimTest::GetDevice(const std::wstring& id)
{
    ComPtr<IMMDevice> device;
    auto enumerator = Enumerator();
    if (enumerator)
        EXPECT_HR(S_OK, enumerator->GetDevice(id.c_str(), &device));
    return device;
}

} // namespace vcodec::test
