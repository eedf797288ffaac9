// Not yet built: the keyword detector.
#include "detection/keyword_detector.h"

HRESULT CreateKeywordDetector(CKeywordDetector** ppDetector)
{
    if (!ppDetector)
        return E_INVALIDARG;
    *ppDetector = nullptr;
    return E_NOTIMPL;
}
