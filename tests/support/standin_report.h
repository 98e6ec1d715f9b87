// The report of the stand-in setup program (standin/setup): what it
// received, one fact per line, in the file named by SETUP_REPORT. The
// launcher and patch-mode tests read it through this.
#ifndef QV_TESTS_SUPPORT_STANDIN_REPORT_H
#define QV_TESTS_SUPPORT_STANDIN_REPORT_H

#include <string>
#include <vector>

namespace qvtest {

struct Report {
    std::vector<std::string> lines;
    // Reads the report at path. Returns false (no lines) when it is missing.
    bool Load(const std::string &path);
    // Every line that begins with prefix + " ", without that part.
    std::vector<std::string> All(const std::string &prefix) const;
    // The first such line, or "(none)".
    std::string First(const std::string &prefix) const;
    bool Has(const std::string &line) const;
};

}  // namespace qvtest

#endif
