# Makes an MSVC import library from the exports the GNU linker wrote for a DLL
# (-Wl,--output-def): the exports without the linker's ordinals and image base
# (llvm-dlltool refuses BASE=), as a .def a Visual Studio user can read, and
# the .lib llvm-dlltool makes from it.
#   cmake -DIN=linker.def -DDEF=out.def -DLIB=out.lib -DDLLTOOL=llvm-dlltool -P msvc_import_library.cmake
file(STRINGS "${IN}" lines)
set(library "")
set(exports "")
foreach(line IN LISTS lines)
  if(line MATCHES "^LIBRARY[ \t]+\"?([^\" \t]+)\"?")
    set(library "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^[ \t]+([A-Za-z_][A-Za-z0-9_@]*)[ \t]+@[0-9]+([ \t]+(PRIVATE|DATA))?")
    string(APPEND exports "    ${CMAKE_MATCH_1}")
    if(CMAKE_MATCH_3)
      string(APPEND exports " ${CMAKE_MATCH_3}")
    endif()
    string(APPEND exports "\n")
  endif()
endforeach()
if(library STREQUAL "" OR exports STREQUAL "")
  message(FATAL_ERROR "${IN} names no library or no exports")
endif()
file(WRITE "${DEF}" "LIBRARY ${library}\nEXPORTS\n${exports}")
execute_process(COMMAND "${DLLTOOL}" -m i386:x86-64 -d "${DEF}" -l "${LIB}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${DLLTOOL} could not make ${LIB} from ${DEF}")
endif()
