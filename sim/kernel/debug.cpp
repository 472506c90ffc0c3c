/*++
Module: debug.cpp (simulated platform, kernel)
    Bug checks, the captured debug output of DbgPrint/DbgPrintEx, and the
    formatter behind them and the bounded string routines, which follows the
    Windows format conventions (32-bit l, wide %S, counted-string %wZ).
--*/
#include "internal.h"

#include <ntstrsafe.h>
#include <sim/registry.h>
#include <wdm/rtl.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {

// Guards the handler slot, both when it is replaced and when bugCheck takes its copy.
std::mutex g_bugCheckLock;
BugCheckHandler& bugCheckHandlerSlot()
{
    // Allocated once and never freed, so it is not destroyed at process exit and a bug check
    // raised while statics are torn down still finds the slot.
    static auto* handler = new BugCheckHandler;
    return *handler;
}

// The captured output is bounded so that a long real-time run cannot grow it
// without limit; tests read far less than this.
constexpr size_t kDebugOutputLimit = 4u << 20;

// The captured text and whether each append is also written to stderr (off until setDebugEcho);
// lock guards both fields.
struct DebugOutput {
    std::mutex lock;
    std::string text;
    bool echo = false;
};
DebugOutput& debugState()
{
    // Never freed, like the handler slot, so late output at exit still has somewhere to go.
    static auto* state = new DebugOutput;
    return *state;
}

void appendDebugOutput(const std::string& text)
{
    DebugOutput& d = debugState();
    std::lock_guard<std::mutex> lock(d.lock);
    d.text += text;
    // Past the limit the oldest part is dropped and only the newest half limit stays: a text of 4
    // MiB plus 10 bytes keeps its last 2 MiB, which leaves room for many appends before the next
    // trim.
    if (d.text.size() > kDebugOutputLimit) {
        d.text.erase(0, d.text.size() - kDebugOutputLimit / 2);
    }
    // Only the new piece is echoed, while the lock is held, so echoes from concurrent callers do
    // not interleave.
    if (d.echo) {
        std::fputs(text.c_str(), stderr);
    }
}

// ---------------------------------------------------------------------------
// Formatter. The format is read as UTF-16 code units; narrow text is widened
// byte by byte and the result narrowed again for narrow outputs (all the text
// in this system is ASCII).
// ---------------------------------------------------------------------------
void appendNarrow(std::u16string& out, const char* s, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        // Going through unsigned char keeps bytes from 0x80 up as code units 0x80 to 0xFF instead
        // of sign-extending them.
        out += (char16_t)(unsigned char)s[i];
    }
}

void appendPadded(std::u16string& out, const std::u16string& text, bool left, int width)
{
    // A width of -1 (none given), or one not above the text's length, adds no padding; "ab" at
    // width 5 gets three spaces, before it when right-aligned and after it with '-'.
    int pad = width > (int)text.size() ? width - (int)text.size() : 0;
    if (!left) {
        out.append((size_t)pad, u' ');
    }
    out += text;
    if (left) {
        out.append((size_t)pad, u' ');
    }
}

