// The progress line of qvpack's long commands (create, verify) on a
// terminal (progressline.cpp): one line on standard error, rewritten in
// place, only when standard error is a terminal and --quiet is not given.
#ifndef QV_TOOLS_QVPACK_PROGRESSLINE_H
#define QV_TOOLS_QVPACK_PROGRESSLINE_H

#include <stdint.h>

// Turns the line on when standard error is a terminal and bQuiet is 0,
// else off (every other call then does nothing).
void ProgressLine_Start(int bQuiet);

// Shows "qvpack: WHAT DONE/COUNT NOUN, SIZE of SIZE (P%)" (NOUN may be
// empty; counts with
// thousands separators, the sizes in one unit chosen by nTotalBytes), over
// the line shown before, unless one was shown less than a fifth of a
// second ago.
void ProgressLine_Show(const char *what, uint64_t nDone, uint64_t nCount, const char *noun,
                       uint64_t nDoneBytes, uint64_t nTotalBytes);

// Erases the line (blanks over it, back to its start), so that other
// output can go to the terminal; the next ProgressLine_Show draws it again.
void ProgressLine_Clear(void);

#endif
