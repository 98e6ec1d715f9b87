// The launcher's option scan: "-extract" [DIR], "-patch:PATH" and
// "-patch" PATH. The arguments stay in argv: the setup program receives the
// whole vector, the launcher's own options included.
#include "launcher/launcher.h"

#include <string.h>
#include <strings.h>

// Copies an option value into one of the path buffers (QV_PATH_SIZE). A
// value that does not fit is refused before anything has been created.
static void StoreOptionValue(char *out, const char *option, const char *value)
{
    size_t len = strlen(value);
    if (len + 1 > QV_PATH_SIZE)
        FatalExit("%s: the value of %s is too long (%zu characters, at most %d)\n", gpProgramName,
                  option, len, QV_PATH_SIZE - 1);
    memcpy(out, value, len + 1);
}

void ScanOptions(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (strncmp(arg, "-extract", 8) == 0) {
            bExtractBIG = 1;
            if (i + 1 < argc && argv[i + 1][0] != '-') {
                StoreOptionValue(gszExtractDir, "-extract", argv[i + 1]);
                i++;
            }
        } else if (strncmp(arg, "-patch:", 7) == 0) {
            StoreOptionValue(gszPatchPath, "-patch:", arg + 7);
        } else if (strncasecmp(arg, "-patch", 6) == 0) {
            if (i + 1 < argc) {
                StoreOptionValue(gszPatchPath, "-patch", argv[i + 1]);
                i++;
            }
        }
    }
}
