# Cross build for the module: 32-bit ARM hard-float Linux (Debian armhf).
# Compilers from crossbuild-essential-armhf; libraries (Boost, spdlog, fmt,
# OpenSSL, GoogleTest) from Debian's armhf multiarch packages, which install
# beside the host's under /usr/lib/arm-linux-gnueabihf and /usr/include.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(LH_ARM_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${LH_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${LH_ARM_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${LH_ARM_TRIPLE})

# Look for libraries and packages only in the armhf locations; programs
# (qemu, python) come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${LH_ARM_TRIPLE} /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# glibc's 64-bit time_t and file offsets on a 32-bit target: the board's
# time sentences and the system clock can pass 19 January 2038, and
# recordings can pass 2 GiB. The libraries linked as shared objects
# (libstdc++, OpenSSL) take no time_t across their interfaces we use.
set(CMAKE_C_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
# -Wno-psabi: GCC's note that std::vector iterators are passed differently
# since GCC 7.1 concerns mixing objects built by GCC 6 and older; everything
# here is built by one compiler.
set(CMAKE_CXX_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64 -Wno-psabi")

# Test programs (gtest discovery and ctest) run under user-mode qemu with
# the armhf loader and C library of the cross toolchain. LD_LIBRARY_PATH
# keeps the C library next to that loader: the loader otherwise prefers
# the multiarch copy in /lib/arm-linux-gnueabihf (libc6:armhf, another
# patch level), and a loader and C library of different builds crash at
# the first thread. OpenSSL is found in /usr/lib/arm-linux-gnueabihf
# through the host path. No binfmt registration is needed or made.
set(CMAKE_CROSSCOMPILING_EMULATOR
    qemu-arm -L /usr/${LH_ARM_TRIPLE} -E LD_LIBRARY_PATH=/usr/${LH_ARM_TRIPLE}/lib)

# pkg-config (FindOpenSSL asks it first) must see the armhf .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${LH_ARM_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
