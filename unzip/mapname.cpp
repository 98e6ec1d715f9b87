// Name mapping and pattern matching.
//
// mapname turns a member name as stored in the archive into the path under
// which the member is written, relative to the current directory, creating
// the directories on the way. It never lets a member reach outside the
// current directory: a ".." component is refused, a name starting with "/"
// begins with an empty component that cannot be created, and a component
// that is a symbolic link (for instance one that an earlier member of the
// same archive created) is refused like one that is not a directory, so no
// member is ever written through a link.
//
// Names made on Unix and macOS are taken as they are; for the other hosts
// a ";" starts a version suffix that is dropped, and "[...]" and "<...>"
// are directory syntax of another system, dropped too.
//
// match decides whether a member name matches a selection pattern with "*",
// "?" and character sets ("[a-z]", negated by a leading "!" or "^").
#include "unzip/unzip_internal.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

// Writes the error for a directory on the way that cannot be used (path)
// and the member it belongs to, frees the path buffer. Returns 3.
static int mapname_unable(char *path, const char *why)
{
    if (why)
        fprintf(stderr, "%s: %s", printable_name(path), why);
    else
        fprintf(stderr, "mapname:  %s exists but is not a directory", printable_name(path));
    free(path);
    fprintf(stderr, "mapame:  unable to process [%s]", printable_name(filename));
    return 3;
}

int mapname(int create_dirs)
{
    size_t namelen = strlen(filename);
    size_t pathsize = namelen + 3;
    char *path = NULL;                  // directories built so far, "/" after each
    size_t pathlen = 0;
    char comp[FILNAMSIZ + 1];           // the current component
    size_t complen = 0;
    int quoting = 0;                    // the next character is taken unchanged
    char skip_to = 0;                   // dropping characters up to this one
    int foreign_syntax = !pInfo->unix_names;   // ";", "[", "<" are syntax

    if (!jflag) {
        path = (char *)malloc(pathsize);
        if (!path) {
            fprintf(stderr, "mapname:  out of memory [%s]", printable_name(filename));
            return 3;
        }
        path[0] = '\0';
    }

    for (const char *cp = filename; *cp; cp++) {
        unsigned char c = (unsigned char)*cp;
        int separator = (c == '/' || c == '\\');

        if (quoting && c != '/') {
            // A quoted character is kept, except a slash: a slash inside a
            // component would turn the component into a path of its own
            // and slip past the ".." check below.
            quoting = 0;
            if (complen < sizeof(comp) - 1)
                comp[complen++] = (char)c;
            continue;
        }
        quoting = 0;
        if (skip_to) {
            if (c == (unsigned char)skip_to)
                skip_to = 0;
            continue;
        }
        if (c == 0x16) {
            quoting = 1;
            continue;
        }
        if (foreign_syntax) {
            if (c == ';')
                break;                  // version suffix: drop the rest
            if (c == '<') {
                skip_to = '>';
                continue;
            }
            if (c == '[') {
                skip_to = ']';
                continue;
            }
        }
        if (!separator) {
            if ((c >= 0x20 && c <= 0x7E) || (c >= 0x80 && c <= 0xFE)) {
                if (complen < sizeof(comp) - 1)
                    comp[complen++] = (char)c;
            }
            continue;
        }

        // End of a component.
        comp[complen] = '\0';
        if (!jflag) {
            if (strcmp(comp, "..") == 0) {
                fprintf(stderr, "mapname:  conversion of [%s] failed", printable_name(filename));
                free(path);
                return 3;
            }
            if (pathlen + complen + 1 + 1 > pathsize) {
                // Cannot happen: the path never grows faster than the name.
                fprintf(stderr, "mapname:  conversion of [%s] failed", printable_name(filename));
                free(path);
                return 3;
            }
            memcpy(path + pathlen, comp, complen + 1);
            pathlen += complen;
            // lstat, not stat: a symbolic link on the way is refused below
            // instead of being followed to wherever it points.
            if (lstat(path, &statbuf) != 0) {
                if (!create_dirs) {
                    free(path);
                    return 2;
                }
                if (mkdir(path, 0777) != 0)
                    return mapname_unable(path, strerror(errno));
            } else if (!S_ISDIR(statbuf.st_mode)) {
                return mapname_unable(path, NULL);
            }
            path[pathlen++] = '/';
            path[pathlen] = '\0';
        }
        complen = 0;
    }
    comp[complen] = '\0';

    if (namelen > 0 && filename[namelen - 1] == '/') {
        free(path);
        return 2;                       // a directory entry
    }
    if (complen == 0 || strcmp(comp, "..") == 0) {
        // Nothing left to name a file with; ".." as the last component
        // would name the directory above the target.
        fprintf(stderr, "mapname:  conversion of [%s] failed", printable_name(filename));
        free(path);
        return 3;
    }
    if (jflag) {
        memcpy(filename, comp, complen + 1);
    } else {
        if (pathlen + complen + 1 > sizeof(filename)) {
            fprintf(stderr, "mapname:  conversion of [%s] failed", printable_name(filename));
            free(path);
            return 3;
        }
        memcpy(filename, path, pathlen);
        memcpy(filename + pathlen, comp, complen + 1);
        free(path);
    }
    return 0;
}

