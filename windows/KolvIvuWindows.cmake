# The Windows build: every deliverable compiled with the mingw-w64 cross
# compiler against the platform's own headers (never the stand-in's under
# sim/include) and linked against the platform's import libraries.
# scripts/build-windows.sh configures it twice, for 64-bit Windows with
# windows/toolchain-mingw64.cmake and for 32-bit Windows with
# windows/toolchain-mingw32.cmake; both build the same sources.
#
# Each deliverable's folder adds its Windows binary in an if(KOLVIVU_WINDOWS)
# block at the top of its CMakeLists.txt, with one of the functions below,
# and returns before its simulated-machine targets (WaveRTDrv/CMakeLists.txt
# and AsioDrv/CMakeLists.txt show both kinds); the list at the end of this
# file adds the folders.

set(KOLVIVU_WINDOWS ON)
set(KOLVIVU_MINGW_INCLUDE /usr/share/mingw-w64/include)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(KOLVIVU_WINDOWS_X86 OFF)
else()
  set(KOLVIVU_WINDOWS_X86 ON)
endif()

# Warnings are errors in this build, always.
set(KOLVIVU_WINDOWS_WARNINGS -Wall -Wextra -Werror)

# ---------------------------------------------------------------------------
# Kernel-mode drivers: native subsystem, entry DriverEntry, no C or C++
# runtime (no exceptions, no RTTI, no thread-safe statics, no stack probes),
# the kernel's own new/delete on tagged pool (windows/kernel/KernelRuntime.cpp),
# imports only from the kernel components named in IMPORTS.
# ---------------------------------------------------------------------------
add_library(kolvivu_kernel_runtime OBJECT ${CMAKE_CURRENT_LIST_DIR}/kernel/KernelRuntime.cpp)

set(KOLVIVU_KERNEL_COMPILE_OPTIONS
  ${KOLVIVU_WINDOWS_WARNINGS}
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-stack-protector
  -mno-stack-arg-probe -fno-use-cxa-atexit
  # Kernel code sees the driver kit before the SDK.
  -isystem ${KOLVIVU_MINGW_INCLUDE}/ddk
  # Names the real driver kit has and mingw-w64's lacks.
  -include ${CMAKE_CURRENT_LIST_DIR}/kernel/DdkGaps.h)
set(KOLVIVU_KERNEL_DEFINITIONS
  NTDDI_VERSION=0x0A000000 _WIN32_WINNT=0x0A00 WINVER=0x0A00
  # mingw-w64's intrin.h and its wdm.h both define these two; wdm.h's stays.
  __INTRINSIC_DEFINED_InterlockedBitTestAndSet __INTRINSIC_DEFINED_InterlockedBitTestAndReset)
set(KOLVIVU_KERNEL_LINK_OPTIONS
  -nostdlib -nostartfiles
  -Wl,--subsystem,native
  -Wl,--dynamicbase -Wl,--nxcompat
  -Wl,--file-alignment,0x200 -Wl,--section-alignment,0x1000
  -Wl,--no-insert-timestamp)
if(KOLVIVU_WINDOWS_X86)
  list(APPEND KOLVIVU_KERNEL_DEFINITIONS _X86_)
  # The 32-bit kernel keeps no floating-point or vector state for a driver
  # that has not saved it: the driver's code uses the general registers only.
  list(APPEND KOLVIVU_KERNEL_COMPILE_OPTIONS -mgeneral-regs-only)
  # DriverEntry is a stdcall routine of two arguments. A routine the kernel
  # calls as stdcall but defined without it must not link (the linker would
  # otherwise bind the decorated name to the plain one).
  list(APPEND KOLVIVU_KERNEL_LINK_OPTIONS -Wl,--entry,_DriverEntry@8 -Wl,--image-base,0x10000
       -Wl,--disable-stdcall-fixup)
else()
  list(APPEND KOLVIVU_KERNEL_DEFINITIONS _AMD64_ _WIN64)
  list(APPEND KOLVIVU_KERNEL_LINK_OPTIONS -Wl,--entry,DriverEntry -Wl,--image-base,0x140000000 -Wl,--high-entropy-va)
endif()

