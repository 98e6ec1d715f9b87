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
// Names made on Unix and macOS are taken as they are: "/" alone separates
// their components, and "\", ";", "[", "]", "<" and ">" are ordinary
// characters of a file name (a Unix name "..\x" is one file of that name
// in the current directory). For the other hosts "\" separates components
// like "/", a ";" starts a version suffix that is dropped, and "[...]" and
// "<...>" are directory syntax of another system, dropped too. A control-V
// in front of a character keeps it as it is, for every host (archives
// that once stored their names that way still unpack under the right
// names); control characters are dropped for every host.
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

// The walk of mapname over one member name: the path built so far and the
// current component, with the three states that steer the walk.
struct NameWalk {
    char *path;                 // directories built so far, "/" after each;
                                // null with jflag
    size_t pathsize;            // bytes allocated for path
    size_t pathlen;
    char comp[FILNAMSIZ + 1];   // the current component
    size_t complen;
    int quoting;                // the next character is taken unchanged
    char skip_to;               // dropping characters up to this one
    int foreign_syntax;         // "\", ";", "[", "<" are syntax of another
                                // system
};

// What a character of the name does to the walk.
enum {
    WALK_NEXT,                  // taken, dropped or steering: go on
    WALK_SEPARATOR,             // a component ends here
    WALK_STOP                   // a version suffix: the rest is dropped
};

// Writes the error for a directory on the way that cannot be used (the
// path so far) and the member it belongs to. Returns MAPNAME_ERROR.
static int mapname_unable(const char *path, const char *why)
{
    if (why)
        fprintf(stderr, "%s: %s", printable_name(path), why);
    else
        fprintf(stderr, "mapname:  %s exists but is not a directory", printable_name(path));
    fprintf(stderr, "mapame:  unable to process [%s]", printable_name(filename));
    return MAPNAME_ERROR;
}

// Writes that the member name cannot be turned into a path. Returns
// MAPNAME_ERROR.
static int mapname_failed(void)
{
    fprintf(stderr, "mapname:  conversion of [%s] failed", printable_name(filename));
    return MAPNAME_ERROR;
}

// Adds the character c to the current component, as far as it holds.
static void walk_append(NameWalk *w, unsigned char c)
{
    if (w->complen < sizeof(w->comp) - 1)
        w->comp[w->complen++] = (char)c;
}

// Takes the next character c of the name. Returns a WALK_ code.
static int walk_char(NameWalk *w, unsigned char c)
{
    if (w->quoting && c != '/') {
        // A quoted character is kept, except a slash: a slash inside a
        // component would turn the component into a path of its own and
        // slip past the ".." check.
        w->quoting = 0;
        walk_append(w, c);
        return WALK_NEXT;
    }
    w->quoting = 0;
    if (w->skip_to) {
        if (c == (unsigned char)w->skip_to)
            w->skip_to = 0;
        return WALK_NEXT;
    }
    if (c == 0x16) {
        w->quoting = 1;
        return WALK_NEXT;
    }
    if (w->foreign_syntax) {
        if (c == ';')
            return WALK_STOP;
        if (c == '<' || c == '[') {
            w->skip_to = c == '<' ? '>' : ']';
            return WALK_NEXT;
        }
    }
    if (c == '/' || (c == '\\' && w->foreign_syntax))
        return WALK_SEPARATOR;
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0x80 && c <= 0xFE))
        walk_append(w, c);
    return WALK_NEXT;
}