// Walks the format once, reading one argument per conversion in order; wideDefault picks what
// plain %c and %s read: the wide printf routines pass true, DbgPrint false. A null format gives an
// empty result.
template <typename CharT>
std::u16string formatWindows(const CharT* format, va_list args, bool wideDefault)
{
    std::u16string out;
    if (format == nullptr) {
        return out;
    }
    for (const CharT* p = format; *p != 0; ++p) {
        if (*p != '%') {
            // The unsigned cast avoids sign extension, as in appendNarrow.
            out += (char16_t)(std::make_unsigned_t<CharT>)*p;
            continue;
        }
        ++p;
        if (*p == '%') {
            out += u'%';
            continue;
        }
        std::string flags;
        // The flags are kept verbatim and reused in the narrow spec handed to snprintf, so "%08lx"
        // becomes "%08llx".
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') {
            flags += (char)*p++;
        }
        int width = -1;
        // A width from '*' is read from the arguments before the value; a negative one means left
        // alignment with its magnitude, so -6 acts as "-6".
        if (*p == '*') {
            width = va_arg(args, int);
            if (width < 0) {
                flags += '-';
                width = -width;
            }
            ++p;
        } else if (*p >= '0' && *p <= '9') {
            width = 0;
            while (*p >= '0' && *p <= '9') {
                width = width * 10 + (*p++ - '0');
            }
        }
        int precision = -1;
        if (*p == '.') {
            ++p;
            precision = 0;
            if (*p == '*') {
                // A negative precision from '*' is kept and then counts as none, since the spec
                // and the string loops only apply a precision that is zero or more.
                precision = va_arg(args, int);
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') {
                    precision = precision * 10 + (*p++ - '0');
                }
            }
        }
        // Length: 0 int, 1 short, 2 char, 3 32-bit (l), 4 64-bit, 5 pointer-sized, 6 size_t.
        int length = 0;
        bool wideFlag = false;
        bool narrowFlag = false;
        // h also forces narrow strings and characters, l and w force wide ones, and ll clears the
        // wide mark since it only sets a 64-bit length; w keeps length 0, so %wd reads an int.
        if (*p == 'h') {
            ++p;
            length = 1;
            narrowFlag = true;
            if (*p == 'h') {
                ++p;
                length = 2;
            }
        } else if (*p == 'l') {
            ++p;
            length = 3;
            wideFlag = true;
            if (*p == 'l') {
                ++p;
                length = 4;
                wideFlag = false;
            }
        } else if (*p == 'w') {
            ++p;
            wideFlag = true;
        } else if (*p == 'I') {
            ++p;
            if (p[0] == '6' && p[1] == '4') {
                p += 2;
                length = 4;
            } else if (p[0] == '3' && p[1] == '2') {
                p += 2;
                length = 3;
            } else {
                length = 5;
            }
        } else if (*p == 'z') {
            ++p;
            length = 6;
        } else if (*p == 'L') {
            // L is accepted and dropped, so %Lf still reads a double.
            ++p;
        }
        const char conv = (char)*p;
        // A format that ends inside a spec, such as a trailing "%" or "%-5", stops here with no
        // output for it and without stepping p past the terminator.
        if (conv == 0) {
            break;
        }
        const bool left = flags.find('-') != std::string::npos;
        std::string spec = "%" + flags;
        if (width >= 0) {
            spec += std::to_string(width);
        }
        if (precision >= 0) {
            spec += "." + std::to_string(precision);
        }
        char buf[128];
        switch (conv) {
        case 'd':
        case 'i': {
            long long v;
            // Values narrower than int arrive promoted to int and are cut back here: %hd with
            // 70000 prints 4464. Length 3 (l) falls to the default and reads an int, as a Windows
            // long is 32 bits.
            switch (length) {
            case 1: v = (short)va_arg(args, int); break;
            case 2: v = (signed char)va_arg(args, int); break;
            case 4: v = va_arg(args, long long); break;
            case 5: v = va_arg(args, intptr_t); break;
            case 6: v = (long long)va_arg(args, ssize_t); break;
            default: v = va_arg(args, int); break;
            }
            std::snprintf(buf, sizeof buf, (spec + "lld").c_str(), v);
            appendNarrow(out, buf, std::strlen(buf));
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            unsigned long long v;
            switch (length) {
            case 1: v = (unsigned short)va_arg(args, unsigned); break;
            case 2: v = (unsigned char)va_arg(args, unsigned); break;
            case 4: v = va_arg(args, unsigned long long); break;
            case 5: v = va_arg(args, uintptr_t); break;
            case 6: v = va_arg(args, size_t); break;
            default: v = va_arg(args, unsigned); break;
            }
            // conv is appended as given, so u, x, X and o keep their meaning and case at the
            // 64-bit length.
            std::snprintf(buf, sizeof buf, (spec + "ll" + conv).c_str(), v);
            appendNarrow(out, buf, std::strlen(buf));
            break;
        }
        // Flags and precision are not used; the width only pads with spaces around the fixed-width
        // digits, 16 of them on a 64-bit build.
        case 'p': {
            // Pointer-width, upper-case hex, zero-padded, as the kernel prints.
            std::snprintf(buf, sizeof buf, "%0*llX", (int)(2 * sizeof(void*)),
                          (unsigned long long)(uintptr_t)va_arg(args, void*));
            appendPadded(out, std::u16string(buf, buf + std::strlen(buf)), left, width);
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G': {
            double v = va_arg(args, double);
            std::snprintf(buf, sizeof buf, (spec + conv).c_str(), v);
            appendNarrow(out, buf, std::strlen(buf));
            break;
        }
        case 'c':
        case 'C': {
            // In DbgPrint %c reads a narrow character unless l or w is given and %C a wide one; in
            // the wide routines %c is wide unless h is given and %C is narrow unless l or w is. A
            // narrow one keeps only the low byte of the int.
            bool wide = conv == 'c' ? (wideFlag || (wideDefault && !narrowFlag)) : (!wideDefault || wideFlag);
            int v = va_arg(args, int);
            std::u16string text(1, wide ? (char16_t)v : (char16_t)(unsigned char)v);
            appendPadded(out, text, left, width);
            break;
        }
        case 's':
        case 'S': {
            // %s follows the %c rule; %S in the wide routines is wide only with l or w, and in
            // DbgPrint wide unless h is given, so DbgPrint("%S", u"ab") reads char16_t units.
            bool wide =
                conv == 's' ? (wideFlag || (wideDefault && !narrowFlag)) : (wideDefault ? wideFlag : !narrowFlag);
            std::u16string text;
            if (wide) {
                auto* s = va_arg(args, const char16_t*);
                if (s == nullptr) {
                    text = u"(null)";
                } else {
                    // Precision caps the units copied, so "%.3s" with "hello" gives "hel" before
                    // any padding.
                    for (size_t i = 0; s[i] != 0 && (precision < 0 || (int)i < precision); ++i) {
                        text += s[i];
                    }
                }
            } else {
                auto* s = va_arg(args, const char*);
                if (s == nullptr) {
                    text = u"(null)";
                } else {
                    for (size_t i = 0; s[i] != 0 && (precision < 0 || (int)i < precision); ++i) {
                        text += (char16_t)(unsigned char)s[i];
                    }
                }
            }
            appendPadded(out, text, left, width);
            break;
        }
        // %wZ (or %lZ) reads a UNICODE_STRING whose Length is in bytes, so a Length of 6 gives
        // three units; %Z reads an ANSI_STRING whose Length counts chars. Neither needs a
        // terminator, and precision is not applied.
        case 'Z': {
            std::u16string text;
            if (wideFlag) {
                auto* s = va_arg(args, PCUNICODE_STRING);
                if (s == nullptr || s->Buffer == nullptr) {
                    text = u"(null)";
                } else {
                    text.assign(s->Buffer, s->Length / sizeof(WCHAR));
                }
            } else {
                auto* s = va_arg(args, PCANSI_STRING);
                if (s == nullptr || s->Buffer == nullptr) {
                    text = u"(null)";
                } else {
                    appendNarrow(text, s->Buffer, s->Length);
                }
            }
            appendPadded(out, text, left, width);
            break;
        }
        case 'n':
            (void)va_arg(args, void*);  // never written: a classic format attack
            break;
        default:
            // An unknown conversion is echoed with its '%' and consumes no argument; its flags,
            // width and precision are dropped.
            out += u'%';
            out += (char16_t)conv;
            break;
        }
    }
    return out;
}

