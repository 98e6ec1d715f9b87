// The benchmark's stand-in setup program, for the launcher and for
// makeself alike: it writes the moment it runs (seconds since the epoch)
// and its parent's peak resident memory (VmHWM, KiB: the launcher, or
// makeself's shell) into the file $QV_STAMP, and exits 0. It is linked
// statically and does nothing else, so that its own few pages never
// become the largest process of a run.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const char *stamp = getenv("QV_STAMP");
    if (stamp == NULL)
        return 0;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/status", (int)getppid());
    long hwm = 0;
    FILE *status = fopen(path, "r");
    if (status != NULL) {
        char line[256];
        while (fgets(line, sizeof(line), status) != NULL)
            if (strncmp(line, "VmHWM:", 6) == 0)
                hwm = atol(line + 6);
        fclose(status);
    }
    FILE *out = fopen(stamp, "w");
    if (out == NULL)
        return 1;
    fprintf(out, "%ld.%09ld %ld\n", (long)now.tv_sec, (long)now.tv_nsec, hwm);
    return fclose(out) == 0 ? 0 : 1;
}