// Ends the current component: unless jflag is set, adds it to the path
// and makes sure that a directory of that name is there (created when
// create_dirs is set). The next component starts empty. Returns MAPNAME_OK,
// MAPNAME_SKIP (the directory is missing and may not be created) or
// MAPNAME_ERROR after a message.
static int end_component(NameWalk *w, int create_dirs)
{
    w->comp[w->complen] = '\0';
    size_t complen = w->complen;
    w->complen = 0;
    if (jflag)
        return MAPNAME_OK;              // the component is discarded
    if (strcmp(w->comp, "..") == 0)
        return mapname_failed();
    if (w->pathlen + complen + 1 + 1 > w->pathsize)
        return mapname_failed();        // cannot happen: the path never grows
                                        // faster than the name
    memcpy(w->path + w->pathlen, w->comp, complen + 1);
    w->pathlen += complen;
    // lstat, not stat: a symbolic link on the way is refused instead of
    // being followed to wherever it points. Test mode looks at no file: of
    // what the file system refuses only the empty first component of a
    // name starting with "/" depends on the name alone.
    if (create_dirs == MAPNAME_NAME_ONLY) {
        if (w->pathlen == 0 && complen == 0)
            return mapname_failed();
    } else if (lstat(w->path, &statbuf) != 0) {
        if (!create_dirs)
            return MAPNAME_SKIP;
        // Another process extracting beside this one (qvunzip's workers)
        // may have made it since: a directory there now is as good.
        if (mkdir(w->path, 0777) != 0) {
            if (errno != EEXIST)
                return mapname_unable(w->path, strerror(errno));
            if (lstat(w->path, &statbuf) != 0 || !S_ISDIR(statbuf.st_mode))
                return mapname_unable(w->path, NULL);
        }
    } else if (!S_ISDIR(statbuf.st_mode)) {
        return mapname_unable(w->path, NULL);
    }
    w->path[w->pathlen++] = '/';
    w->path[w->pathlen] = '\0';
    return MAPNAME_OK;
}

// Writes that memory ran out for the member. Returns MAPNAME_ERROR.
static int mapname_no_memory(void)
{
    fprintf(stderr, "mapname:  out of memory [%s]", printable_name(filename));
    return MAPNAME_ERROR;
}

// After the walk: puts the local path (or, with jflag, the last component)
// into filename. A directory entry that the walk has made (create_dirs,
// not MAPNAME_NAME_ONLY) keeps its member's mode for the end of the call. Returns MAPNAME_OK,
// MAPNAME_SKIP for a directory entry, or MAPNAME_ERROR after a message.
static int finish_name(NameWalk *w, size_t namelen, int create_dirs)
{
    w->comp[w->complen] = '\0';
    if (namelen > 0 && filename[namelen - 1] == '/') {
        // A directory entry.
        if (create_dirs && create_dirs != MAPNAME_NAME_ONLY && !jflag &&
            !record_dir_mode(w->path, pInfo->mode_bits))
            return mapname_no_memory();
        return MAPNAME_SKIP;
    }
    // Nothing left to name a file with; ".." as the last component would
    // name the directory above the target.
    if (w->complen == 0 || strcmp(w->comp, "..") == 0)
        return mapname_failed();
    if (jflag) {
        memcpy(filename, w->comp, w->complen + 1);
        return MAPNAME_OK;
    }
    if (w->pathlen + w->complen + 1 > sizeof(filename))
        return mapname_failed();
    memcpy(filename, w->path, w->pathlen);
    memcpy(filename + w->pathlen, w->comp, w->complen + 1);
    return MAPNAME_OK;
}

int mapname(int create_dirs)
{
    size_t namelen = strlen(filename);
    NameWalk w;
    int r = MAPNAME_OK;

    w.path = NULL;
    w.pathsize = namelen + 3;
    w.pathlen = 0;
    w.complen = 0;
    w.quoting = 0;
    w.skip_to = 0;
    w.foreign_syntax = !pInfo->unix_names;
    if (!jflag) {
        w.path = (char *)malloc(w.pathsize);
        if (!w.path)
            return mapname_no_memory();
        w.path[0] = '\0';
    }

    for (const char *cp = filename; *cp && r == MAPNAME_OK; cp++) {
        int step = walk_char(&w, (unsigned char)*cp);
        if (step == WALK_STOP)
            break;
        if (step == WALK_SEPARATOR)
            r = end_component(&w, create_dirs);
    }
    if (r == MAPNAME_OK)
        r = finish_name(&w, namelen, create_dirs);
    free(w.path);
    return r;
}

// Appends the current component of w, and after it '/' unless bLast, to
// out (*pLen bytes of size so far, kept zero-terminated); the component
// starts empty again. Returns 1, or 0 when it does not fit.
static int append_component(NameWalk *w, int bLast, char *out, size_t size, size_t *pLen)
{
    size_t need = w->complen + (bLast ? 0 : 1);
    if (need >= size - *pLen)
        return 0;
    memcpy(out + *pLen, w->comp, w->complen);
    *pLen += w->complen;
    if (!bLast)
        out[(*pLen)++] = '/';
    out[*pLen] = '\0';
    w->complen = 0;
    return 1;
}

