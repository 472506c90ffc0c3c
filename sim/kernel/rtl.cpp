/*++
Module: rtl.cpp (simulated platform, kernel)
    Counted-string and memory helpers of the run-time library. Case folding
    covers ASCII only, which is all the names in this system use.
--*/
#include <sim/pool.h>
#include <wdm/rtl.h>

namespace {

// Maps only 'a'..'z' to upper case; every other code unit, including non-ASCII letters, passes
// through unchanged.
WCHAR foldCase(WCHAR c) { return (c >= u'a' && c <= u'z') ? (WCHAR)(c - u'a' + u'A') : c; }

}  // namespace

extern "C" {

// Points the counted string at the caller's text without copying, so that text must outlive it;
// "abc" gives Length 6 and MaximumLength 8.
void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    DestinationString->Buffer = const_cast<PWCH>(SourceString);
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        return;
    }
    size_t n = 0;
    while (SourceString[n] != 0) {
        ++n;
    }
    // Counted lengths are 16-bit byte counts; longer strings are cut as the
    // real routine does (0xFFFC bytes plus the terminator).
    size_t bytes = n * sizeof(WCHAR);
    // 0xFFFC leaves room for the terminator, so MaximumLength tops out at 0xFFFE and still fits in
    // a USHORT.
    if (bytes > 0xFFFC) {
        bytes = 0xFFFC;
    }
    DestinationString->Length = (USHORT)bytes;
    DestinationString->MaximumLength = (USHORT)(bytes + sizeof(WCHAR));
}

void RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString)
{
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        return;
    }
    size_t n = std::strlen(SourceString);
    // Capping at 0xFFFE keeps n + 1 within a USHORT.
    if (n > 0xFFFE) {
        n = 0xFFFE;
    }
    DestinationString->Length = (USHORT)n;
    DestinationString->MaximumLength = (USHORT)(n + 1);
}

void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        return;
    }
    USHORT bytes = SourceString->Length;
    if (bytes > DestinationString->MaximumLength) {
        bytes = DestinationString->MaximumLength;
    }
    // Rounds an odd byte cap down to whole WCHARs: a 10-byte source into MaximumLength 7 copies 6
    // bytes.
    bytes &= (USHORT)~1u;
    if (bytes != 0) {
        std::memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
    }
    DestinationString->Length = bytes;
    // A terminator is written only if it fits; in the 7-byte case it needs 8 bytes and is left
    // off.
    if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength) {
        DestinationString->Buffer[bytes / sizeof(WCHAR)] = 0;
    }
}

// Returns the difference of the first unequal code units, else the length difference, so "ab"
// against "abc" gives -1.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    size_t n1 = String1->Length / sizeof(WCHAR);
    size_t n2 = String2->Length / sizeof(WCHAR);
    size_t n = n1 < n2 ? n1 : n2;
    for (size_t i = 0; i < n; ++i) {
        WCHAR a = String1->Buffer[i];
        WCHAR b = String2->Buffer[i];
        if (CaseInSensitive) {
            a = foldCase(a);
            b = foldCase(b);
        }
        if (a != b) {
            return (LONG)a - (LONG)b;
        }
    }
    return (LONG)n1 - (LONG)n2;
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    // The length check is done first, so strings of different lengths never reach the loop.
    if (String1->Length != String2->Length) {
        return FALSE;
    }
    return RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString)
{
    if (UnicodeString->Buffer != nullptr) {
        ExFreePool(UnicodeString->Buffer);
    }
    // Clearing the fields makes a second free skip ExFreePool.
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = 0;
    UnicodeString->MaximumLength = 0;
}

// Returns how many leading bytes match; this equals Length only when all bytes match, and is 0
// when Length is 0.
SIZE_T RtlCompareMemory(const void* Source1, const void* Source2, SIZE_T Length)
{
    auto a = static_cast<const unsigned char*>(Source1);
    auto b = static_cast<const unsigned char*>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i]) {
        ++i;
    }
    return i;
}

}  // extern "C"
