// The base layer's small helpers that several subsystems share: a write
// that writes everything, and the walk over a path's components.
#include "base/base.h"

#include <errno.h>
#include <unistd.h>

const char *NextPathComponent(const char **pos, size_t *len)
{
    const char *p = *pos;
    for (;;) {
        const char *start = p;
        while (*p != '\0' && *p != '/')
            p++;
        size_t n = (size_t)(p - start);
        if (*p == '/')
            p++;
        if (n == 0 && *start == '\0') {
            *pos = p;
            return NULL;
        }
        if (n == 0 || (n == 1 && start[0] == '.'))
            continue;
        *pos = p;
        *len = n;
        return start;
    }
}

int WriteAll(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        buf += n;
        len -= (size_t)n;
    }
    return 1;
}
