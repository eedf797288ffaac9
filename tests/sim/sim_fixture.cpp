#include "sim_fixture.h"

namespace vcodec::test {

void SimTest::SetUp()
{
    ASSERT_HR(S_OK, m_com.hr());
    ASSERT_HR(S_OK, VcResetMachine());
    ASSERT_EQ(0, VcLiveObjects()) << "an earlier case leaked virtual-codec objects";
}

void SimTest::TearDown()
{
    VcClearFaults();
    EXPECT_EQ(0, VcLiveObjects()) << "virtual-codec objects still alive after the case";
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
