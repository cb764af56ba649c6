# Raspberry Pi OS 32-bit: ARMv7, hard-float, with Debian's cross compiler
# (g++-arm-linux-gnueabihf).  Pi 1 and Zero (ARMv6) build on the board.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(HW_TRIPLE arm-linux-gnueabihf)
set(HW_QEMU qemu-arm)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
# 64-bit time and file offsets keep a board in service past 2038.
set(CMAKE_C_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
