// Linked in place of glibc's getaddrinfo and freeaddrinfo (--wrap) in the static executable.
// GoogleTest's result streaming is their only caller, and the program does not stream results;
// glibc's lookup in a static executable would need glibc's shared libraries at run time, so the
// linker warns about it on every build.

#include <netdb.h>

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): names --wrap links to
extern "C" int __wrap_getaddrinfo(const char* /*node*/, const char* /*service*/,
                                  const addrinfo* /*hints*/, addrinfo** result) {
    *result = nullptr;
    return EAI_FAIL;
}

extern "C" void __wrap_freeaddrinfo(addrinfo* /*list*/) {}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
