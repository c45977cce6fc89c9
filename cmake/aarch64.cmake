# Cross build for 64-bit ARM with Debian's g++-aarch64-linux-gnu; the arm64 libraries come from
# multiarch (/usr/lib/aarch64-linux-gnu). Programs run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
# The arm64 dynamic loader and libraries are installed in the host's multiarch paths.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
