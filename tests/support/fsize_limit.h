// A scoped limit on the size of the files this process writes
// (RLIMIT_FSIZE, with SIGXFSZ ignored), so that a write past it fails short
// and the next one fails outright, as on a full disk.
//
//     { qvtest::FileSizeLimit limit(3000); ... }   // the old limit is back
#ifndef QV_TESTS_SUPPORT_FSIZE_LIMIT_H
#define QV_TESTS_SUPPORT_FSIZE_LIMIT_H

#include <signal.h>
#include <sys/resource.h>

namespace qvtest {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        struct rlimit r = old_;
        r.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &r);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    struct rlimit old_;
    sighandler_t old_handler_;
};

}  // namespace qvtest

#endif
