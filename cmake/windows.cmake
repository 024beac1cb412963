# What the Windows build adds to every program, and which parts of KiVo it builds so far.

# Every executable carries a manifest that makes UTF-8 its code page (Windows 10 1903 and
# later): the command line, the environment and the C runtime's narrow file calls then
# speak UTF-8 as the program does inside; calls made by KiVo's own Windows code use the
# wide-character API and convert at the boundary.
set(kivo_manifest_object ${CMAKE_BINARY_DIR}/kivo-manifest.o)
file(WRITE ${CMAKE_BINARY_DIR}/kivo-manifest.rc
  "1 24 \"${CMAKE_CURRENT_LIST_DIR}/windows/kivo.manifest\"\n")
execute_process(COMMAND ${CMAKE_RC_COMPILER} -O coff -i ${CMAKE_BINARY_DIR}/kivo-manifest.rc -o ${kivo_manifest_object}
                RESULT_VARIABLE rc_result)
if(NOT rc_result EQUAL 0)
  message(FATAL_ERROR "windres could not compile the program manifest")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/windows/kivo.manifest)
add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:${kivo_manifest_object}>)

# Static libraries only: the import library of a DLL (libz.dll.a beside libz.a) would make
# the program need that DLL. (Set here too: CMake's Windows platform files replace the
# toolchain file's choice.)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# MinGW-w64's headers give the POSIX re-entrant time functions (localtime_r) and M_PI on
# request; <windows.h> is kept from defining min and max.
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS=200112L _USE_MATH_DEFINES NOMINMAX)

# The layers, and their test folders, that have their Windows side.
set(KIVO_WINDOWS_LAYERS common platform engine storage shaping learning ui)
set(KIVO_WINDOWS_TEST_FOLDERS common platform engine shaping ui)
# The recogniser (with the main module's text functions and main loop headers, which
# controller/CMakeLists.txt stops after on Windows), and the tests of the layers whose
# fixtures have their Windows side, with the test support they share.
list(APPEND KIVO_WINDOWS_LAYERS recognition controller)
list(APPEND KIVO_WINDOWS_TEST_FOLDERS support storage recognition learning)
# KiVo.exe with its one-shot roles: the entry unit, on the one-shot part of the main
# module (controller/CMakeLists.txt builds it before its Windows stop).
list(APPEND KIVO_WINDOWS_LAYERS launcher)
list(APPEND KIVO_WINDOWS_TEST_FOLDERS launcher)
list(REMOVE_DUPLICATES KIVO_WINDOWS_LAYERS)
list(REMOVE_DUPLICATES KIVO_WINDOWS_TEST_FOLDERS)
