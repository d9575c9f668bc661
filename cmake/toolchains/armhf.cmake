# Debian armhf (32-bit ARM, hard float) cross build: scripts/package.sh armhf.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(QOR_DEB_ARCH armhf)
set(QOR_TARGET_TRIPLET arm-linux-gnueabihf)
set(QOR_QEMU qemu-arm-static)
# Debian 12 builds its armhf libraries with a 32-bit time_t; the agent's own
# code uses a 64-bit one (CMakeLists.txt), and the few files that share a
# structure holding time_t with those libraries are built with theirs.
set(QOR_LIBRARY_TIME_BITS 32 CACHE STRING "Width of time_t in the target's libraries")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
