// The progress line on a terminal: packing and checking take from seconds
// to more than a minute for a large product, so a person at a terminal is
// shown how far it got. The line goes to standard error, is drawn over
// itself with a carriage return at most five times a second, and is erased
// before other output and at the end; a pipe or file gets none of it.
#include "tools/qvpack/progressline.h"

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum {
    LINE_SIZE = 160,          // the longest line drawn, its NUL included
    MIN_INTERVAL_MS = 200     // the least time between two drawings
};

// 1 while the line is on (ProgressLine_Start); the length of what is on the
// terminal now (0: nothing drawn); when it was last drawn, in
// milliseconds of the monotonic clock (0: never).
static int gbProgressOn;
static size_t gnProgressShown;
static uint64_t gnProgressDrawnMs;

void ProgressLine_Start(int bQuiet)
{
    gbProgressOn = !bQuiet && isatty(2);
    gnProgressShown = 0;
    gnProgressDrawnMs = 0;
}

// The monotonic clock in milliseconds.
static uint64_t NowMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

// Writes n with a comma between each group of three digits into out (at
// least 27 bytes: 20 digits and 6 commas). Returns out.
static const char *Grouped(uint64_t n, char *out)
{
    char digits[21];
    int len = snprintf(digits, sizeof digits, "%llu", (unsigned long long)n);
    int at = 0;
    for (int i = 0; i < len; i++) {
        if (i > 0 && (len - i) % 3 == 0)
            out[at++] = ',';
        out[at++] = digits[i];
    }
    out[at] = '\0';
    return out;
}

void ProgressLine_Show(const char *what, uint64_t nDone, uint64_t nCount, const char *noun,
                       uint64_t nDoneBytes, uint64_t nTotalBytes)
{
    if (!gbProgressOn)
        return;
    uint64_t now = NowMs();
    if (gnProgressDrawnMs != 0 && now - gnProgressDrawnMs < MIN_INTERVAL_MS)
        return;
    gnProgressDrawnMs = now;
    // The unit that shows the total with at least two digits.
    uint64_t unit = 1;
    const char *name = "bytes";
    if (nTotalBytes >= 10000000000ull) {
        unit = 1000000000;
        name = "GB";
    } else if (nTotalBytes >= 10000000) {
        unit = 1000000;
        name = "MB";
    } else if (nTotalBytes >= 10000) {
        unit = 1000;
        name = "kB";
    }
    unsigned percent = nTotalBytes ? (unsigned)(nDoneBytes * 100.0 / (double)nTotalBytes) : 100;
    char done[32], count[32], line[LINE_SIZE];
    // Cut to the buffer, which only shortens what is shown.
    int n = snprintf(line, sizeof line, "qvpack: %s %s/%s%s%s, %llu %s of %llu %s (%u%%)", what,
                     Grouped(nDone, done), Grouped(nCount, count), noun[0] ? " " : "", noun,
                     (unsigned long long)(nDoneBytes / unit), name,
                     (unsigned long long)(nTotalBytes / unit), name, percent);
    size_t len = n < 0 ? 0 : (size_t)n < sizeof line ? (size_t)n : sizeof line - 1;
    // Blanks over the rest of a longer line drawn before.
    fprintf(stderr, "\r%s%*s", line, gnProgressShown > len ? (int)(gnProgressShown - len) : 0, "");
    if (gnProgressShown > len)
        fprintf(stderr, "\r%s", line);
    fflush(stderr);
    gnProgressShown = len;
}

void ProgressLine_Clear(void)
{
    if (!gbProgressOn || gnProgressShown == 0)
        return;
    fprintf(stderr, "\r%*s\r", (int)gnProgressShown, "");
    fflush(stderr);
    gnProgressShown = 0;
}
