# The OrvWovApi client kit: the generated header, the IID file, the type
# library, the DLL and wovctl. A client links OrvWovApi::OrvWovApi, which adds
# the header folder and compiles the IIDs into the client.
get_filename_component(_orv_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

if(NOT TARGET OrvWovApi::OrvWovApi)
  add_library(OrvWovApi::OrvWovApi INTERFACE IMPORTED)
  set_target_properties(OrvWovApi::OrvWovApi PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_orv_prefix}/include"
    INTERFACE_SOURCES "${_orv_prefix}/src/OrvWovApi_i.c"
    INTERFACE_LINK_LIBRARIES "ole32;uuid")
endif()

set(OrvWovApi_INCLUDE_DIR "${_orv_prefix}/include")
set(OrvWovApi_TYPELIB "${_orv_prefix}/lib/OrvWovApi.tlb")
set(OrvWovApi_DLL "${_orv_prefix}/bin/OrvWovApi.dll")
set(OrvWovApi_WOVCTL "${_orv_prefix}/bin/wovctl.exe")
unset(_orv_prefix)
