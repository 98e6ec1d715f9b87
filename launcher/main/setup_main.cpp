// The launcher program: everything happens in LauncherMain.
#include "launcher/launcher.h"

int main(int argc, char **argv)
{
    LauncherMain(argc, argv);
}
