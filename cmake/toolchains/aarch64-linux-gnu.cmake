# Cross build for 64-bit Arm Linux with Debian's cross compiler, against the arm64 libraries
# that Debian's multiarch packages install beside the build machine's own
# (/usr/lib/aarch64-linux-gnu, /usr/include/aarch64-linux-gnu). Tests and tools built here run
# under user-mode emulation; qemu finds the arm64 loader and libraries under / (libc6:arm64,
# libstdc++6:arm64), not under the cross toolchain's /usr/aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Pointer authentication with the implementation-defined algorithm, as the board's qemu does:
# return addresses are still signed and checked, but a test run by hand takes seconds where the
# architected QARMA5 took minutes (11 s against 117 for the slowest, whose time-out is 120).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -cpu max,pauth-impdef=on -L /)

# pkg-config must describe the arm64 libraries, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
