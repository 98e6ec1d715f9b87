// Standard descriptors for the programs: a program started with descriptor
// 0, 1 or 2 closed would hand that number to the next file it opens, and
// an archive opened as descriptor 0 would answer the engine's questions
// (an output file as descriptor 1 or 2 would take messages). Each program
// calls OpenStandardStreams first thing, before it opens anything.
#include "base/base.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

static const char kNullDevice[] = "/dev/null";

int OpenStandardStreams(void)
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number is fd itself: the ones below are open.
        int got = open(kNullDevice, O_RDWR);
        if (got < 0)
            return 0;
        if (got != fd) {
            int moved = dup2(got, fd);
            close(got);
            if (moved != fd)
                return 0;
        }
    }
    return 1;
}
