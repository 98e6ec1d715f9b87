// qvpack verify: checks a launcher file the way the launcher reads it,
// without running it, with the checks of verify/verify.h, and prints what
// it found: a line per problem and a summary, or one JSON object (--json).
//
// With --key PUB the embedded signature (the block at the end of the
// record, sign.h) is checked too: the key id, then the Ed25519 signature of
// the BLAKE2b-512 of every byte before the signature field; a file that is
// not signed, or signed by another key, is a problem then. Without --key
// verify only says whether the file is signed and by which key id: a key id
// anybody can write proves nothing.
//
// On a terminal a progress line on standard error shows the member being
// checked (progressline.h); the lines on standard output erase it first.
#include "tools/qvpack/verify.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/base.h"
#include "tools/qvpack/packfile.h"
#include "tools/qvpack/progressline.h"
#include "tools/qvpack/sign.h"
#include "verify/verify.h"

enum { VERIFY_OK = 0, VERIFY_PROBLEMS = 1, VERIFY_USAGE = 2 };

static const char kVerifyUsage[] =
    "usage: qvpack verify [--quiet] [--key PUB] FILE\n"
    "       qvpack verify --json [--quiet] [--key PUB] FILE\n";

static const char kVerifyHelp[] =
    "usage: qvpack verify [--quiet] [--key PUB] FILE\n"
    "       qvpack verify --json [--quiet] [--key PUB] FILE\n"
    "\n"
    "Checks the launcher file FILE as the launcher reads it, without running\n"
    "it: the marker, the directory, every volume (present, a regular file,\n"
    "the right length), every byte against the checksum record qvsetup.sums\n"
    "(the launcher program, the directory, every member), a setup program in\n"
    "a setup archive, and every setup and product archive, decoded in full\n"
    "by the launcher's ZIP engine in test mode (every CRC). Prints one line\n"
    "per problem and a summary; exits 0 when all is sound, 1 otherwise.\n"
    "With --key, not signed, signed by another key or a bad signature is a\n"
    "problem; without it verify only says whether FILE is signed and by\n"
    "which key id, which proves nothing by itself. With --json the findings\n"
    "are one JSON object on standard output instead (see qvpack(1)).\n";

const char kVerifyOptions[] =
    "  --quiet              print the problems only\n"
    "  --json               print one JSON object: volumes, members, problems\n"
    "  --key PUB            check the embedded signature against the public key PUB\n"
    "  --help               print this help\n";

// What a run of verify prints and found, the context of the callbacks.
struct VerifyRun {
    const char *pFile;              // the launcher file as given
    int bQuiet, bJson;
    const MinisignPublicKey *pPub;  // --key, or NULL
    // JSON only: the volumes, members and problems as they come (memory
    // streams, NULL in text form), and what the signature step found.
    FILE *pVolumes, *pMembers, *pProblems;
    char *pVolumesText, *pMembersText, *pProblemsText;
    size_t nVolumesLen, nMembersLen, nProblemsLen;
    int nVolumes, nProblems;
    int nSigState;                  // SIG_STATE_, or -1: not looked at
    int bSigVerified;               // 1 when checked against --key and good
    char aKeyId[2 * MINISIGN_KEYID_LEN + 1];
};

// Prints a problem as its line (text form) or keeps it (JSON).
static void OnProblem(const VerifyProblem *p, void *pContext)
{
    VerifyRun *run = (VerifyRun *)pContext;
    if (!run->bJson) {
        ProgressLine_Clear();
        VerifyText_Problem(run->pFile, p);
        return;
    }
    FILE *to = run->pProblems;
    fputs(run->nProblems++ ? ", {\"region\": " : "{\"region\": ", to);
    PutJsonString(to, p->pszRegion);
    fputs(", \"member\": ", to);
    if (p->pszMember)
        PutJsonString(to, p->pszMember);
    else
        fputs("null", to);
    if (p->nVolume >= 0)
        fprintf(to, ", \"volume\": %d", p->nVolume);
    else
        fputs(", \"volume\": null", to);
    fputs(", \"message\": ", to);
    PutJsonString(to, p->pszText);
    fputc('}', to);
}

// Keeps a volume (JSON).
static void OnVolume(const VerifyVolume *v, void *pContext)
{
    VerifyRun *run = (VerifyRun *)pContext;
    if (!run->bJson)
        return;
    FILE *to = run->pVolumes;
    fprintf(to, "%s{\"index\": %u, \"name\": ", run->nVolumes++ ? ", " : "", v->nIndex);
    PutJsonString(to, v->pszPath);
    fprintf(to, ", \"expected\": %llu, \"actual\": ", (unsigned long long)v->nExpected);
    if (v->nActual >= 0)
        fprintf(to, "%lld", (long long)v->nActual);
    else
        fputs("null", to);
    fprintf(to, ", \"ok\": %s}", v->bOk ? "true" : "false");
}

