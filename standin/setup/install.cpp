// The stand-in setup program's install capability (see install.h).
//
// "-install DIR" extracts every product archive ("f_" member of the
// launcher file named in setup.ini, or "f_" file beside a loose launcher)
// into DIR with the launcher's ZIP engine, overwriting what is there.
// "-product NAME" then records DIR in $HOME/.qversionrc, section
// "Versions", as NAME=file://<DIR, percent-encoded>: an existing line for
// NAME in that section is replaced, otherwise the line is added (with the
// section when there is none). The version file is rewritten through a
// temporary file beside it and renamed into place.
#include "standin/setup/install.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "standin/setup/source.h"
#include "unzip/unzip.h"

enum { INSTALL_PATH_SIZE = 4096 };

static const char kMe[] = "setup.bin";

// What the extraction of the product archives found.
struct InstallRun {
    int nArchives;   // product archives seen
    int nFailed;     // of those, archives that could not be read or extracted
};

// Extracts one product archive into the current directory (the install
// directory). Engine warnings (result UZ_WARN) still count as extracted.
static void ExtractProduct(const char *name, const char *zipPath, int err, void *extra)
{
    struct InstallRun *run = (struct InstallRun *)extra;
    run->nArchives++;
    if (!zipPath && err == EBADMSG) {
        fprintf(stderr, "%s: %s is damaged (checksum mismatch)\n", kMe, name);
        run->nFailed++;
        return;
    }
    int rc = zipPath ? VEZuror64(zipPath, "*", "qqo", NULL) : UZ_NOOPEN;
    if (rc > UZ_WARN) {
        fprintf(stderr, "%s: could not extract %s (%d)\n", kMe, name, rc);
        run->nFailed++;
    }
}

