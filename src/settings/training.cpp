// User keyword training of IOrvWovTraining: the engine provider, verifying a
// recording, building and deleting the user model, and whether one exists.
// Recordings are copied into Media Foundation memory buffers for the adapter.
#include <mfapi.h>
#include <mferror.h>
#include <shlwapi.h>

#include <cstring>

#include "settings/settings.h"

#include "adapter/adapter.h"
#include "common/hresult.h"
#include "common/resource.h"
#include "trace/trace.h"

namespace orv::settings {

using adapter::AdapterInstance;
using adapter::CreateModelStream;
using adapter::kKeywordId;
using adapter::kKeywordLangId;

namespace {

// One recording copied into a new media buffer of its size. *pMaxLength and
// *pCurrentLength report what Lock gave, for the trace.
HRESULT CopyIntoMediaBuffer(const BYTE* pRecording, long cbSize, IMFMediaBuffer** ppBuffer, DWORD* pMaxLength,
                            DWORD* pCurrentLength) noexcept
{
    const DWORD cb = static_cast<DWORD>(cbSize);
    Microsoft::WRL::ComPtr<IMFMediaBuffer> buffer;
    ORV_RETURN_IF_FAILED(::MFCreateMemoryBuffer(cb, &buffer));
    ORV_RETURN_IF_FAILED(buffer->SetCurrentLength(cb));
    BYTE* pData = nullptr;
    ORV_RETURN_IF_FAILED(buffer->Lock(&pData, pMaxLength, pCurrentLength));
    if (*pMaxLength < cb) {
        buffer->Unlock();
        return E_OUTOFMEMORY;
    }
    std::memcpy(pData, pRecording, cb);
    buffer->Unlock();
    *ppBuffer = buffer.Detach();
    return S_OK;
}

// The buffer array handed to ComputeAndAddUserModelData: every buffer that was
// created is released, and the array freed, on every path.
class MediaBufferArray
{
public:
    ~MediaBufferArray()
    {
        if (IMFMediaBuffer** buffers = m_block.get())
            for (ULONG i = 0; i < m_count; ++i)
                if (buffers[i] != nullptr)
                    buffers[i]->Release();
    }
    bool Allocate(ULONG count) noexcept
    {
        const SIZE_T bytes = static_cast<SIZE_T>(count) * sizeof(IMFMediaBuffer*);
        m_block.reset(static_cast<IMFMediaBuffer**>(::CoTaskMemAlloc(bytes)));
        if (!m_block)
            return false;
        std::memset(m_block.get(), 0, bytes);
        m_count = count;
        return true;
    }
    IMFMediaBuffer** get() const noexcept { return m_block.get(); }

private:
    unique_cotaskmem_ptr<IMFMediaBuffer*> m_block;
    ULONG m_count = 0;
};

// The adapter's detailed result of a verification or a training. It tells the
// client why, so it is read on failure too.
void ReadTrainingResult(IOrvKwsAdapterSettings& settings, int* pResult, USHORT number) noexcept
{
    if (pResult == nullptr)
        return;
    settings.GetTrainingResult(pResult);
    ORV_TRACE_I(TRACE_INFO, kApiUnit, number, "training result %d", *pResult);
}

// Steps of VerifyUserKeyword once the adapter exists.
HRESULT VerifyRecording(AdapterInstance& instance, const BYTE* pRecording, long cbSize, int* pResult) noexcept
{
    Microsoft::WRL::ComPtr<IStream> stream = CreateModelStream();
    if (!stream) {
        ORV_TRACE(TRACE_ERROR, kApiUnit, 614, "SHCreateMemStream failed");
        return E_OUTOFMEMORY;
    }
    Microsoft::WRL::ComPtr<IMFMediaBuffer> buffer;
    DWORD maxLength = 0, currentLength = 0;
    HRESULT hr = CopyIntoMediaBuffer(pRecording, cbSize, &buffer, &maxLength, &currentLength);
    if (FAILED(hr)) {
        ORV_TRACE_I(TRACE_ERROR, kApiUnit, 615, "media buffer for the recording failed 0x%08X", hr);
        return hr;
    }
    ORV_TRACE_II(TRACE_INFO, kApiUnit, 616, "media buffer max %d, current %d", maxLength, currentLength);
    hr = instance.adapter->VerifyUserKeyword(stream.Get(), kKeywordId, kKeywordLangId, cbSize - 1, buffer.Get());
    if (FAILED(hr))
        ORV_TRACE_I(TRACE_ERROR, kApiUnit, 617, "adapter VerifyUserKeyword failed 0x%08X", hr);
    ReadTrainingResult(*instance.settings.Get(), pResult, 618);
    return hr;
}

// The argument checks of GenerateUserKeywordModel, all before any adapter is
// created: at least three recordings, none of them null or empty.
HRESULT CheckRecordings(ULONG count, unsigned char* const* paRecordings, const long* pacbSize) noexcept
{
    if (paRecordings == nullptr || pacbSize == nullptr || count < 3) {
        ORV_TRACE_I(TRACE_ERROR, kApiUnit, 631, "GenerateUserKeywordModel: %d recordings", count);
        return E_INVALIDARG;
    }
    for (ULONG i = 0; i < count; ++i) {
        ORV_TRACE_IPI(TRACE_INFO, kApiUnit, 632, "recording %d: %p, %d bytes", i, paRecordings[i], pacbSize[i]);
        if (paRecordings[i] == nullptr || pacbSize[i] <= 0) {
            ORV_TRACE_I(TRACE_ERROR, kApiUnit, 633, "GenerateUserKeywordModel: recording %d is empty", i);
            return E_INVALIDARG;
        }
    }
    return S_OK;
}

// Steps of GenerateUserKeywordModel once the arguments are checked and the
// adapter exists.
HRESULT BuildUserModel(AdapterInstance& instance, ULONG count, unsigned char** paRecordings, const long* pacbSize,
                       int* pResult) noexcept
{
    Microsoft::WRL::ComPtr<IStream> stream = CreateModelStream();
    if (!stream) {
        ORV_TRACE(TRACE_ERROR, kApiUnit, 635, "SHCreateMemStream failed");
        return E_OUTOFMEMORY;
    }
    unique_cotaskmem_ptr<LONG> endIndices(
        static_cast<LONG*>(::CoTaskMemAlloc(static_cast<SIZE_T>(count) * sizeof(LONG))));
    MediaBufferArray buffers;
    if (!endIndices || !buffers.Allocate(count)) {
        ORV_TRACE(TRACE_ERROR, kApiUnit, 636, "no memory for the recording arrays");
        return E_OUTOFMEMORY;
    }
    for (ULONG i = 0; i < count; ++i)
        endIndices.get()[i] = pacbSize[i] - 1;

    for (ULONG i = 0; i < count; ++i) {
        DWORD maxLength = 0, currentLength = 0;
        const HRESULT hr =
            CopyIntoMediaBuffer(paRecordings[i], pacbSize[i], &buffers.get()[i], &maxLength, &currentLength);
        if (FAILED(hr)) {
            ORV_TRACE_II(TRACE_ERROR, kApiUnit, 637, "media buffer %d failed 0x%08X", i, hr);
            return hr;
        }
        ORV_TRACE_III(TRACE_INFO, kApiUnit, 638, "media buffer %d: max %d, current %d", i, maxLength, currentLength);
    }

    const KEYWORDSELECTOR selector = {kKeywordId, kKeywordLangId};
    const HRESULT hr =
        instance.adapter->ComputeAndAddUserModelData(stream.Get(), selector, endIndices.get(), buffers.get(), count);
    if (FAILED(hr))
        ORV_TRACE_I(TRACE_ERROR, kApiUnit, 639, "adapter ComputeAndAddUserModelData failed 0x%08X", hr);
    ReadTrainingResult(*instance.settings.Get(), pResult, 640);
    return hr;
}

} // namespace

HRESULT GetCapabilities(const detection::KeywordEndpoint& endpoint, eKwsProvider* pProvider) noexcept
{
    ORV_TRACE(TRACE_FUNCTION, kApiUnit, 600, "GetCapabilities entry");
    HRESULT hr = S_OK;
    if (pProvider == nullptr) {
        ORV_TRACE(TRACE_ERROR, kApiUnit, 601, "GetCapabilities: null pProvider");
        hr = E_INVALIDARG;
    } else {
        *pProvider = endpoint.KwsProvider();
        ORV_TRACE_I(TRACE_INFO, kApiUnit, 602, "engine provider %d", *pProvider);
    }
    ORV_TRACE_I(TRACE_FUNCTION, kApiUnit, 603, "GetCapabilities result 0x%08X", hr);
    return hr;
}

HRESULT VerifyUserKeyword(const MethodContext& context, unsigned char* pUserRecording, long cbSize,
                          int* pResult) noexcept
{
    ORV_TRACE(TRACE_FUNCTION, kApiUnit, 610, "VerifyUserKeyword entry");
    ORV_TRACE_PI(TRACE_INFO, kApiUnit, 611, "recording %p, %d bytes", pUserRecording, cbSize);
    HRESULT hr = S_OK;
    AdapterInstance instance;
    if (pUserRecording == nullptr || cbSize <= 0) {
        ORV_TRACE(TRACE_ERROR, kApiUnit, 612, "VerifyUserKeyword: no recording");
        hr = E_INVALIDARG;
    } else if (FAILED(hr = context.endpoint.CreateAdapter(instance, false))) {
        ORV_TRACE_I(TRACE_ERROR, kApiUnit, 613, "CreateKeywordAdapter failed 0x%08X", hr);
    } else {
        hr = VerifyRecording(instance, pUserRecording, cbSize, pResult);
    }
    ORV_TRACE_I(TRACE_FUNCTION, kApiUnit, 619, "VerifyUserKeyword result 0x%08X", hr);
    return hr;
}

HRESULT GenerateUserKeywordModel(const MethodContext& context, unsigned long NumUserRecordings,
                                 unsigned char** paUserRecordings, long* pacbSize, int* pResult) noexcept
{
    ORV_TRACE(TRACE_FUNCTION, kApiUnit, 630, "GenerateUserKeywordModel entry");
    AdapterInstance instance;
    HRESULT hr = CheckRecordings(NumUserRecordings, paUserRecordings, pacbSize);
    if (SUCCEEDED(hr)) {
        if (FAILED(hr = context.endpoint.CreateAdapter(instance, false)))
            ORV_TRACE_I(TRACE_ERROR, kApiUnit, 634, "CreateKeywordAdapter failed 0x%08X", hr);
        else
            hr = BuildUserModel(instance, NumUserRecordings, paUserRecordings, pacbSize, pResult);
    }

    if (SUCCEEDED(hr)) {
        // A new model changes what the detector listens for only while the
        // user keyword is enabled.
        long fSupported = 0;
        long fUserEnabled = 0;
        HRESULT hrFollow = context.api.IsKwsSupported(&fSupported);
        if (FAILED(hrFollow) || !fSupported)
            ORV_TRACE_II(TRACE_INFO, kApiUnit, 641, "not re-armed: support 0x%08X, %d", hrFollow, fSupported);
        else if (FAILED(hrFollow = context.settings.GetUserKeywordEnable(&fUserEnabled)) || !fUserEnabled)
            ORV_TRACE_II(TRACE_INFO, kApiUnit, 642, "not re-armed: user keyword 0x%08X, %d", hrFollow, fUserEnabled);
        else if (FAILED(hrFollow = context.api.ArmKeywordSpotter()))
            ORV_TRACE_I(TRACE_ERROR, kApiUnit, 643, "re-arm: ArmKeywordSpotter failed 0x%08X", hrFollow);
    }
    ORV_TRACE_I(TRACE_FUNCTION, kApiUnit, 649, "GenerateUserKeywordModel result 0x%08X", hr);
    return hr;
}

HRESULT DeleteUserKeywordModel(const MethodContext& context) noexcept
{
    ORV_TRACE(TRACE_FUNCTION, kApiUnit, 660, "DeleteUserKeywordModel entry");
    AdapterInstance instance;
    HRESULT hr = context.endpoint.CreateAdapter(instance, false);
    if (FAILED(hr)) {
        ORV_TRACE_I(TRACE_ERROR, kApiUnit, 661, "CreateKeywordAdapter failed 0x%08X", hr);
    } else if (FAILED(hr = instance.settings->DeleteUserModel())) {
        ORV_TRACE_I(TRACE_ERROR, kApiUnit, 662, "DeleteUserModel failed 0x%08X", hr);
    } else {
        // Whether or not the user keyword is enabled: the pattern the detector
        // holds may still contain the deleted model.
        ReArmIfSupported(context.api);
    }
    ORV_TRACE_I(TRACE_FUNCTION, kApiUnit, 663, "DeleteUserKeywordModel result 0x%08X", hr);
    return hr;
}

HRESULT IsTrainedUser(const MethodContext& context, long* pfTrained) noexcept
{
    ORV_TRACE(TRACE_FUNCTION, kApiUnit, 670, "IsTrainedUser entry");
    AdapterInstance instance;
    HRESULT hr = context.endpoint.CreateAdapter(instance, false);
    if (FAILED(hr)) {
        ORV_TRACE_I(TRACE_ERROR, kApiUnit, 671, "CreateKeywordAdapter failed 0x%08X", hr);
    } else {
        hr = instance.settings->IsTrainedUser(pfTrained);
        if (FAILED(hr))
            ORV_TRACE_I(TRACE_ERROR, kApiUnit, 672, "IsTrainedUser failed 0x%08X", hr);
        if (pfTrained != nullptr)
            ORV_TRACE_I(TRACE_INFO, kApiUnit, 673, "trained user %d", *pfTrained);
    }
    ORV_TRACE_I(TRACE_FUNCTION, kApiUnit, 674, "IsTrainedUser result 0x%08X", hr);
    return hr;
}

} // namespace orv::settings
