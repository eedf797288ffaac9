# The client kit: `cmake --install build --component kit`, and the target
# kit-zip (the ZIP, its symbols and notices). It runs on its own: nothing in it
# points into the source or build tree.
#   README.md, CHANGES.md   the kit's own guide and its change notes
#   LICENSE, THIRD-PARTY-NOTICES (written by the packing)
#   bin/      OrvWovApi.dll, wovctl.exe
#   include/  OrvWovApi.h            src/  OrvWovApi_i.c (and a C++ wrapper of it)
#   lib/      OrvWovApi.tlb, cmake/OrvWovApi/ (the package for find_package)
#   sample/   the samples with their list file, and three recordings of the
#             keyword for the training sample
#   cmake/    the kit's mingw-w64 toolchain file, to cross-build on Linux
#   runtime/  the C++ runtime DLLs of that compiler, for clients built without -static
#   vcodec/   the virtual codec: OrvVirtualCodec.dll (its import libraries for
#             mingw-w64 and for MSVC-style linkers, the .def they come from, and
#             its headers), vcodec-params.exe, VoxCapLib64.dll, machines/, data/
#   wine/     orv-prefix.sh, which makes a Wine prefix with all of it registered
#   doc/      the client guide, the virtual codec guide, wovctl's reference,
#             the trace catalogue (the kit's copy, without source lines)
include(CMakePackageConfigHelpers)

install(TARGETS OrvWovApi wovctl RUNTIME DESTINATION bin COMPONENT kit)
install(FILES ${ORV_GENERATED_DIR}/OrvWovApi.h DESTINATION include COMPONENT kit)
install(FILES ${ORV_GENERATED_DIR}/OrvWovApi_i.c ${CMAKE_CURRENT_LIST_DIR}/OrvWovApi_i.cpp
        DESTINATION src COMPONENT kit)
install(FILES ${ORV_GENERATED_DIR}/OrvWovApi.tlb DESTINATION lib COMPONENT kit)

write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/OrvWovApiConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/OrvWovApiConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/OrvWovApiConfigVersion.cmake
        DESTINATION lib/cmake/OrvWovApi COMPONENT kit)

install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/sample/sample_client.cpp
              ${CMAKE_CURRENT_SOURCE_DIR}/sample/settings_sample.cpp
              ${CMAKE_CURRENT_SOURCE_DIR}/sample/training_sample.cpp
              ${CMAKE_CURRENT_SOURCE_DIR}/sample/endpoint_status_sample.cpp
              ${CMAKE_CURRENT_SOURCE_DIR}/sample/in_process_test.cpp
              ${CMAKE_CURRENT_SOURCE_DIR}/sample/CMakeLists.txt
              ${CMAKE_CURRENT_SOURCE_DIR}/common/utterance_end.h
        DESTINATION sample COMPONENT kit)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/sample/recordings/keyword-1.wav
              ${CMAKE_CURRENT_SOURCE_DIR}/sample/recordings/keyword-2.wav
              ${CMAKE_CURRENT_SOURCE_DIR}/sample/recordings/keyword-3.wav
        DESTINATION sample/recordings COMPONENT kit)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw64.cmake DESTINATION cmake COMPONENT kit)
install(FILES ${CMAKE_SOURCE_DIR}/cmake/toolchain-mingw64.cmake DESTINATION cmake
        RENAME mingw64-cross.cmake COMPONENT kit)

# The C++ runtime of the compiler that built the kit: our binaries link it in,
# a client built without -static imports these DLLs. The packing strips them
# as it strips ours, and their licences are in THIRD-PARTY-NOTICES.
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "The kit's runtime: ${CMAKE_CXX_COMPILER} knows no ${dll}")
  endif()
  file(REAL_PATH "${path}" path)
  install(FILES ${path} DESTINATION runtime COMPONENT kit)
endforeach()

install(TARGETS OrvVirtualCodec RUNTIME DESTINATION vcodec COMPONENT kit ARCHIVE DESTINATION vcodec/lib COMPONENT kit)
# The import library an MSVC-style linker (link.exe, lld-link) takes, made from
# the exports the linker wrote for the DLL.
find_program(ORV_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 llvm-dlltool-15 llvm-dlltool-16
             PATHS /usr/lib/llvm-14/bin /usr/lib/llvm-15/bin /usr/lib/llvm-16/bin REQUIRED)