// Makes path and its missing parents (mode 0755). Returns 1 on success.
static int MakeDirectories(const char *path)
{
    char buf[INSTALL_PATH_SIZE];
    size_t len = strlen(path);
    if (len == 0 || len + 1 > sizeof buf)
        return 0;
    memcpy(buf, path, len + 1);
    for (size_t i = 1; i <= len; i++) {
        if (buf[i] != '/' && buf[i] != '\0')
            continue;
        char c = buf[i];
        buf[i] = '\0';
        if (mkdir(buf, 0755) != 0 && errno != EEXIST)
            return 0;
        buf[i] = c;
    }
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes "file://" and path with every byte but the unreserved characters
// and '/' percent-encoded. Returns 1 when it fits out.
static int FileUrl(const char *path, char *out, size_t size)
{
    static const char hex[] = "0123456789ABCDEF";
    size_t o = 0;
    int n = snprintf(out, size, "file://");
    if (n < 0 || (size_t)n >= size)
        return 0;
    o = (size_t)n;
    for (const unsigned char *p = (const unsigned char *)path; *p; p++) {
        int bPlain = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') ||
                     (*p >= '0' && *p <= '9') || strchr("-._~/", *p) != 0;
        size_t need = bPlain ? 1 : 3;
        if (o + need + 1 > size)
            return 0;
        if (bPlain) {
            out[o++] = (char)*p;
        } else {
            out[o++] = '%';
            out[o++] = hex[*p >> 4];
            out[o++] = hex[*p & 15];
        }
    }
    out[o] = '\0';
    return 1;
}

// 1 when line (blanks at its start allowed) is the line of key: the key,
// optional blanks, '='.
static int IsKeyLine(const char *line, const char *key)
{
    line += strspn(line, " \t");
    size_t len = strlen(key);
    if (strncmp(line, key, len) != 0)
        return 0;
    line += len;
    line += strspn(line, " \t");
    return *line == '=';
}

// The header text of line when it is a section header (blanks at its
// start allowed), else null.
static const char *Header(const char *line)
{
    line += strspn(line, " \t");
    return *line == '[' ? line : 0;
}

// Records product=url in the section "Versions" of the version file.
// Returns 1 on success.
static int RecordProduct(const char *product, const char *url)
{
    const char *home = getenv("HOME");
    char path[INSTALL_PATH_SIZE];
    char tmpPath[INSTALL_PATH_SIZE];
    if (!home || !home[0]) {
        fprintf(stderr, "%s: HOME is not set\n", kMe);
        return 0;
    }
    int n = snprintf(path, sizeof path, "%s/.qversionrc", home);
    int m = snprintf(tmpPath, sizeof tmpPath, "%s/.qversionrc.XXXXXX", home);
    if (n < 0 || (size_t)n >= sizeof path || m < 0 || (size_t)m >= sizeof tmpPath) {
        fprintf(stderr, "%s: HOME is too long\n", kMe);
        return 0;
    }

    int fd = mkstemp(tmpPath);
    FILE *out = fd >= 0 ? fdopen(fd, "w") : 0;
    if (!out) {
        fprintf(stderr, "%s: cannot write %s\n", kMe, tmpPath);
        if (fd >= 0) {
            close(fd);
            unlink(tmpPath);
        }
        return 0;
    }

    // The new file keeps the old one's permission bits (0644 for a new one).
    struct stat st;
    fchmod(fd, stat(path, &st) == 0 ? (st.st_mode & 07777) : 0644);

    // Copy the old file, replacing or adding the product's line.
    FILE *in = fopen(path, "r");
    char *line = 0;
    size_t cap = 0;
    int bInVersions = 0;
    int bDone = 0;
    while (in && getline(&line, &cap, in) != -1) {
        const char *header = Header(line);
        if (header && bInVersions && !bDone) {
            fprintf(out, "%s=%s\n", product, url);  // end of Versions: add it there
            bDone = 1;
        }
        if (header)
            bInVersions = strncmp(header, "[Versions]", 10) == 0;
        if (bInVersions && !bDone && IsKeyLine(line, product)) {
            fprintf(out, "%s=%s\n", product, url);
            bDone = 1;
            continue;
        }
        fputs(line, out);
        if (line[0] && line[strlen(line) - 1] != '\n')
            fputc('\n', out);
    }
    free(line);
    if (in)
        fclose(in);
    if (!bDone && bInVersions)
        fprintf(out, "%s=%s\n", product, url);
    else if (!bDone)
        fprintf(out, "[Versions]\n%s=%s\n", product, url);

    int bOk = fflush(out) == 0 && fsync(fileno(out)) == 0;
    if (fclose(out) != 0)
        bOk = 0;
    if (bOk && rename(tmpPath, path) != 0)
        bOk = 0;
    if (!bOk) {
        unlink(tmpPath);
        fprintf(stderr, "%s: cannot write %s\n", kMe, path);
    }
    return bOk;
}

int standin_install(int argc, char **argv)
{
    const char *dir = 0;
    const char *product = 0;
    int bAsked = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-install") == 0) {
            bAsked = 1;
            dir = i + 1 < argc ? argv[++i] : 0;
        } else if (strcmp(argv[i], "-product") == 0) {
            product = i + 1 < argc ? argv[++i] : 0;
        }
    }
    if (!bAsked)
        return -1;
    if (!dir || !dir[0]) {
        fprintf(stderr, "%s: -install needs a directory\n", kMe);
        return 1;
    }

    char stagingDir[INSTALL_PATH_SIZE];
    struct SetupSource source;
    if (!OwnDirectory(stagingDir, sizeof stagingDir) || !ReadSetupSource(stagingDir, &source)) {
        fprintf(stderr, "%s: no setup.ini beside this program\n", kMe);
        return 1;
    }

    char installDir[PATH_MAX];
    if (!MakeDirectories(dir) || !realpath(dir, installDir)) {
        fprintf(stderr, "%s: cannot create %s\n", kMe, dir);
        return 1;
    }

    // The engine extracts into the current directory.
    int home = open(".", O_RDONLY | O_DIRECTORY);
    if (chdir(installDir) != 0) {
        fprintf(stderr, "%s: cannot enter %s\n", kMe, installDir);
        if (home >= 0)
            close(home);
        return 1;
    }
    struct InstallRun run = {0, 0};
    char err[256] = "";
    int bRead = ForEachProduct(&source, stagingDir, ExtractProduct, &run, err, sizeof err);
    if (home >= 0) {
        if (fchdir(home) != 0)
            fprintf(stderr, "%s: cannot return to the working directory\n", kMe);
        close(home);
    }
    if (!bRead) {
        fprintf(stderr, "%s: %s\n", kMe, err);
        return 1;
    }
    if (run.nArchives == 0 || run.nFailed != 0) {
        fprintf(stderr, "%s: %d of %d product archives installed into %s\n", kMe,
                run.nArchives - run.nFailed, run.nArchives, installDir);
        return 1;
    }

    if (product) {
        char url[INSTALL_PATH_SIZE * 3];
        if (!FileUrl(installDir, url, sizeof url)) {
            fprintf(stderr, "%s: %s is too long for a URL\n", kMe, installDir);
            return 1;
        }
        if (!RecordProduct(product, url))
            return 1;
    }
    printf("%s: %d product archives installed into %s\n", kMe, run.nArchives, installDir);
    return 0;
}
