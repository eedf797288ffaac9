// Not yet built: creating the keyword adapter.
#include "api/orv_wov_api.h"

GUID COrvWovApi::AdapterClsid() { return GUID_NULL; }