// Scans the character set that starts at *pp (at its "["), testing c.
// On return *pp stands at the closing "]". Returns 0 when the set decides
// for the character (admitted, or refused by negation), 4 when it refuses
// it, 6 when the set is malformed.
static int match_set(const char **pp, char c)
{
    const char *q = *pp + 1;
    int negated = 0;
    int found = 0;

    if (*q == '!' || *q == '^') {
        negated = 1;
        q++;
    }
    if (*q == ']')
        return 6;                       // empty set
    for (;;) {
        signed char lo, hi;
        if (*q == '\0')
            return 6;                   // pattern ends inside the set
        if (*q == ']')
            break;
        if (*q == '\\') {
            q++;
            if (*q == '\0')
                return 6;
        }
        lo = (signed char)*q++;
        hi = lo;
        if (*q == '-') {
            q++;
            if (*q == '\0' || *q == ']')
                return 6;               // range without its second character
            if (*q == '\\') {
                q++;
                if (*q == '\0')
                    return 6;
            }
            hi = (signed char)*q++;
        }
        if (lo > hi) {
            signed char t = lo;
            lo = hi;
            hi = t;
        }
        if ((signed char)c >= lo && (signed char)c <= hi) {
            found = 1;
            break;
        }
    }
    if (negated == found)
        return 4;
    if (found) {
        // Pass over the rest of the set.
        while (*q != ']') {
            if (*q == '\0')
                return 6;
            if (*q == '\\') {
                q++;
                if (*q == '\0')
                    return 6;
            }
            q++;
        }
    }
    *pp = q;
    return 0;
}

int match_star_tail(const char *p, const char *t)
{
    char c;

    while (*p == '*' || *p == '?') {
        if (*p == '?') {
            if (*t == '\0')
                return 3;
            t++;
        }
        p++;
    }
    if (*p == '\0')
        return 1;
    c = *p;
    for (;;) {
        int r = 0;
        if (c == *t || c == '[')
            r = match_pattern_core(p, t);
        if (*t == '\0')
            return 3;
        if (r == 1 || r == 3 || r == 6)
            return r;
        t++;
    }
}

int match_pattern_core(const char *p, const char *t)
{
    int lower = pInfo != NULL && pInfo->lowercase;

    while (*p) {
        if (*t == '\0')
            return (p[0] == '*' && p[1] == '\0') ? 1 : 3;
        if (*p == '*')
            return match_star_tail(p, t);
        if (*p == '[') {
            int r = match_set(&p, *t);
            if (r != 0)
                return r;
        } else if (*p != '?') {
            char c = *p;
            if (lower && c >= 'A' && c <= 'Z')
                c = (char)(c - 'A' + 'a');
            if (c != *t)
                return 5;
        }
        p++;
        t++;
    }
    return *t == '\0' ? 1 : 2;
}

int match(const char *name, const char *pattern)
{
    return match_pattern_core(pattern, name) == 1;
}
