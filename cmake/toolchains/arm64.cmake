# Debian arm64 (64-bit ARM) cross build: scripts/package.sh arm64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QOR_DEB_ARCH arm64)
set(QOR_TARGET_TRIPLET aarch64-linux-gnu)
set(QOR_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
