# Cross-compiling for 64-bit Windows with Debian's mingw-w64, posix-threads
# variant (the win32 variant has no std::thread).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Libraries and headers come from the mingw sysroot and the prefixes given
# in CMAKE_PREFIX_PATH; programs (the build's own tools) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run the cross-built programs under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# OpenSSL and libcurl built for mingw by scripts/deps-windows.
set(QM_WINDOWS_DEPS "/var/cache/quillmark-deps/mingw64-current" CACHE PATH
    "Folder holding the mingw builds of OpenSSL (openssl/) and libcurl (curl/)")
