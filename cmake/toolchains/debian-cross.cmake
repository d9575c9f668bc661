# Shared part of the Debian multiarch cross toolchains: the cross compiler of
# crossbuild-essential-${QOR_DEB_ARCH}, the target's libraries from the
# ${QOR_DEB_ARCH} -dev packages in /usr/lib/${QOR_TARGET_TRIPLET}, and
# user-mode emulation to run what is built. Set QOR_DEB_ARCH,
# QOR_TARGET_TRIPLET, QOR_QEMU and CMAKE_SYSTEM_PROCESSOR, then include this.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${QOR_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QOR_TARGET_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QOR_TARGET_TRIPLET})

# Only the target's .pc files; the host ones would hand out amd64 libraries.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${QOR_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

# Programs (openssl for the test CA) come from the build machine; libraries
# and headers are found through the multiarch directories.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Test discovery, ctest and try_run go through the emulator, named
# explicitly so a machine without binfmt handlers runs them too. The loader
# and libc are the multiarch ones that the target's -dev packages bring in
# (libc6:ARCH in /usr/lib/${QOR_TARGET_TRIPLET}), so the prefix is the root:
# the cross sysroot's loader (/usr/${QOR_TARGET_TRIPLET}) is another glibc
# build than that libc.so.6, and the pair hangs at the first new thread.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/${QOR_QEMU} -L /)

# Names the package's architecture (CPack would take the build machine's).
set(QOR_DEB_ARCHITECTURE ${QOR_DEB_ARCH})
