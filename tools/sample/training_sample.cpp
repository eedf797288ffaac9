// Training a user keyword from recordings on disk.
//   1. read three or more recordings of the user saying the keyword: WAV
//      files of 16 kHz mono 32-bit float samples (what `wovctl record`
//      writes); what the DLL takes is the samples alone, without the header;
//   2. have each verified (VerifyUserKeyword): the keyword adapter's training
//      result says whether it is usable;
//   3. build the user model from all of them (GenerateUserKeywordModel);
//   4. enable the user keyword: the object arms again, so the detector
//      listens for it from now on.
// Usage: training_sample RECORDING.wav RECORDING.wav RECORDING.wav...
// Exit codes: 0 trained, 1 a call failed or a recording was refused,
// 2 usage, 4 no keyword-spotting endpoint, 6 a file could not be read.
#include <windows.h>
#include <objbase.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "OrvWovApi.h"

namespace {

// The samples of a WAV file of 16 kHz mono 32-bit float (WAVE_FORMAT_IEEE_FLOAT,
// or WAVE_FORMAT_EXTENSIBLE with that subformat), as bytes; false for anything
// else.
bool ReadFloatWav(const wchar_t* path, std::vector<unsigned char>* samples)
{
    FILE* file = _wfopen(path, L"rb");
    if (!file)
        return false;
    std::vector<unsigned char> data;
    unsigned char block[65536];
    for (size_t n; (n = std::fread(block, 1, sizeof(block), file)) > 0;)
        data.insert(data.end(), block, block + n);
    std::fclose(file);
    auto u16 = [&](size_t at) { return static_cast<std::uint32_t>(data[at] | data[at + 1] << 8); };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    if (data.size() < 12 || std::memcmp(data.data(), "RIFF", 4) != 0 || std::memcmp(&data[8], "WAVE", 4) != 0)
        return false;
    bool format = false;
    for (size_t at = 12; at + 8 <= data.size();) {
        const std::uint32_t size = u32(at + 4);
        if (size > data.size() - at - 8)
            return false;
        if (std::memcmp(&data[at], "fmt ", 4) == 0 && size >= 16) {
            const std::uint32_t tag = u16(at + 8);
            format = (tag == 3 || tag == 0xFFFE) && u16(at + 10) == 1 && u32(at + 12) == 16000 && u16(at + 22) == 32;
        } else if (std::memcmp(&data[at], "data", 4) == 0) {
            if (!format || size == 0)
                return false;
            samples->assign(data.begin() + static_cast<std::ptrdiff_t>(at + 8),
                            data.begin() + static_cast<std::ptrdiff_t>(at + 8 + size));
            return true;
        }
        at += 8 + size + (size & 1);
    }
    return false;
}

int Run(IOrvWovTraining* training, IOrvWovSettings* settings, int count, wchar_t** paths)
{
    // 1.
    std::vector<std::vector<unsigned char>> recordings(count);
    for (int i = 0; i < count; ++i) {
        if (!ReadFloatWav(paths[i], &recordings[i])) {
            std::printf("%ls: not a WAV file of 16 kHz mono 32-bit float samples\n", paths[i]);
            return 6;
        }
        std::printf("%ls: %zu frames\n", paths[i], recordings[i].size() / 4);
    }
    // 2. The training result is the adapter's own code (wovctl codes lists
    //    the virtual codec's: 1 accepted, 2 too short, 3 silent, ...).
    bool usable = true;
    for (int i = 0; i < count; ++i) {
        int result = -1;
        const HRESULT hr = training->VerifyUserKeyword(recordings[i].data(), static_cast<long>(recordings[i].size()),
                                                       &result);
        std::printf("verify %ls: 0x%08lX, training result %d\n", paths[i], static_cast<unsigned long>(hr), result);
        usable = usable && SUCCEEDED(hr);
    }
    if (!usable) {
        std::printf("a recording was refused: record it again\n");
        return 1;
    }
    // 3.
    std::vector<unsigned char*> data;
    std::vector<long> sizes;
    for (auto& r : recordings) {
        data.push_back(r.data());
        sizes.push_back(static_cast<long>(r.size()));
    }
    int result = -1;
    HRESULT hr = training->GenerateUserKeywordModel(static_cast<unsigned long>(count), data.data(), sizes.data(),
                                                    &result);
    std::printf("model: 0x%08lX, training result %d\n", static_cast<unsigned long>(hr), result);
    if (FAILED(hr))
        return 1;
    long trained = 0;
    training->IsTrainedUser(&trained);
    std::printf("trained user: %ld\n", trained);
    // 4.
    int errorCode = -1;
    hr = settings->SetUserKeywordEnable(1, &errorCode);
    std::printf("user keyword enabled: 0x%08lX, error code %d\n", static_cast<unsigned long>(hr), errorCode);
    return SUCCEEDED(hr) && trained ? 0 : 1;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 4) {
        std::printf("usage: training_sample RECORDING.wav RECORDING.wav RECORDING.wav...\n");
        return 2;
    }
    HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr))
        return 1;
    IOrvWovApi* api = nullptr;
    IOrvWovTraining* training = nullptr;
    IOrvWovSettings* settings = nullptr;
    hr = ::CoCreateInstance(CLSID_OrvWovApi, nullptr, CLSCTX_INPROC_SERVER, IID_IOrvWovApi,
                            reinterpret_cast<void**>(&api));
    if (SUCCEEDED(hr))
        hr = api->QueryInterface(IID_IOrvWovTraining, reinterpret_cast<void**>(&training));
    if (SUCCEEDED(hr))
        hr = api->QueryInterface(IID_IOrvWovSettings, reinterpret_cast<void**>(&settings));
    int status = 1;
    long supported = 0;
    if (FAILED(hr)) {
        std::printf("the object could not be created: 0x%08lX\n", static_cast<unsigned long>(hr));
    } else if (FAILED(hr = api->IsKwsSupported(&supported)) || !supported) {
        std::printf("no keyword-spotting endpoint (0x%08lX)\n", static_cast<unsigned long>(hr));
        status = FAILED(hr) ? 1 : 4;
    } else {
        status = Run(training, settings, argc - 1, argv + 1);
    }
    if (settings)
        settings->Release();
    if (training)
        training->Release();
    if (api)
        api->Release();
    ::CoUninitialize();
    return status;
}
