# Cross build of the 32-bit Windows program with mingw-w64 (posix threads variant: the default
# compiler names lack std::thread and std::mutex).
#
#   scripts/windeps        # once: OpenSSL and nghttp2 for Windows, cached outside the clone
#   cmake -S . -B build/win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release
#
# The dependencies are found in VELMORA_WINDEPS (a cmake variable or environment variable naming
# a folder with include/ and lib/); without it, the newest complete folder of the windeps cache
# (/var/cache/velmora-windeps, else ~/.cache/velmora-windeps, or VELMORA_WINDEPS_CACHE) is used.
# Test programs run under wine (CMAKE_CROSSCOMPILING_EMULATOR): ctest and test discovery use the
# caller's WINEPREFIX.
set(CMAKE_SYSTEM_NAME Windows)
# cmake/mingw-x86_64.cmake sets the 64-bit triple and cache prefix, then includes this file.
if(NOT VELMORA_MINGW_TRIPLE)
  set(CMAKE_SYSTEM_PROCESSOR x86)
  set(VELMORA_MINGW_TRIPLE i686-w64-mingw32)
  set(VELMORA_WINDEPS_PREFIX "")
endif()
set(CMAKE_C_COMPILER ${VELMORA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELMORA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VELMORA_MINGW_TRIPLE}-windres)

if(NOT VELMORA_WINDEPS AND DEFINED ENV{VELMORA_WINDEPS})
  set(VELMORA_WINDEPS "$ENV{VELMORA_WINDEPS}")
endif()
if(NOT VELMORA_WINDEPS)
  set(velmora_windeps_caches /var/cache/velmora-windeps "$ENV{HOME}/.cache/velmora-windeps")
  if(DEFINED ENV{VELMORA_WINDEPS_CACHE})
    list(PREPEND velmora_windeps_caches "$ENV{VELMORA_WINDEPS_CACHE}")
  endif()
  foreach(cache IN LISTS velmora_windeps_caches)
    file(GLOB velmora_windeps_found LIST_DIRECTORIES true "${cache}/${VELMORA_WINDEPS_PREFIX}openssl-*_nghttp2-*/.complete")
    if(velmora_windeps_found)
      list(SORT velmora_windeps_found COMPARE NATURAL ORDER DESCENDING)
      list(GET velmora_windeps_found 0 velmora_windeps_stamp)
      get_filename_component(VELMORA_WINDEPS "${velmora_windeps_stamp}" DIRECTORY)
      break()
    endif()
  endforeach()
endif()
# Try-compile projects see the same variable.
set(VELMORA_WINDEPS "${VELMORA_WINDEPS}" CACHE PATH "Cross-built OpenSSL and nghttp2 (include/, lib/)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELMORA_WINDEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${VELMORA_MINGW_TRIPLE})
if(VELMORA_WINDEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH "${VELMORA_WINDEPS}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all wine)
