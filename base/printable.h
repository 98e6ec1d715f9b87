// printable_name: the text to print for a member name or a path, shared by
// the engine, the launcher and the tools (base/printable.cpp).
#ifndef QV_BASE_PRINTABLE_H
#define QV_BASE_PRINTABLE_H

// printable_name: the text to print for a member name or a path. Control
// characters (below 0x20, and 0x7f) are escaped, so that a name can neither
// end a line of a listing nor send a terminal an escape sequence: a line
// feed, carriage return and tab show as \n, \r and \t, every other one as
// \x and two lower-case hex digits (ESC as \x1b). Every other byte,
// non-ASCII ones and the backslash included, is printed as it is. Returns
// one of QV_PRINTABLE_SLOTS static buffers, used in turn, so that up to
// that many names can appear in one message; a result is valid until that
// many further calls. Every name the engine reads (at most 1,024 bytes)
// fits; a longer text is cut and ends with "...". A null name gives "".
enum {
    QV_PRINTABLE_SLOTS = 4,
    QV_PRINTABLE_SIZE = 4 * 1024 + 32   // 4 bytes per escaped byte, the cut
                                        // mark and the NUL
};
const char *printable_name(const char *name);

#endif
