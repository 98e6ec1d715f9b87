// qvpack verify: checks a launcher file without running it.
#ifndef QV_TOOLS_QVPACK_VERIFY_H
#define QV_TOOLS_QVPACK_VERIFY_H

// qvpack verify [--quiet] [--json] [--key PUB] FILE, with argv holding the
// arguments after "verify". Returns the exit status: 0 when the file is
// sound, 1 when a problem was found, 2 for wrong usage.
int CmdVerify(int argc, char **argv);

#endif
