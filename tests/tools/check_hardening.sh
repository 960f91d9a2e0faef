#!/bin/sh
# Checks that each binary given was built hardened: position independent,
# full RELRO (GNU_RELRO and BIND_NOW), the stack protector, FORTIFY's
# checked functions, and on x86-64 the control-flow protection notes when
# the C library's start files carry them (the linker keeps the notes only
# when every object has them; Debian 12's crt1.o has none).
# Reads the ELF files with readelf (binutils).
set -u
status=0
crt1=$(${CXX:-c++} -print-file-name=crt1.o 2>/dev/null)
cet_possible=no
if [ -f "$crt1" ] && readelf -nW "$crt1" 2>/dev/null | grep -q 'IBT, SHSTK'; then
    cet_possible=yes
fi
fail() {
    echo "$1: $2" >&2
    status=1
}
for binary in "$@"; do
    [ -f "$binary" ] || { fail "$binary" "no such file"; continue; }
    header=$(readelf -h "$binary") || { fail "$binary" "not an ELF file"; continue; }
    echo "$header" | grep -q 'Type:[[:space:]]*DYN' || fail "$binary" "not position independent"
    readelf -lW "$binary" | grep -q GNU_RELRO || fail "$binary" "no RELRO segment"
    readelf -dW "$binary" | grep -Eq 'BIND_NOW|FLAGS.*[[:space:]]NOW' ||
        fail "$binary" "partial RELRO only (not bound now)"
    symbols=$(readelf -sW --dyn-syms "$binary")
    echo "$symbols" | grep -q '__stack_chk_fail' || fail "$binary" "no stack protector"
    echo "$symbols" | grep -Eq '__[a-z]+_chk(@|[[:space:]]|$)' || fail "$binary" "not fortified"
    if [ "$cet_possible" = yes ] && echo "$header" | grep -q 'X86-64'; then
        readelf -nW "$binary" | grep -q 'IBT, SHSTK' ||
            fail "$binary" "no control-flow protection (IBT, SHSTK)"
    fi
    [ "$status" -eq 0 ] && echo "$binary: hardened"
done
exit "$status"
