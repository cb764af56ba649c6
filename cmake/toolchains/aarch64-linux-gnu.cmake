# Raspberry Pi OS 64-bit (Pi 3, 4, 5, Zero 2 W), with Debian's cross
# compiler (g++-aarch64-linux-gnu).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(HW_TRIPLE aarch64-linux-gnu)
set(HW_QEMU qemu-aarch64)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
