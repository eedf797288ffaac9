// Resource IDs of OrvWovApi.dll.
#pragma once

#define IDR_ORVWOVAPI_MODULE 101 // module registry script
#define IDS_PROJNAME 105         // project name
#define IDR_ORVWOVAPI_CLASS 107  // class registry script