set(ORV_VCODEC_MSVC_DIR ${CMAKE_BINARY_DIR}/kit-msvc)
set(ORV_VCODEC_MSVC_LIB ${ORV_VCODEC_MSVC_DIR}/OrvVirtualCodec.lib)
set(ORV_VCODEC_MSVC_DEF ${ORV_VCODEC_MSVC_DIR}/OrvVirtualCodec.def)
add_custom_command(OUTPUT ${ORV_VCODEC_MSVC_LIB} ${ORV_VCODEC_MSVC_DEF}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ORV_VCODEC_MSVC_DIR}
  COMMAND ${CMAKE_COMMAND} -DIN=${ORV_VCODEC_EXPORTS_DEF} -DDEF=${ORV_VCODEC_MSVC_DEF} -DLIB=${ORV_VCODEC_MSVC_LIB}
          -DDLLTOOL=${ORV_LLVM_DLLTOOL} -P ${CMAKE_CURRENT_LIST_DIR}/msvc_import_library.cmake
  DEPENDS OrvVirtualCodec $<TARGET_FILE:OrvVirtualCodec> ${CMAKE_CURRENT_LIST_DIR}/msvc_import_library.cmake
  COMMENT "Making the MSVC import library OrvVirtualCodec.lib"
  VERBATIM)
add_custom_target(orv_vcodec_msvc_lib ALL DEPENDS ${ORV_VCODEC_MSVC_LIB})
install(FILES ${ORV_VCODEC_MSVC_LIB} ${ORV_VCODEC_MSVC_DEF} DESTINATION vcodec/lib COMPONENT kit)
install(TARGETS vcodec_params voxcap RUNTIME DESTINATION vcodec COMPONENT kit)
install(FILES ${CMAKE_SOURCE_DIR}/sim/include/vcodec/vcodec.h
              ${CMAKE_SOURCE_DIR}/sim/include/vcodec/vcodec_components.h
              ${CMAKE_SOURCE_DIR}/sim/include/vcodec/machine_builder.h
        DESTINATION vcodec/include/vcodec COMPONENT kit)
file(GLOB ORV_KIT_MACHINES ${CMAKE_SOURCE_DIR}/sim/machines/*.json)
install(FILES ${ORV_KIT_MACHINES} DESTINATION vcodec/machines COMPONENT kit)
# The machines name their speech "../data/...", from their own folder.
install(FILES ${CMAKE_SOURCE_DIR}/sim/data/hey-orvane.wav DESTINATION vcodec/data COMPONENT kit)
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/orv-prefix.sh DESTINATION wine COMPONENT kit)

install(FILES ${CMAKE_CURRENT_LIST_DIR}/README.md ${CMAKE_CURRENT_LIST_DIR}/CHANGES.md ${CMAKE_SOURCE_DIR}/LICENSE
        DESTINATION . COMPONENT kit)
install(FILES ${CMAKE_SOURCE_DIR}/docs/client-guide.md ${CMAKE_SOURCE_DIR}/docs/virtual-codec.md
              ${CMAKE_SOURCE_DIR}/docs/wovctl.md
        DESTINATION doc COMPONENT kit)
# The kit's trace catalogue names no source file: the kit holds none.
file(GLOB_RECURSE ORV_TRACED_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/*.h)
set(ORV_KIT_CATALOGUE ${CMAKE_BINARY_DIR}/kit-doc/trace-catalogue.md)
add_custom_command(OUTPUT ${ORV_KIT_CATALOGUE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/kit-doc
  COMMAND ${ORV_PYTHON3} ${CMAKE_SOURCE_DIR}/tools/trace_catalogue.py --src ${CMAKE_SOURCE_DIR}/src --kit
          --out ${ORV_KIT_CATALOGUE}
  DEPENDS ${ORV_TRACED_SOURCES} ${CMAKE_SOURCE_DIR}/tools/trace_catalogue.py
  COMMENT "Writing the kit's trace catalogue"
  VERBATIM)
add_custom_target(orv_kit_trace_catalogue ALL DEPENDS ${ORV_KIT_CATALOGUE})
install(FILES ${ORV_KIT_CATALOGUE} DESTINATION doc COMPONENT kit)

# The ZIP, its symbols ZIP and THIRD-PARTY-NOTICES: tools/release/package.py
# packs whatever the rules above install (cmake/OrvRelease.cmake, target kit-zip).