target_compile_options(kolvivu_kernel_runtime PRIVATE ${KOLVIVU_KERNEL_COMPILE_OPTIONS})
target_compile_definitions(kolvivu_kernel_runtime PRIVATE ${KOLVIVU_KERNEL_DEFINITIONS})

# kolvivu_kernel_driver(<name> SOURCES <files...> IMPORTS <import libraries...>)
# builds <name>.sys.
function(kolvivu_kernel_driver name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;IMPORTS")
  add_executable(${name} ${ARG_SOURCES} $<TARGET_OBJECTS:kolvivu_kernel_runtime>)
  set_target_properties(${name} PROPERTIES SUFFIX ".sys")
  target_compile_options(${name} PRIVATE ${KOLVIVU_KERNEL_COMPILE_OPTIONS})
  target_compile_definitions(${name} PRIVATE ${KOLVIVU_KERNEL_DEFINITIONS})
  target_link_options(${name} PRIVATE ${KOLVIVU_KERNEL_LINK_OPTIONS})
  set(libs)
  foreach(lib IN LISTS ARG_IMPORTS)
    list(APPEND libs -l${lib})
  endforeach()
  # libgcc last: the compiler's own arithmetic helpers, no runtime.
  target_link_libraries(${name} PRIVATE ${libs} -lgcc)
endfunction()

# kolvivu_import_library(<name> DLL <image> DEF <file.def>) makes lib<name>.a,
# the import library of a kernel component mingw-w64 ships none for (PortCls,
# the framework loader), from the list of the routines a driver imports from
# it; IMPORTS <name> then links it. The list names each routine as the 32-bit platform's libraries
# do, with its stdcall suffix (@ and the bytes of its arguments): the 32-bit
# library links those names and imports them undecorated (--kill-at), the
# 64-bit one, where there is no decoration, is made from the list with the
# suffixes taken off.
function(kolvivu_import_library name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "DLL;DEF" "")
  set(out ${PROJECT_BINARY_DIR}/import-libs/lib${name}.a)
  if(KOLVIVU_WINDOWS_X86)
    set(def ${ARG_DEF})
    set(dlltoolOptions --kill-at)
  else()
    set(def ${PROJECT_BINARY_DIR}/import-libs/${name}.def)
    file(READ ${ARG_DEF} text)
    string(REGEX REPLACE "@[0-9]+" "" text "${text}")
    file(WRITE ${def} "${text}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARG_DEF})
    set(dlltoolOptions)
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/import-libs
    COMMAND ${CMAKE_DLLTOOL} --dllname ${ARG_DLL} --input-def ${def} --output-lib ${out} ${dlltoolOptions}
    DEPENDS ${def} VERBATIM)
  add_custom_target(kolvivu_import_${name} DEPENDS ${out})
endfunction()
link_directories(${PROJECT_BINARY_DIR}/import-libs)

# ---------------------------------------------------------------------------
# User-mode binaries (the ASIO DLL, the panel, test programs): the C and C++
# runtimes linked statically, so the binary needs only system DLLs.
# ---------------------------------------------------------------------------
set(KOLVIVU_USER_COMPILE_OPTIONS ${KOLVIVU_WINDOWS_WARNINGS})
set(KOLVIVU_USER_DEFINITIONS UNICODE _UNICODE _WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
set(KOLVIVU_USER_LINK_OPTIONS -static -static-libgcc -static-libstdc++)

# kolvivu_user_binary(<target>): the user-mode flags on a DLL or program.
function(kolvivu_user_binary target)
  target_compile_options(${target} PRIVATE ${KOLVIVU_USER_COMPILE_OPTIONS})
  target_compile_definitions(${target} PRIVATE ${KOLVIVU_USER_DEFINITIONS})
  target_link_options(${target} PRIVATE ${KOLVIVU_USER_LINK_OPTIONS})
endfunction()

# ---------------------------------------------------------------------------
# The deliverables and the tests of this build (run under Wine by ctest).
# ---------------------------------------------------------------------------
enable_testing()
add_subdirectory(${PROJECT_SOURCE_DIR}/tests/windows ${PROJECT_BINARY_DIR}/tests/windows)
# The panel's JUCE build for Windows is not set up yet.
foreach(folder Cntrldrv WaveRTDrv client AsioDrv)
  add_subdirectory(${PROJECT_SOURCE_DIR}/${folder})
endforeach()