// Keeps a member (JSON).
static void OnMember(const VerifyMember *m, void *pContext)
{
    VerifyRun *run = (VerifyRun *)pContext;
    if (!run->bJson)
        return;
    static const char *const kKinds[] = {"setup", "product", "other"};
    static const char *const kResults[] = {"ok", "bad", "unchecked"};
    FILE *to = run->pMembers;
    fputs(m->nIndex ? ", {\"name\": " : "{\"name\": ", to);
    if (!PutJsonString(to, m->pszName)) {
        fputs(", \"name_hex\": ", to);
        PutJsonHex(to, m->pszName);
    }
    fprintf(to, ", \"kind\": \"%s\", \"size\": %llu, \"result\": \"%s\"}", kKinds[m->nKind],
            (unsigned long long)m->nSize, kResults[m->nResult]);
}

// Shows how far the check got on the progress line, and erases it at the
// end.
static void OnProgress(const VerifyProgress *p, void *pContext)
{
    (void)pContext;
    if (p->nMember == 0)
        ProgressLine_Clear();
    else
        ProgressLine_Show("checking member", p->nMember, p->nMembers, "", p->nDone, p->nTotal);
}

// The signature step: checks the embedded signature of d's file against
// --key, or without it only says (unless quiet) whether it is signed and by
// which key id, when its volumes are sound. A check that fails, or finds no
// signature, is a problem.
static void OnSignature(const ArchDirectory *d, int bSound, void *pContext)
{
    VerifyRun *run = (VerifyRun *)pContext;
    const MinisignPublicKey *pPub = run->pPub;
    int say = !run->bQuiet && !run->bJson;
    if (!pPub && !bSound)
        return; // nothing to say that the volume's problem does not say
    unsigned char block[SIG_BLOCK_SIZE];
    uint64_t end = 0;
    int state = SigBlock_Find(d, &end, block);
    if (state < 0) {
        Verify_Problem("signature", NULL, -1,
                       "the embedded signature: cannot be read (a volume cut short or missing)");
        return;
    }
    char *id = run->aKeyId, want[2 * MINISIGN_KEYID_LEN + 1];
    Minisign_KeyIdText(block + SIG_BLOCK_KEYID, id);
    run->nSigState = state;
    if (state == SIG_STATE_UNKNOWN) {
        Verify_Problem("signature", NULL, -1,
                       "the embedded signature: damaged signature block (an unknown algorithm)");
        return;
    }
    if (!pPub) {
        if (say && state == SIG_STATE_ED)
            printf("%s: signed by key %s (not checked: give --key PUB)\n",
                   printable_name(run->pFile), id);
        else if (say)
            printf("%s: not signed\n", printable_name(run->pFile));
        return;
    }
    if (state != SIG_STATE_ED) {
        Verify_Problem("signature", NULL, -1, "the embedded signature: not signed");
        return;
    }
    fflush(stdout);
    int rc = SigBlock_Check(d, end, block, pPub);
    Minisign_KeyIdText(pPub->aKeyId, want);
    if (rc == MINISIGN_ERR_KEYID)
        Verify_Problem("signature", NULL, -1,
                       "the embedded signature: signed by another key (key id %s, not %s)", id,
                       want);
    else if (rc == MINISIGN_ERR_SIGNATURE)
        Verify_Problem("signature", NULL, -1,
                       "the embedded signature: bad signature (the file is not what was signed)");
    else if (rc != MINISIGN_OK)
        Verify_Problem("signature", NULL, -1, "the embedded signature: cannot be checked (%s)",
                       Minisign_ErrorText(rc));
    else
        run->bSigVerified = 1;
    if (rc == MINISIGN_OK && say)
        printf("%s: signature verified, key id %s\n", printable_name(run->pFile), id);
}

// Reads verify's arguments: [--quiet] [--json] [--key PUB] FILE (in any
// order before FILE), or --help
// alone (*pHelp). Returns VERIFY_OK, or VERIFY_USAGE after the usage.
static int ParseVerifyArgs(int argc, char **argv, VerifyRun *run, const char **pKey, int *pHelp)
{
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 && argc == 1) {
            *pHelp = 1;
            return VERIFY_OK;
        }
        if (strcmp(argv[i], "--quiet") == 0 && !run->pFile) {
            run->bQuiet = 1;
        } else if (strcmp(argv[i], "--json") == 0 && !run->pFile) {
            run->bJson = 1;
        } else if (strcmp(argv[i], "--key") == 0 && !run->pFile && i + 1 < argc && argv[i + 1][0]) {
            *pKey = argv[++i];
        } else if (!run->pFile && argv[i][0] != '\0' && (argv[i][0] != '-' || argv[i][1] == '\0')) {
            run->pFile = argv[i];
        } else {
            fputs(kVerifyUsage, stderr);
            return VERIFY_USAGE;
        }
    }
    if (!run->pFile) {
        fputs(kVerifyUsage, stderr);
        return VERIFY_USAGE;
    }
    return VERIFY_OK;
}