int VEZurorMapName(const char *name, int bUnixNames, char *out, size_t size)
{
    NameWalk w;
    size_t len = 0;
    if (size == 0)
        return 0;
    out[0] = '\0';
    w.path = NULL;
    w.complen = 0;
    w.quoting = 0;
    w.skip_to = 0;
    w.foreign_syntax = !bUnixNames;
    for (const char *cp = name; *cp; cp++) {
        int step = walk_char(&w, (unsigned char)*cp);
        if (step == WALK_STOP)
            break;
        if (step == WALK_SEPARATOR && !append_component(&w, 0, out, size, &len))
            return 0;
    }
    return append_component(&w, 1, out, size, &len);
}

// Reads the set element at *qp, a character or a range "a-z" (a backslash
// takes the character after it literally), into *lo and *hi, lower bound
// first; *qp moves past it. Returns 0, or MATCH_MALFORMED when the
// pattern ends in it or a range has no second character.
static int read_set_element(const char **qp, signed char *lo, signed char *hi)
{
    const char *q = *qp;

    if (*q == '\\') {
        q++;
        if (*q == '\0')
            return MATCH_MALFORMED;
    }
    *lo = (signed char)*q++;
    *hi = *lo;
    if (*q == '-') {
        q++;
        if (*q == '\0' || *q == ']')
            return MATCH_MALFORMED;     // range without its second character
        if (*q == '\\') {
            q++;
            if (*q == '\0')
                return MATCH_MALFORMED;
        }
        *hi = (signed char)*q++;
    }
    if (*lo > *hi) {
        signed char t = *lo;
        *lo = *hi;
        *hi = t;
    }
    *qp = q;
    return 0;
}

// Passes over the rest of a set, from *qp up to its "]" (where *qp then
// stands). Returns 0, or MATCH_MALFORMED when the pattern ends first.
static int skip_set_rest(const char **qp)
{
    const char *q = *qp;

    while (*q != ']') {
        if (*q == '\0')
            return MATCH_MALFORMED;
        if (*q == '\\') {
            q++;
            if (*q == '\0')
                return MATCH_MALFORMED;
        }
        q++;
    }
    *qp = q;
    return 0;
}

// Scans the character set that starts at *pp (at its "["), testing c.
// On return *pp stands at the closing "]". Returns 0 when the set decides
// for the character (admitted, or refused by negation), MATCH_SET_REFUSED
// when it refuses it, MATCH_MALFORMED when the set is malformed.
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
        return MATCH_MALFORMED;         // empty set
    for (;;) {
        signed char lo, hi;
        if (*q == '\0')
            return MATCH_MALFORMED;     // pattern ends inside the set
        if (*q == ']')
            break;
        if (read_set_element(&q, &lo, &hi) != 0)
            return MATCH_MALFORMED;
        if ((signed char)c >= lo && (signed char)c <= hi) {
            found = 1;
            break;
        }
    }
    if (negated == found)
        return MATCH_SET_REFUSED;
    if (found && skip_set_rest(&q) != 0)
        return MATCH_MALFORMED;
    *pp = q;
    return 0;
}

int match_star_tail(const char *p, const char *t)
{
    char c;

    while (*p == '*' || *p == '?') {
        if (*p == '?') {
            if (*t == '\0')
                return MATCH_NAME_ENDED;
            t++;
        }
        p++;
    }
    if (*p == '\0')
        return MATCH_YES;
    c = *p;
    for (;;) {
        int r = 0;
        if (c == *t || c == '[')
            r = match_pattern_core(p, t);
        if (*t == '\0')
            return MATCH_NAME_ENDED;
        if (r == MATCH_YES || r == MATCH_NAME_ENDED || r == MATCH_MALFORMED)
            return r;
        t++;
    }
}

int match_pattern_core(const char *p, const char *t)
{
    int lower = pInfo != NULL && pInfo->lowercase;

    while (*p) {
        if (*t == '\0')
            return (p[0] == '*' && p[1] == '\0') ? MATCH_YES : MATCH_NAME_ENDED;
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
                return MATCH_LITERAL_DIFFERS;
        }
        p++;
        t++;
    }
    return *t == '\0' ? MATCH_YES : MATCH_NAME_LEFT;
}

int match(const char *name, const char *pattern)
{
    return match_pattern_core(pattern, name) == MATCH_YES;
}
