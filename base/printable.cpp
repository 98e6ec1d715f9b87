// printable_name: the form in which the engine, the launcher and the tools
// print a member name or a path. Names come from archives and other outside
// files, so a control character in one could end a line of a listing and
// forge the next, or reach a terminal as an escape sequence. Such bytes
// are shown escaped instead; every other byte, non-ASCII ones included, is
// printed as it is. A backslash is printed as it is too, so a name that
// itself holds "\n" looks like one with a line feed: it can still forge no
// line.
#include "base/printable.h"

#include <string.h>

// The buffers handed out in turn, so that several names can go into one
// message; each is reused QV_PRINTABLE_SLOTS calls later. They and
// printable_next hold state between calls, and on purpose no reset clears
// them, the engine's included: the launcher and the tools use them too,
// and a reset could hand out a slot that a caller still holds.
static char printable_slots[QV_PRINTABLE_SLOTS][QV_PRINTABLE_SIZE];
// The slot the next call fills.
static unsigned printable_next;

const char *printable_name(const char *name)
{
    static const char hex[] = "0123456789abcdef";
    static const char cut[] = "...";
    char *out = printable_slots[printable_next];
    printable_next = (printable_next + 1) % QV_PRINTABLE_SLOTS;
    if (name == NULL)
        name = "";

    // Room for the longest escape (4 bytes), the cut mark and the NUL.
    const size_t limit = QV_PRINTABLE_SIZE - 4 - (sizeof cut - 1) - 1;
    size_t n = 0;
    for (const unsigned char *p = (const unsigned char *)name; *p != '\0'; p++) {
        unsigned char c = *p;
        if (n > limit) {
            // Longer than any name the engine reads: cut, and say so.
            memcpy(out + n, cut, sizeof cut - 1);
            n += sizeof cut - 1;
            break;
        }
        if (c >= 0x20 && c != 0x7f) {
            out[n++] = (char)c;
            continue;
        }
        out[n++] = '\\';
        if (c == '\n') {
            out[n++] = 'n';
        } else if (c == '\r') {
            out[n++] = 'r';
        } else if (c == '\t') {
            out[n++] = 't';
        } else {
            out[n++] = 'x';
            out[n++] = hex[c >> 4];
            out[n++] = hex[c & 0x0f];
        }
    }
    out[n] = '\0';
    return out;
}
