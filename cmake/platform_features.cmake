# Which system calls this build may use, decided by trying them on the target's compiler, never
# by the system's name. Each Linux-only call has a portable POSIX route beside it; the routes
# taken are written to platform_features.hpp. AUTO_PICK_PORTABLE_POSIX takes every portable
# route even where the Linux call exists, so the route macOS and the BSDs take is built and
# tested on Linux too.

option(AUTO_PICK_PORTABLE_POSIX "Take the portable POSIX route everywhere a Linux-only call has one"
       OFF)

include(CheckCXXSymbolExists)
include(CheckCXXSourceCompiles)

# Sets HAVE_<name> to 1 when `symbol` is declared by `headers` (and links, for functions), else 0.
# The probe's own cached answer is kept apart, so switching the option needs no fresh build tree.
macro(platform_feature name symbol headers)
    check_cxx_symbol_exists(${symbol} "${headers}" AUTO_PICK_PROBE_${name})
    if(AUTO_PICK_PROBE_${name} AND NOT AUTO_PICK_PORTABLE_POSIX)
        set(HAVE_${name} 1)
    else()
        set(HAVE_${name} 0)
    endif()
endmacro()

platform_feature(PIPE2 pipe2 "unistd.h;fcntl.h")
platform_feature(GETRANDOM getrandom "sys/random.h")
platform_feature(SIGABBREV_NP sigabbrev_np "string.h")
platform_feature(CHILD_SUBREAPER PR_SET_CHILD_SUBREAPER "sys/prctl.h")
platform_feature(RENAME_NOREPLACE RENAME_NOREPLACE "stdio.h;fcntl.h")
platform_feature(CLOSE_RANGE close_range "unistd.h")
platform_feature(STATX_MNT_ID STATX_MNT_ID "fcntl.h;sys/stat.h")

# The running program, through the system's own call where it has one (macOS, FreeBSD), else
# /proc/self/exe. These are the other systems' own calls, not Linux ones: forcing the portable
# routes leaves them as found (on Linux neither exists, so /proc/self/exe stays).
check_cxx_symbol_exists(_NSGetExecutablePath mach-o/dyld.h AUTO_PICK_PROBE_NS_GET_EXECUTABLE_PATH)
check_cxx_symbol_exists(KERN_PROC_PATHNAME "sys/types.h;sys/sysctl.h"
                        AUTO_PICK_PROBE_KERN_PROC_PATHNAME)
foreach(name NS_GET_EXECUTABLE_PATH KERN_PROC_PATHNAME)
    if(AUTO_PICK_PROBE_${name})
        set(HAVE_${name} 1)
    else()
        set(HAVE_${name} 0)
    endif()
endforeach()

if(AUTO_PICK_PORTABLE_POSIX)
    set(HAVE_FORCED 1)
else()
    set(HAVE_FORCED 0)
endif()

set(AUTO_PICK_PLATFORM_HEADER_DIR ${PROJECT_BINARY_DIR}/platform)
configure_file(${CMAKE_CURRENT_LIST_DIR}/platform_features.hpp.in
               ${AUTO_PICK_PLATFORM_HEADER_DIR}/platform_features.hpp @ONLY)
if(AUTO_PICK_PORTABLE_POSIX)
    message(STATUS "Portable POSIX routes forced on")
endif()
