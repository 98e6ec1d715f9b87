// The stand-in runtime library: Unicode and byte string records, the
// conversion of a "file://" URL into a local path, the locale's text
// encoding and the conversion of UTF-16 text into that encoding. What the
// launcher relies on, the string layout and the identifiers are in kiv.h.
#include "standin/libkiv/kiv.h"

#include <stdlib.h>
#include <string.h>

static int32_t gnLiveStrings;     // records made and not yet freed
static uint32_t gnLastFlags;      // flag word of the last bol_uString2String
static uint16_t gnLastEncoding;   // encoding of the last bol_uString2String

static KivUString *NewUString(int32_t length)
{
    KivUString *s = (KivUString *)malloc(sizeof(KivUString) + (size_t)length * sizeof(uint16_t));
    if (!s)
        return 0;
    s->refCount = 1;
    s->length = length;
    s->buffer[length] = 0;
    gnLiveStrings++;
    return s;
}

static KivString *NewString(int32_t length)
{
    KivString *s = (KivString *)malloc(sizeof(KivString) + (size_t)length);
    if (!s)
        return 0;
    s->refCount = 1;
    s->length = length;
    s->buffer[length] = '\0';
    gnLiveStrings++;
    return s;
}

extern "C" void bol_uString_newFromAscii(KivUString **ppNew, const char *ascii)
{
    *ppNew = 0;
    if (!ascii)
        return;
    size_t len = strlen(ascii);
    if (len > 0x7FFFFFF)
        return;
    for (size_t i = 0; i < len; i++)
        if ((unsigned char)ascii[i] > 0x7F)
            return;
    KivUString *s = NewUString((int32_t)len);
    if (!s)
        return;
    for (size_t i = 0; i < len; i++)
        s->buffer[i] = (uint16_t)(unsigned char)ascii[i];
    *ppNew = s;
}

extern "C" void bol_uString_release(KivUString *pString)
{
    if (pString && --pString->refCount == 0) {
        free(pString);
        gnLiveStrings--;
    }
}

extern "C" void bol_string_release(KivString *pString)
{
    if (pString && --pString->refCount == 0) {
        free(pString);
        gnLiveStrings--;
    }
}