// Keeps at most cch - 1 units plus the terminator: with cch 4 and "hello", dest holds "hel" and
// the result is STATUS_BUFFER_OVERFLOW. For a char dest each unit keeps its low byte. A null dest,
// a zero count or one above NTSTRSAFE_MAX_CCH gives STATUS_INVALID_PARAMETER.
template <typename CharT>
NTSTATUS boundedPrintf(CharT* dest, size_t cch, std::u16string text)
{
    if (dest == nullptr || cch == 0 || cch > NTSTRSAFE_MAX_CCH) {
        if (dest != nullptr && cch != 0 && cch <= NTSTRSAFE_MAX_CCH) {
            dest[0] = 0;
        }
        return STATUS_INVALID_PARAMETER;
    }
    size_t n = text.size();
    NTSTATUS status = STATUS_SUCCESS;
    if (n > cch - 1) {
        n = cch - 1;
        status = STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < n; ++i) {
        dest[i] = (CharT)text[i];
    }
    dest[n] = 0;
    return status;
}

}  // namespace

BugCheckHandler setBugCheckHandler(BugCheckHandler handler)
{
    std::lock_guard<std::mutex> lock(g_bugCheckLock);
    // The current handler is moved out and returned so the caller can put it back later.
    BugCheckHandler previous = std::move(bugCheckHandlerSlot());
    bugCheckHandlerSlot() = std::move(handler);
    return previous;
}

