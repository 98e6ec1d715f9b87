// The stand-in for the product's runtime library "libkiv.so.3.0.1": the six
// functions the launcher calls to turn a "file://" URL into a local path,
// and what the tests ask it about afterwards.
//
// Strings are heap records: a 32-bit reference count (1 when made), a
// 32-bit length in characters, then the characters and a terminating zero
// unit: 16-bit units (UTF-16) in a Unicode string, bytes in a byte string.
// Handles are pointers to the records; a failed call stores a null handle.
//
// Text encoding identifiers (16-bit), reported by pum_getThreadTextEncoding
// and understood by bol_uString2String:
//   KIV_ENCODING_UNKNOWN    0  the locale names a code set this library
//                              does not know; no conversion succeeds
//   KIV_ENCODING_ASCII      1  US-ASCII: the "C" and "POSIX" locales
//   KIV_ENCODING_ISO_8859_1 2  ISO-8859-1 (Latin-1); also a locale name
//                              without a code set other than C/POSIX
//   KIV_ENCODING_UTF8       3  UTF-8
// The locale is the first non-empty one of LC_ALL, LC_CTYPE and LANG; its
// code set is the part after '.' up to an '@', compared without case and
// without '-' and '_' ("UTF-8", "utf8", "ISO-8859-1", "iso88591",
// "latin1"). No locale at all counts as "C".
//
// The conversion flag word is passed through: it is recorded for
// standin_kiv_lastFlags and changes nothing. A character the target
// encoding cannot represent (or a lone surrogate) fails the conversion.
//
// Result codes of pum_getSystemPathFromFileURL.
#ifndef QV_STANDIN_LIBKIV_KIV_H
#define QV_STANDIN_LIBKIV_KIV_H

#include <stdint.h>

enum {
    KIV_ENCODING_UNKNOWN = 0,
    KIV_ENCODING_ASCII = 1,
    KIV_ENCODING_ISO_8859_1 = 2,
    KIV_ENCODING_UTF8 = 3
};

enum {
    KIV_PATH_OK = 0,          // the local path was stored
    KIV_PATH_INVALID = 1,     // not a "file://" URL, or malformed: a bad
                              // escape, a character a URL cannot hold, no
                              // absolute path, a query or fragment, an
                              // escaped zero or bytes that are not UTF-8
    KIV_PATH_NOT_LOCAL = 2,   // a host other than "" and "localhost"
    KIV_PATH_NO_MEMORY = 3
};

struct KivUString {
    int32_t refCount;
    int32_t length;        // characters, without the terminating zero
    uint16_t buffer[1];    // length units and a zero unit
};

struct KivString {
    int32_t refCount;
    int32_t length;        // bytes, without the terminating zero
    char buffer[1];        // length bytes and a zero byte
};

extern "C" {

// Stores in *ppNew a new byte string: the length units at chars converted to
// encoding; null when a unit cannot be represented or the encoding is
// unknown. flags is recorded and otherwise ignored.
void bol_uString2String(KivString **ppNew, const uint16_t *chars, int32_t length, uint16_t encoding,
                        uint32_t flags);

// Stores in *ppNew a new Unicode string holding the ASCII text ascii; null
// when ascii is null or holds a byte above 0x7F.
void bol_uString_newFromAscii(KivUString **ppNew, const char *ascii);

// Stores in *ppPath the local path of the "file://" URL url (empty host or
// "localhost", percent escapes decoded, UTF-8 decoded into UTF-16) and
// returns KIV_PATH_OK; otherwise stores null and returns another
// KIV_PATH_ code.
int32_t pum_getSystemPathFromFileURL(KivUString *url, KivUString **ppPath);

// Returns the KIV_ENCODING_ identifier of the locale's code set.
uint16_t pum_getThreadTextEncoding(void);

// Drop one reference; the record is freed at 0. Null is ignored.
void bol_string_release(KivString *pString);
void bol_uString_release(KivUString *pString);

// For the tests: the number of strings made and not yet freed, and the flag
// word and encoding of the last bol_uString2String call.
int32_t standin_kiv_liveStrings(void);
uint32_t standin_kiv_lastFlags(void);
uint16_t standin_kiv_lastEncoding(void);
}

#endif