static int HexValue(uint16_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

static int LowerAscii(uint16_t c)
{
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

// 1 when the n units at s equal the ASCII text word, compared without case.
static int EqualsNoCase(const uint16_t *s, int32_t n, const char *word)
{
    int32_t i = 0;
    for (; i < n && word[i]; i++)
        if (LowerAscii(s[i]) != LowerAscii((unsigned char)word[i]))
            return 0;
    return i == n && word[i] == '\0';
}

// Decodes the UTF-8 bytes in[0..n) into UTF-16 units out (room for n);
// returns the number of units, or -1 when the bytes are not UTF-8.
static int32_t DecodeUtf8(const unsigned char *in, int32_t n, uint16_t *out)
{
    int32_t o = 0;
    for (int32_t i = 0; i < n;) {
        uint32_t c = in[i];
        int follow;
        uint32_t min;
        if (c < 0x80) {
            follow = 0;
            min = 0;
        } else if ((c & 0xE0) == 0xC0) {
            follow = 1;
            c &= 0x1F;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            follow = 2;
            c &= 0x0F;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            follow = 3;
            c &= 0x07;
            min = 0x10000;
        } else {
            return -1;
        }
        if (follow > n - 1 - i)
            return -1;  // the sequence runs past the end
        for (int k = 1; k <= follow; k++) {
            if ((in[i + k] & 0xC0) != 0x80)
                return -1;
            c = (c << 6) | (in[i + k] & 0x3F);
        }
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return -1;
        i += follow + 1;
        if (c >= 0x10000) {
            c -= 0x10000;
            out[o++] = (uint16_t)(0xD800 | (c >> 10));
            out[o++] = (uint16_t)(0xDC00 | (c & 0x3FF));
        } else {
            out[o++] = (uint16_t)c;
        }
    }
    return o;
}

// Decodes the percent escapes of the path part in[0..n) into bytes out
// (room for n). Returns the number of bytes, or -1 when the path is
// malformed.
static int32_t UnescapePath(const uint16_t *in, int32_t n, unsigned char *out)
{
    int32_t o = 0;
    for (int32_t i = 0; i < n; i++) {
        uint16_t c = in[i];
        if (c == '%') {
            int hi = i + 1 < n ? HexValue(in[i + 1]) : -1;
            int lo = i + 2 < n ? HexValue(in[i + 2]) : -1;
            if (hi < 0 || lo < 0)
                return -1;
            int b = hi * 16 + lo;
            if (b == 0)
                return -1;  // a zero byte cannot stand in a path
            out[o++] = (unsigned char)b;
            i += 2;
            continue;
        }
        // Blanks, control characters and non-ASCII must be escaped; a query
        // or fragment has no meaning for a local file.
        if (c <= 0x20 || c >= 0x7F || c == '?' || c == '#')
            return -1;
        out[o++] = (unsigned char)c;
    }
    return o;
}

extern "C" int32_t pum_getSystemPathFromFileURL(KivUString *url, KivUString **ppPath)
{
    *ppPath = 0;
    if (!url || url->length < 7 || !EqualsNoCase(url->buffer, 7, "file://"))
        return KIV_PATH_INVALID;

    const uint16_t *u = url->buffer;
    int32_t n = url->length;
    int32_t i = 7;
    while (i < n && u[i] != '/')
        i++;
    int32_t hostLen = i - 7;
    if (hostLen != 0 && !EqualsNoCase(u + 7, hostLen, "localhost"))
        return KIV_PATH_NOT_LOCAL;
    if (i == n)
        return KIV_PATH_INVALID;  // no path after the host

    unsigned char *bytes = (unsigned char *)malloc((size_t)(n - i));
    uint16_t *units = (uint16_t *)malloc((size_t)(n - i) * sizeof(uint16_t));
    int32_t result = KIV_PATH_NO_MEMORY;
    if (bytes && units) {
        result = KIV_PATH_INVALID;
        int32_t nBytes = UnescapePath(u + i, n - i, bytes);
        int32_t nUnits = nBytes < 0 ? -1 : DecodeUtf8(bytes, nBytes, units);
        if (nUnits >= 0) {
            KivUString *path = NewUString(nUnits);
            if (path) {
                memcpy(path->buffer, units, (size_t)nUnits * sizeof(uint16_t));
                *ppPath = path;
                result = KIV_PATH_OK;
            } else {
                result = KIV_PATH_NO_MEMORY;
            }
        }
    }
    free(bytes);
    free(units);
    return result;
}

#ifndef KIV_OMIT_TEXT_ENCODING
// The locale that decides the character type: LC_ALL, LC_CTYPE, LANG.
static const char *LocaleName(void)
{
    static const char *const vars[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    for (const char *v : vars) {
        const char *value = getenv(v);
        if (value && value[0])
            return value;
    }
    return "C";
}

extern "C" uint16_t pum_getThreadTextEncoding(void)
{
    const char *name = LocaleName();
    if (strcmp(name, "C") == 0 || strcmp(name, "POSIX") == 0)
        return KIV_ENCODING_ASCII;
    const char *dot = strchr(name, '.');
    if (!dot)
        return KIV_ENCODING_ISO_8859_1;

    char codeset[32];
    size_t n = 0;
    for (const char *p = dot + 1; *p && *p != '@'; p++) {
        if (*p == '-' || *p == '_')
            continue;
        if (n + 1 >= sizeof codeset)
            return KIV_ENCODING_UNKNOWN;
        char c = *p;
        codeset[n++] = (c >= 'A' && c <= 'Z') ? (char)(c + ('a' - 'A')) : c;
    }
    codeset[n] = '\0';

    if (strcmp(codeset, "utf8") == 0)
        return KIV_ENCODING_UTF8;
    if (strcmp(codeset, "iso88591") == 0 || strcmp(codeset, "latin1") == 0)
        return KIV_ENCODING_ISO_8859_1;
    if (strcmp(codeset, "ascii") == 0 || strcmp(codeset, "usascii") == 0 ||
        strcmp(codeset, "ansix3.41968") == 0)
        return KIV_ENCODING_ASCII;
    return KIV_ENCODING_UNKNOWN;
}
#endif

// Bytes that unit (and, for a surrogate pair, the next unit) takes in
// encoding, with *pUnits set to the units used; 0 when it cannot be written.
static int EncodedLength(const uint16_t *chars, int32_t left, uint16_t encoding, int *pUnits)
{
    uint16_t c = chars[0];
    *pUnits = 1;
    switch (encoding) {
    case KIV_ENCODING_ASCII:
        return c <= 0x7F ? 1 : 0;
    case KIV_ENCODING_ISO_8859_1:
        return c <= 0xFF ? 1 : 0;
    case KIV_ENCODING_UTF8:
        if (c < 0x80)
            return 1;
        if (c < 0x800)
            return 2;
        if (c >= 0xDC00 && c <= 0xDFFF)
            return 0;  // a low surrogate without its high one
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (left < 2 || chars[1] < 0xDC00 || chars[1] > 0xDFFF)
                return 0;
            *pUnits = 2;
            return 4;
        }
        return 3;
    default:
        return 0;
    }
}

extern "C" void bol_uString2String(KivString **ppNew, const uint16_t *chars, int32_t length,
                                   uint16_t encoding, uint32_t flags)
{
    *ppNew = 0;
    gnLastFlags = flags;
    gnLastEncoding = encoding;
    if (length < 0 || (length > 0 && !chars))
        return;

    int64_t total = 0;
    for (int32_t i = 0; i < length;) {
        int units;
        int bytes = EncodedLength(chars + i, length - i, encoding, &units);
        if (bytes == 0)
            return;
        total += bytes;
        i += units;
    }
    if (total > 0x7FFFFFF)
        return;

    KivString *s = NewString((int32_t)total);
    if (!s)
        return;
    unsigned char *out = (unsigned char *)s->buffer;
    for (int32_t i = 0; i < length;) {
        int units;
        int bytes = EncodedLength(chars + i, length - i, encoding, &units);
        uint32_t c = chars[i];
        if (units == 2)
            c = 0x10000 + (((c - 0xD800) << 10) | (uint32_t)(chars[i + 1] - 0xDC00));
        switch (bytes) {
        case 1:
            *out++ = (unsigned char)c;
            break;
        case 2:
            *out++ = (unsigned char)(0xC0 | (c >> 6));
            *out++ = (unsigned char)(0x80 | (c & 0x3F));
            break;
        case 3:
            *out++ = (unsigned char)(0xE0 | (c >> 12));
            *out++ = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
            *out++ = (unsigned char)(0x80 | (c & 0x3F));
            break;
        default:
            *out++ = (unsigned char)(0xF0 | (c >> 18));
            *out++ = (unsigned char)(0x80 | ((c >> 12) & 0x3F));
            *out++ = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
            *out++ = (unsigned char)(0x80 | (c & 0x3F));
            break;
        }
        i += units;
    }
    *ppNew = s;
}

extern "C" int32_t standin_kiv_liveStrings(void)
{
    return gnLiveStrings;
}

extern "C" uint32_t standin_kiv_lastFlags(void)
{
    return gnLastFlags;
}

extern "C" uint16_t standin_kiv_lastEncoding(void)
{
    return gnLastEncoding;
}