void bugCheck(const std::string& message)
{
    BugCheckHandler handler;
    {
        std::lock_guard<std::mutex> lock(g_bugCheckLock);
        // Copied under the lock and called after it is let go, so a handler that calls
        // setBugCheckHandler does not block on g_bugCheckLock.
        handler = bugCheckHandlerSlot();
    }
    // With a handler installed bugCheck returns to its caller, so code after a bug check still
    // runs; without one the message goes to stderr and the process aborts.
    if (handler) {
        handler(message);
        return;
    }
    std::fprintf(stderr, "\n*** BUG CHECK: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

struct ScopedBugCheckRecorder::State {
    mutable std::mutex lock;
    std::vector<std::string> messages;
};

// The handler captures the raw state pointer. Each recorder restores the handler it replaced, so
// nested recorders have to end in reverse order of creation.
ScopedBugCheckRecorder::ScopedBugCheckRecorder() : m_state(new State)
{
    State* state = m_state;
    m_previous = setBugCheckHandler([state](const std::string& message) {
        std::lock_guard<std::mutex> lock(state->lock);
        state->messages.push_back(message);
    });
}

ScopedBugCheckRecorder::~ScopedBugCheckRecorder()
{
    // The previous handler goes back before the state is deleted, so a later bugCheck no longer
    // reaches the lambda holding the freed pointer.
    setBugCheckHandler(std::move(m_previous));
    delete m_state;
}

std::vector<std::string> ScopedBugCheckRecorder::messages() const
{
    std::lock_guard<std::mutex> lock(m_state->lock);
    return m_state->messages;
}

size_t ScopedBugCheckRecorder::count() const
{
    std::lock_guard<std::mutex> lock(m_state->lock);
    return m_state->messages.size();
}

std::string debugOutput()
{
    DebugOutput& d = debugState();
    std::lock_guard<std::mutex> lock(d.lock);
    return d.text;
}

// Delegates to the detail routine, which internal.h exposes to the other kernel modules.
void clearDebugOutput() { detail::clearDebugOutputState(); }

void setDebugEcho(bool toStderr)
{
    DebugOutput& d = debugState();
    std::lock_guard<std::mutex> lock(d.lock);
    d.echo = toStderr;
}

void detail::clearDebugOutputState()
{
    DebugOutput& d = debugState();
    std::lock_guard<std::mutex> lock(d.lock);
    d.text.clear();
}

}  // namespace sim

namespace {

ULONG printDebug(PCSTR format, va_list args)
{
    // Formats with narrow defaults and stores UTF-8; the status is always STATUS_SUCCESS.
    sim::appendDebugOutput(sim::registry::toUtf8(sim::formatWindows(format, args, false)));
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" {

VOID RtlAssert(PVOID VoidFailedAssertion, PVOID VoidFileName, ULONG LineNumber, PSTR MutableMessage)
{
    (void)MutableMessage;
    // The message argument is ignored; the text reads like "assertion failed: x > 0 at foo.c:12".
    // With a handler installed RtlAssert returns.
    sim::bugCheck(std::string("assertion failed: ") + static_cast<const char*>(VoidFailedAssertion) + " at " +
                  static_cast<const char*>(VoidFileName) + ":" + std::to_string(LineNumber));
}

VOID RtlCheckPageableCode(PCSTR RoutineName)
{
    // self() answers the bus role's record while a thread runs the bus's part at DISPATCH_LEVEL,
    // so pageable code reached from bus work is caught; PASSIVE_LEVEL and APC_LEVEL pass.
    KIRQL irql = sim::detail::self().irql;
    if (irql > APC_LEVEL) {
        sim::bugCheck(std::string("pageable code ") + RoutineName + " ran at IRQL " + std::to_string(irql) +
                      " (paged memory touched at DISPATCH_LEVEL or above)");
    }
}

ULONG DbgPrint(PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    ULONG status = printDebug(Format, args);
    va_end(args);
    return status;
}

ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...)
{
    // Every component and level is captured: tests read what a debugger would show.
    (void)ComponentId;
    (void)Level;
    va_list args;
    va_start(args, Format);
    ULONG status = printDebug(Format, args);
    va_end(args);
    return status;
}

VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR Parameter1, ULONG_PTR Parameter2, ULONG_PTR Parameter3,
                  ULONG_PTR Parameter4)
{
    // 128 bytes hold the text even with all four parameters at 16 hex digits, which comes to 96
    // characters.
    char text[128];
    std::snprintf(text, sizeof text, "KeBugCheckEx 0x%lX (%llX, %llX, %llX, %llX)", (unsigned long)BugCheckCode,
                  (unsigned long long)Parameter1, (unsigned long long)Parameter2, (unsigned long long)Parameter3,
                  (unsigned long long)Parameter4);
    // Returns to the caller when a bug check handler is installed.
    sim::bugCheck(text);
}

NTSTATUS RtlStringCchPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    std::u16string text = sim::formatWindows(pszFormat, args, true);
    va_end(args);
    return sim::boundedPrintf(pszDest, cchDest, std::move(text));
}

NTSTATUS RtlStringCbPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    std::u16string text = sim::formatWindows(pszFormat, args, true);
    va_end(args);
    // The byte count is turned into units and an odd byte is dropped: cbDest 9 gives room for 4
    // units.
    return sim::boundedPrintf(pszDest, cbDest / sizeof(WCHAR), std::move(text));
}

NTSTATUS RtlStringCbPrintfA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    std::u16string text = sim::formatWindows(pszFormat, args, false);
    va_end(args);
    // For narrow text a byte is a char, so cbDest is passed as the count unchanged.
    return sim::boundedPrintf(pszDest, cbDest, std::move(text));
}

}  // extern "C"
