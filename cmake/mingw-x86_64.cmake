# The 64-bit twin of the Windows program, built from the same sources. The shipped program is the
# 32-bit one (cmake/mingw-i686.cmake); the twin exists so that the Windows code can be run and
# tested under wine on hosts that cannot start 32-bit x86 programs.
#
#   VELMORA_WIN_TRIPLE=x86_64-w64-mingw32 scripts/windeps
#   cmake -S . -B build/win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake -DCMAKE_BUILD_TYPE=Release
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(VELMORA_MINGW_TRIPLE x86_64-w64-mingw32)
set(VELMORA_WINDEPS_PREFIX "x86_64_")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-i686.cmake)
# Debian's wine launcher always picks the 32-bit loader when wine32 is installed; call the 64-bit
# loader by name.
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all WINELOADER=/usr/lib/wine/wine64
  /usr/lib/wine/wine64)
