# The OrvWovApi client kit for find_package(OrvWovApi).
#
# OrvWovApi::OrvWovApi        the generated header and the IIDs and CLSID: the
#                             IID file is compiled into each client, as C++ in
#                             a project that enables C++ and as C otherwise,
#                             so that no library of ours is linked
# OrvWovApi::VirtualCodec     the virtual codec's control API, for tests that
#                             run the DLL on it in their own process: with
#                             mingw-w64 through libOrvVirtualCodec.dll.a, with
#                             MSVC-style toolchains (cl, clang-cl) through
#                             OrvVirtualCodec.lib
# orvwovapi_copy_dlls(TARGET) copies beside TARGET's file, after each build,
#                             the DLLs it needs that Windows does not have: the
#                             virtual codec when it links it, and with
#                             mingw-w64 the C++ runtime of the kit's compiler,
#                             which a client built without -static imports
# Variables: OrvWovApi_INCLUDE_DIR, OrvWovApi_TYPELIB, OrvWovApi_DLL,
# OrvWovApi_WOVCTL, OrvWovApi_RUNTIME_DLLS, OrvWovApi_VIRTUAL_CODEC_DLL,
# OrvWovApi_VCODEC_PARAMS, OrvWovApi_MACHINES_DIR.
get_filename_component(_orv_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

get_property(_orv_languages GLOBAL PROPERTY ENABLED_LANGUAGES)
if("CXX" IN_LIST _orv_languages)
  set(_orv_iids "${_orv_prefix}/src/OrvWovApi_i.cpp")
elseif("C" IN_LIST _orv_languages)
  set(_orv_iids "${_orv_prefix}/src/OrvWovApi_i.c")
else()
  set(OrvWovApi_FOUND FALSE)
  set(OrvWovApi_NOT_FOUND_MESSAGE
      "OrvWovApi compiles its IIDs into the client: enable C++ or C before find_package(OrvWovApi), "
      "for instance with project(... LANGUAGES CXX).")
  unset(_orv_languages)
  unset(_orv_prefix)
  return()
endif()

if(NOT TARGET OrvWovApi::OrvWovApi)
  add_library(OrvWovApi::OrvWovApi INTERFACE IMPORTED)
  set_target_properties(OrvWovApi::OrvWovApi PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_orv_prefix}/include"
    INTERFACE_SOURCES "${_orv_iids}"
    INTERFACE_LINK_LIBRARIES "ole32;uuid")
endif()

set(_orv_vcodec "${_orv_prefix}/vcodec")
# mingw-w64 links the GNU import library; MSVC and clang-cl the COFF one.
if(MINGW)
  set(_orv_vcodec_implib "${_orv_vcodec}/lib/libOrvVirtualCodec.dll.a")
else()
  set(_orv_vcodec_implib "${_orv_vcodec}/lib/OrvVirtualCodec.lib")
endif()
if(NOT TARGET OrvWovApi::VirtualCodec AND EXISTS "${_orv_vcodec_implib}")
  add_library(OrvWovApi::VirtualCodec SHARED IMPORTED)
  set_target_properties(OrvWovApi::VirtualCodec PROPERTIES
    IMPORTED_LOCATION "${_orv_vcodec}/OrvVirtualCodec.dll"
    IMPORTED_IMPLIB "${_orv_vcodec_implib}"
    INTERFACE_INCLUDE_DIRECTORIES "${_orv_vcodec}/include"
    INTERFACE_LINK_LIBRARIES "ole32")
endif()

set(OrvWovApi_INCLUDE_DIR "${_orv_prefix}/include")
set(OrvWovApi_TYPELIB "${_orv_prefix}/lib/OrvWovApi.tlb")
set(OrvWovApi_DLL "${_orv_prefix}/bin/OrvWovApi.dll")
set(OrvWovApi_WOVCTL "${_orv_prefix}/bin/wovctl.exe")
set(OrvWovApi_RUNTIME_DLLS "")
if(MINGW)
  file(GLOB OrvWovApi_RUNTIME_DLLS "${_orv_prefix}/runtime/*.dll")
endif()
set(OrvWovApi_VIRTUAL_CODEC_DLL "${_orv_vcodec}/OrvVirtualCodec.dll")
set(OrvWovApi_VCODEC_PARAMS "${_orv_vcodec}/vcodec-params.exe")
set(OrvWovApi_MACHINES_DIR "${_orv_vcodec}/machines")

function(orvwovapi_copy_dlls target)
  # The kit's runtime DLLs are those of its mingw-w64 compiler (none for other
  # toolchains); the virtual codec's DLL goes with a target that links it.
  if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.21)
    set(linked "$<TARGET_RUNTIME_DLLS:${target}>")
  else()
    set(linked "$<$<IN_LIST:OrvWovApi::VirtualCodec,$<TARGET_PROPERTY:${target},LINK_LIBRARIES>>:${OrvWovApi_VIRTUAL_CODEC_DLL}>")
  endif()
  set(dlls "$<REMOVE_DUPLICATES:${OrvWovApi_RUNTIME_DLLS};${linked}>")
  # A target that needs nothing copied gets no command: copy_if_different
  # wants at least one file.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "$<$<BOOL:${dlls}>:${CMAKE_COMMAND};-E;copy_if_different;${dlls};$<TARGET_FILE_DIR:${target}>>"
    COMMAND_EXPAND_LISTS
    VERBATIM)
endfunction()

unset(_orv_iids)
unset(_orv_languages)
unset(_orv_vcodec_implib)
unset(_orv_vcodec)
unset(_orv_prefix)
