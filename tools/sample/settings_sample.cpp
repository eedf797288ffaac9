// The keyword settings of OrvWovApi.dll: read them, change them, and what the
// object does after a change.
//   1. read the four settings and the enabled-keyword counts;
//   2. turn wake-up-Cortana off and on again (IOrvWovSettings): the object
//      stores it through the keyword adapter, then pushes the detector's
//      Cortana parameters, so an armed detector works with the new value;
//   3. try to enable the user keyword: without a trained model the adapter
//      refuses and says why in ErrorCode;
//   4. choose the second default keyword (IOrvWovSettings2): the object arms
//      again only when the adapter reports a change;
//   5. reset the enable settings to the driver package's defaults: the object
//      arms again with them.
// A follow-up (arming, the detector parameters) never changes a method's
// result; a failure of it is traced only. Every settings method creates a
// keyword adapter and releases it before it returns, so a change is seen by
// the next call, in this process or another.
// Usage: settings_sample
// Exit codes: 0 done, 1 a call failed, 4 no keyword-spotting endpoint.
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <initializer_list>

#include "OrvWovApi.h"

namespace {

// The one line a call gives: its HRESULT and, for a change, the adapter's
// error code.
void Show(const char* what, HRESULT hr, int errorCode)
{
    std::printf("%s: 0x%08lX, error code %d\n", what, static_cast<unsigned long>(hr), errorCode);
}

void Show(const char* what, HRESULT hr)
{
    std::printf("%s: 0x%08lX\n", what, static_cast<unsigned long>(hr));
}

int ReadAll(IOrvWovSettings* settings, IOrvWovSettings2* settings2)
{
    struct Reading
    {
        const char* name;
        HRESULT (STDMETHODCALLTYPE IOrvWovSettings::*get)(long*);
    };
    const Reading readings[] = {
        {"default keyword", &IOrvWovSettings::GetDefaultKeywordEnable},
        {"user keyword", &IOrvWovSettings::GetUserKeywordEnable},
        {"wake-up Cortana", &IOrvWovSettings::GetWakeupCortana},
        {"auto logon", &IOrvWovSettings::GetAutoLogon},
    };
    for (const auto& r : readings) {
        long value = 0;
        const HRESULT hr = (settings->*r.get)(&value);
        if (FAILED(hr)) {
            std::printf("%s: failed 0x%08lX\n", r.name, static_cast<unsigned long>(hr));
            return 1;
        }
        std::printf("%s: %ld\n", r.name, value);
    }
    unsigned int defaults = 0, users = 0;
    const HRESULT hr = settings2->GetKeywordEnableSettings(&defaults, &users);
    if (FAILED(hr)) {
        std::printf("enabled keywords: failed 0x%08lX\n", static_cast<unsigned long>(hr));
        return 1;
    }
    std::printf("enabled keywords: %u default, %u user\n", defaults, users);
    return 0;
}

int Run(IOrvWovApi* api)
{
    long supported = 0;
    HRESULT hr = api->IsKwsSupported(&supported);
    if (FAILED(hr) || !supported) {
        // Until a keyword endpoint is found there is no keyword adapter to ask.
        std::printf("no keyword-spotting endpoint (0x%08lX)\n", static_cast<unsigned long>(hr));
        return FAILED(hr) ? 1 : 4;
    }
    IOrvWovSettings* settings = nullptr;
    IOrvWovSettings2* settings2 = nullptr;
    hr = api->QueryInterface(IID_IOrvWovSettings, reinterpret_cast<void**>(&settings));
    if (SUCCEEDED(hr))
        hr = api->QueryInterface(IID_IOrvWovSettings2, reinterpret_cast<void**>(&settings2));
    int status = FAILED(hr) ? 1 : 0;

    // 1.
    if (status == 0) {
        std::printf("-- the settings\n");
        status = ReadAll(settings, settings2);
    }
    // 2. ErrorCode is the adapter's: 0 stored.
    if (status == 0) {
        std::printf("-- wake-up Cortana off, then on\n");
        for (const long value : {0L, 1L}) {
            int errorCode = -1;
            hr = settings->SetWakeupCortana(value, &errorCode);
            Show(value ? "SetWakeupCortana(1)" : "SetWakeupCortana(0)", hr, errorCode);
            long now = -1;
            settings->GetWakeupCortana(&now);
            std::printf("wake-up Cortana is now %ld\n", now);
            if (FAILED(hr))
                status = 1;
        }
    }
    // 3. A refusal is the method's result; ErrorCode tells why.
    if (status == 0) {
        std::printf("-- the user keyword, without a trained model\n");
        long trained = 0;
        IOrvWovTraining* training = nullptr;
        if (SUCCEEDED(api->QueryInterface(IID_IOrvWovTraining, reinterpret_cast<void**>(&training)))) {
            training->IsTrainedUser(&trained);
            training->Release();
        }
        std::printf("trained user: %ld\n", trained);
        if (!trained) {
            int errorCode = -1;
            hr = settings->SetUserKeywordEnable(1, &errorCode);
            Show("SetUserKeywordEnable(1)", hr, errorCode);
            std::printf("%s\n", FAILED(hr) ? "refused: train a user keyword first" : "accepted");
        }
    }
    // 4. and 5.
    if (status == 0) {
        std::printf("-- another default keyword, then the defaults again\n");
        hr = settings2->SwitchDefaultKeyword(1);
        Show("SwitchDefaultKeyword(1)", hr);
        hr = settings2->ResetKeywordEnableSettings();
        Show("ResetKeywordEnableSettings", hr);
        if (FAILED(hr))
            status = 1;
        else
            status = ReadAll(settings, settings2);
    }
    if (settings2)
        settings2->Release();
    if (settings)
        settings->Release();
    return status;
}

} // namespace

int wmain()
{
    HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr))
        return 1;
    IOrvWovApi* api = nullptr;
    hr = ::CoCreateInstance(CLSID_OrvWovApi, nullptr, CLSCTX_INPROC_SERVER, IID_IOrvWovApi,
                            reinterpret_cast<void**>(&api));
    int status = 1;
    if (SUCCEEDED(hr))
        status = Run(api);
    else
        std::printf("CoCreateInstance failed: 0x%08lX\n", static_cast<unsigned long>(hr));
    if (api)
        api->Release();
    ::CoUninitialize();
    return status;
}
