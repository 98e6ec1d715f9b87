// Finding an existing installation: the text-line reader, the version file
// "$HOME/.qversionrc", the plain file-URL decoding, the network
// installation's "instdb.ins", and FindInstallPath, which puts them
// together. The conversion through the runtime library is in kivlib.cpp.
//
// Lines are read into 1024-byte buffers. A line that does not fit is never
// acted on in part: a key line or SourcePath line that was cut fails its
// lookup, and the rest of such a line is not taken for a line of its own.
#include "patch/patch.h"

#include <dirent.h>
#include <stdlib.h>
#include <string.h>

// Reads one line or, when it does not fit, its first size - 1 characters
// (*pbCut = 1, the rest left in the stream).
static int ReadLinePiece(FILE *fp, char *buf, int size, int *pbCut)
{
    int n = 0;

    *pbCut = 0;
    if (size < 1)
        return 0;
    buf[0] = '\0';
    if (!fp)
        return 0;

    for (;;) {
        int c = getc(fp);
        if (c == EOF)
            break;
        if (c == 0xFF)
            continue;
        if (c == '\r' || c == '\n') {
            int next = getc(fp);
            if (next != '\r' && next != '\n' && next != EOF)
                ungetc(next, fp);
            break;
        }
        if (n == 0 && (c == ' ' || c == '\t'))
            continue;
        if (n == size - 1) {
            // Full: this character begins the rest of the line, which
            // stays in the stream for the next call.
            ungetc(c, fp);
            *pbCut = 1;
            break;
        }
        buf[n++] = (char)c;
    }
    buf[n] = '\0';
    return n;
}

int ReadLine(FILE *fp, char *buf, int size)
{
    int bCut;
    return ReadLinePiece(fp, buf, size, &bCut);
}

int ReadWholeLine(FILE *fp, char *buf, int size, int *pbCut)
{
    int n = ReadLinePiece(fp, buf, size, pbCut);
    if (*pbCut) {
        char rest[QV_PATH_SIZE];
        int bMore;
        do
            ReadLinePiece(fp, rest, sizeof rest, &bMore);
        while (bMore);
    }
    return n;
}

int GetHomeDir(char *buf)
{
    const char *home = getenv("HOME");
    if (!home)
        return 0;
    size_t len = strlen(home);
    if (len + 1 > QV_PATH_SIZE)
        return 0;
    memcpy(buf, home, len + 1);
    return 1;
}

// Returns the value part of line when it is a line for key (key, optional
// blanks, '='), else null.
static const char *MatchKey(const char *line, const char *key)
{
    size_t keyLen = strlen(key);
    if (strncmp(line, key, keyLen) != 0)
        return 0;
    const char *p = line + keyLen;
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p != '=')
        return 0;
    return p + 1;
}

int ReadStringFromProfile(const char *path, const char *section, const char *key, char *out)
{
    char header[QV_PATH_SIZE];
    char line[QV_PATH_SIZE];
    int n = snprintf(header, sizeof header, "[%s]", section);
    if (n < 0 || (size_t)n >= sizeof header)
        return 0;

    FILE *fp = fopen(path, "r");
    if (!fp)
        return 0;

    int bInSection = 0;
    int result = 0;
    do {
        int bCut;
        ReadWholeLine(fp, line, sizeof line, &bCut);
        if (line[0] == '[') {
            if (bInSection)
                break;
            if (strncmp(line, header, (size_t)n) == 0)
                bInSection = 1;
            continue;
        }
        if (!bInSection)
            continue;
        const char *value = MatchKey(line, key);
        if (!value)
            continue;
        if (bCut)
            break;  // the value does not fit the caller's buffer
        // The value is part of line, so it fits out (QV_PATH_SIZE bytes).
        memmove(out, value, strlen(value) + 1);
        result = 1;
        break;
    } while (!feof(fp) && !ferror(fp));

    fclose(fp);
    return result;
}

static int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int unEscapeStr(const char *text, char *out)
{
    size_t o = 0;

    while (*text == ' ')
        text++;
    if (strncmp(text, "file://", 7) == 0)
        text += 7;

    for (; *text; text++) {
        char c = *text;
        if (c == '\r' || c == '\n')
            continue;
        if (c == '%') {
            int hi = HexValue(text[1]);
            int lo = hi < 0 ? -1 : HexValue(text[2]);
            if (lo >= 0) {
                c = (char)(hi * 16 + lo);
                text += 2;
            }
            // Otherwise the '%' is an ordinary character.
        }
        if (o + 1 >= QV_PATH_SIZE) {
            out[0] = '\0';
            return 0;
        }
        out[o++] = c;
    }
    out[o] = '\0';
    return 1;
}

int ReadInstDBInf(const char *instPath, char *out)
{
    char path[QV_PATH_SIZE];
    char line[QV_PATH_SIZE];
    int n = snprintf(path, sizeof path, "%s/%s", instPath, "instdb.ins");
    if (n < 0 || (size_t)n >= sizeof path)
        return 0;

    FILE *fp = fopen(path, "r");
    if (!fp)
        return 0;

    int result = 0;
    do {
        int bCut;
        ReadWholeLine(fp, line, sizeof line, &bCut);
        if (strcmp(line, "End") == 0)
            break;
        if (strncmp(line, "SourcePath", 10) != 0)
            continue;
        if (bCut)
            break;  // the path would be cut: no usable SourcePath
        const char *first = strchr(line, '"');
        const char *last = strrchr(line, '"');
        if (first && last != first) {
            size_t len = (size_t)(last - first - 1);
            memcpy(out, first + 1, len);  // shorter than line: fits
            out[len] = '\0';
            result = 1;
        }
        break;
    } while (!feof(fp) && !ferror(fp));

    fclose(fp);
    return result;
}

int OpensAsDirectory(const char *path)
{
    DIR *d = opendir(path);
    if (!d)
        return 0;
    closedir(d);
    return 1;
}

int ProgramDirOf(const char *base, char *out)
{
    char candidate[QV_PATH_SIZE];
    int n = snprintf(candidate, sizeof candidate, "%s/program", base);
    if (n < 0 || (size_t)n >= sizeof candidate)
        return 0;
    if (!OpensAsDirectory(candidate))
        return 0;
    memcpy(out, candidate, (size_t)n + 1);
    return 1;
}

int FindInstallPath(const char *libDir, int libDirFd, const char *product, char *out)
{
    char home[QV_PATH_SIZE];
    char versionFile[QV_PATH_SIZE];
    char value[QV_PATH_SIZE];
    char installPath[QV_PATH_SIZE];
    char sourcePath[QV_PATH_SIZE];

    if (!GetHomeDir(home))
        return 0;
    int n = snprintf(versionFile, sizeof versionFile, "%s/%s", home, ".qversionrc");
    if (n < 0 || (size_t)n >= sizeof versionFile)
        return 0;
    if (!ReadStringFromProfile(versionFile, "Versions", product, value))
        return 0;
    if (!GetSystemPathFromFileURL(libDir, libDirFd, value, installPath) &&
        !unEscapeStr(value, installPath))
        return 0;

    if (ReadInstDBInf(installPath, sourcePath) && ProgramDirOf(sourcePath, out))
        return 1;
    return ProgramDirOf(installPath, out);
}
