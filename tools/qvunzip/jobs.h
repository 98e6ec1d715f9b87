// qvunzip's parallel run (-j N): the members of one archive extracted or
// tested by several worker processes, with the output and the result of one
// engine call.
#ifndef QV_TOOLS_QVUNZIP_JOBS_H
#define QV_TOOLS_QVUNZIP_JOBS_H

// Most worker processes of one run; a larger count is a usage error.
enum { JOBS_MAX = 64 };

// RunJobs' result when a worker ended without finishing its share (killed,
// or gone without its last message), or the standard streams could not be
// put back after the planning call; its message is written.
enum { JOBS_WORKER_FAILED = -1 };

// Runs VEZuror64(zipfile, pattern, options, null) with up to jobs worker
// processes and writes to standard output and standard error what that one
// call writes, in the same order. Returns the call's result, or
// JOBS_WORKER_FAILED. Runs the call itself where workers could not give
// the same (see jobs.cpp).
int RunJobs(const char *zipfile, const char *pattern, const char *options, int jobs);

#endif
