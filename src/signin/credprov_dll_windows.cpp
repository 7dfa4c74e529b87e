// The credential provider DLL's bytes, carried in the program's read-only data.
#include <cstdint>

#ifndef ORV_CREDPROV_DLL
#error "ORV_CREDPROV_DLL names the built credential provider (src/signin/CMakeLists.txt)"
#endif

asm(".section .rdata,\"dr\"\n"
    ".balign 16\n"
    ".globl orvCredProvDll\n"
    "orvCredProvDll:\n"
    ".incbin \"" ORV_CREDPROV_DLL "\"\n"
    ".globl orvCredProvDllEnd\n"
    "orvCredProvDllEnd:\n"
    ".text\n");
