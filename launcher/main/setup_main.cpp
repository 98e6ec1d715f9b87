// The launcher program: everything happens in LauncherMain.
#include <stdlib.h>

#include "launcher/launcher.h"

int main(int argc, char **argv)
{
    if (!OpenStandardStreams())
        exit(QV_EXIT_FATAL);
    LauncherMain(argc, argv);
}
