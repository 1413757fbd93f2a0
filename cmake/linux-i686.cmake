# Linux 32-bit x86 build on an x86-64 Debian host: the host's GCC with -m32 (g++-multilib) and
# OpenSSL, nghttp2 and GoogleTest from Debian's i386 architecture (libssl-dev:i386,
# libnghttp2-dev:i386, libgtest-dev:i386; scripts/setup installs them).
#
#   cmake -S . -B build/i386 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-i686.cmake
#
# Not a cross build: an x86-64 kernel usually runs i386 programs, and the tests run as they are
# (where it cannot, see the end of this file).
# File offsets and times are 64-bit in every 32-bit Linux build (the top-level CMakeLists.txt
# defines _FILE_OFFSET_BITS=64 and _TIME_BITS=64 whenever pointers are 4 bytes).

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
# Flags given as CMAKE_C_FLAGS / CMAKE_CXX_FLAGS / CMAKE_EXE_LINKER_FLAGS on the command line
# replace these: such flags must hold -m32 themselves.
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# Libraries and package files from /usr/lib/i386-linux-gnu, never the host's x86-64 ones.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_SYSTEM_LIBRARY_PATH /usr/lib/i386-linux-gnu /lib/i386-linux-gnu)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
                      /usr/lib/x86_64-linux-gnu/cmake/GTest)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")

# Some hosts (sandboxed kernels without the 32-bit system call layer) cannot start i386
# programs. There the tests and test discovery run them through qemu's user-mode emulator.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  # VELMORA_QEMU=1 in the environment picks qemu even where the kernel can start them.
  set(velmora_i386_native 1)
  if(NOT "$ENV{VELMORA_QEMU}" STREQUAL "1")
    execute_process(COMMAND /lib/ld-linux.so.2 --version RESULT_VARIABLE velmora_i386_native
                    OUTPUT_QUIET ERROR_QUIET)
  endif()
  if(NOT velmora_i386_native EQUAL 0)
    find_program(VELMORA_QEMU_I386 qemu-i386)
    if(NOT VELMORA_QEMU_I386)
      message(FATAL_ERROR "this host cannot run i386 programs and qemu-i386 (qemu-user) is missing")
    endif()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VELMORA_QEMU_I386})
  endif()
endif()
