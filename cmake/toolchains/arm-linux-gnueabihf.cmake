# Raspberry Pi OS 32-bit: ARMv7, hard-float, with Debian's cross compiler
# (g++-arm-linux-gnueabihf).  Pi 1 and Zero (ARMv6) build on the board.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(HW_TRIPLE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${HW_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${HW_TRIPLE}-g++)
# 64-bit time and file offsets keep a board in service past 2038.
set(CMAKE_C_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")

set(CMAKE_FIND_ROOT_PATH /usr/${HW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/${HW_TRIPLE})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
