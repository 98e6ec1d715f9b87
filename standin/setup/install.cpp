// The stand-in setup program's install capability (see install.h). Not
// asked for by any argument yet.
#include "standin/setup/install.h"

int standin_install(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    return -1;
}