// A list of the JSON object, kept in memory: "NAME": [TEXT].
static void PutJsonList(const char *name, const char *text, size_t len)
{
    printf(", \"%s\": [", name);
    fwrite(text, 1, len, stdout);
    putchar(']');
}

// Runs the check and writes its JSON object (its shape: qvpack(1)).
// Returns the number of problems, or -1 after a message.
static int CheckJson(VerifyRun *run, const VerifyOptions *opt, VerifySummary *sum)
{
    run->pVolumes = open_memstream(&run->pVolumesText, &run->nVolumesLen);
    run->pMembers = open_memstream(&run->pMembersText, &run->nMembersLen);
    run->pProblems = open_memstream(&run->pProblemsText, &run->nProblemsLen);
    int problems = -1;
    if (!run->pVolumes || !run->pMembers || !run->pProblems) {
        fprintf(stderr, "qvpack: out of memory\n");
        goto done;
    }
    problems = VerifyLauncherFile(run->pFile, opt, sum);
    if (fflush(run->pVolumes) != 0 || fflush(run->pMembers) != 0 || fflush(run->pProblems) != 0) {
        fprintf(stderr, "qvpack: out of memory\n");
        problems = -1;
        goto done;
    }
    fputs("{\"file\": ", stdout);
    PutJsonString(stdout, run->pFile);
    fputs(", \"signature\": ", stdout);
    if (run->nSigState < 0) {
        fputs("null", stdout);
    } else {
        printf("{\"state\": \"%s\"", run->nSigState == SIG_STATE_ED        ? "signed"
                                     : run->nSigState == SIG_STATE_UNKNOWN ? "unknown"
                                                                           : "unsigned");
        if (run->nSigState == SIG_STATE_ED)
            printf(", \"key_id\": \"%s\"", run->aKeyId);
        printf(", \"verified\": %s}", run->bSigVerified ? "true" : "false");
    }
    PutJsonList("volumes", run->pVolumesText, run->nVolumesLen);
    PutJsonList("members", run->pMembersText, run->nMembersLen);
    PutJsonList("problems", run->pProblemsText, run->nProblemsLen);
    printf(", \"ok\": %s}\n", problems == 0 ? "true" : "false");

done:
    if (run->pVolumes)
        fclose(run->pVolumes);
    if (run->pMembers)
        fclose(run->pMembers);
    if (run->pProblems)
        fclose(run->pProblems);
    free(run->pVolumesText);
    free(run->pMembersText);
    free(run->pProblemsText);
    return problems;
}

int CmdVerify(int argc, char **argv)
{
    VerifyRun run;
    memset(&run, 0, sizeof run);
    run.nSigState = -1;
    int help = 0;
    const char *key = NULL;
    int status = ParseVerifyArgs(argc, argv, &run, &key, &help);
    if (help) {
        PutHelp(stdout, kVerifyHelp, kVerifyOptions);
        return VERIFY_OK;
    }
    if (status != VERIFY_OK)
        return status;
    MinisignPublicKey pub;
    if (key) {
        int rc = Minisign_ReadPublicKeyFile(key, &pub);
        if (rc != MINISIGN_OK) {
            fprintf(stderr, "qvpack: %s: %s\n", printable_name(key),
                    rc == MINISIGN_ERR_READ ? strerror(errno) : Minisign_ErrorText(rc));
            return VERIFY_PROBLEMS;
        }
        run.pPub = &pub;
    }

    VerifyOptions opt;
    memset(&opt, 0, sizeof opt);
    opt.pszProgram = "qvpack";
    opt.fnProblem = OnProblem;
    opt.fnVolume = OnVolume;
    opt.fnMember = OnMember;
    opt.fnProgress = OnProgress;
    opt.fnSignature = OnSignature;
    opt.pContext = &run;
    ProgressLine_Start(run.bQuiet);
    VerifySummary sum;
    int problems = run.bJson ? CheckJson(&run, &opt, &sum)
                             : VerifyLauncherFile(run.pFile, &opt, &sum);
    ProgressLine_Clear();
    if (problems < 0)
        return VERIFY_PROBLEMS;
    if (!run.bQuiet && !run.bJson)
        VerifyText_Summary(run.pFile, &sum, problems);
    if (fflush(stdout) != 0)
        return VERIFY_PROBLEMS;
    return problems == 0 ? VERIFY_OK : VERIFY_PROBLEMS;
}
