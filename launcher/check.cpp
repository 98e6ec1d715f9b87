// "--qvsetup-check": the launcher file checks itself with the checks of
// qvpack verify (verify/verify.h) and prints what qvpack verify prints: a
// line per problem and a summary. Nothing is staged and the setup program
// never runs; the only thing made is the check's scratch directory below
// the temporary directory, which goes again before the process ends.
#include "launcher/launcher.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "verify/verify.h"

// The status of a file that fails the check.
enum { EXIT_CHECK_FAILED = 1 };

// Prints a problem as its line, headed by the launcher file's absolute path
// (pContext).
static void PrintCheckProblem(const VerifyProblem *pProblem, void *pContext)
{
    VerifyText_Problem((const char *)pContext, pProblem);
}

// The directory the scratch directory goes into: the first of TMP, TEMP
// and TMPDIR that is set and not empty, else /var/tmp (as staging chooses,
// an empty value passed over rather than refused: nothing is staged).
static const char *ScratchBase(void)
{
    static const char *const kNames[] = {"TMP", "TEMP", "TMPDIR"};
    for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; i++) {
        const char *value = getenv(kNames[i]);
        if (value != NULL && value[0] != '\0')
            return value;
    }
    return "/var/tmp";
}

void CheckOwnFile(const char *name)
{
    char file[QV_PATH_SIZE];
    if (name == NULL || !FindProgramPath(name, "/proc/self/exe", file, sizeof(file)))
        FatalExit("%s: absolute programpath cannot be found.\n", gpProgramName);
    VerifyOptions opt;
    memset(&opt, 0, sizeof opt);
    opt.pszProgram = gpProgramName;
    opt.pszScratchBase = ScratchBase();
    opt.fnProblem = PrintCheckProblem;
    opt.pContext = file;
    VerifySummary sum;
    int problems = VerifyLauncherFile(file, &opt, &sum);
    if (problems >= 0)
        VerifyText_Summary(file, &sum, problems);
    CheckStandardOutput();
    exit(problems == 0 ? 0 : EXIT_CHECK_FAILED);
}
