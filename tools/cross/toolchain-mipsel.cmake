# toolchain-mipsel: the user space for the board's 32-bit little-endian MIPS,
# built in the mipsel build root (tools/cross/setup) against its multiarch
# libraries; target programs run there through the root's user-mode emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel-static)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/mipsel-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# The cross package's kernel headers (older than the build machine's) still
# spell the GNU keyword typeof in their alignment macros, which C++20 without
# extensions lacks.
set(CMAKE_CXX_FLAGS_INIT "-Dtypeof=__typeof__")
