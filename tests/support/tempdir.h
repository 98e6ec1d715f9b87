// The tests' file helpers: private temporary directories, whole-file reads and
// writes, existence checks, directory listings, tree removal, the launcher's
// staging directory names and a count of open file descriptors. Every test
// folder uses these; none keeps its own copy.
#ifndef QV_TESTS_SUPPORT_TEMPDIR_H
#define QV_TESTS_SUPPORT_TEMPDIR_H

#include <string>
#include <vector>

namespace qvtest {

// Makes a private directory (mode 0700) $TMPDIR/<prefix>-XXXXXX, or under
// /tmp when TMPDIR is unset or empty. Returns its path, "" on failure.
std::string MakeTempDir(const char *prefix = "qvtest");

// Removes a directory tree; no symbolic link is followed. An empty path is
// left alone. Returns true when everything went.
bool RemoveTree(const std::string &path);

// Makes path and its missing parents (mode 0755). Returns true when the
// directory exists afterwards.
bool MakeDirs(const std::string &path);

// Writes data to path, replacing the file. Returns true on success.
bool WriteFile(const std::string &path, const std::string &data);

// Reads the whole file into *data. Returns false (and leaves *data alone)
// when it cannot be opened.
bool ReadFile(const std::string &path, std::string *data);
// The whole file, "" when it cannot be opened (see Exists).
std::string ReadFile(const std::string &path);

// True when something (a link included) stands at path.
bool Exists(const std::string &path);

// Names in a directory, sorted, without "." and "..".
std::vector<std::string> ListDir(const std::string &dir);

// Whether name has the form of a launcher's staging directory: "qv", eight
// lower-case letters or digits, ".tmp".
bool IsStagingName(const std::string &name);

// The staging directory that a launcher run made in tmp: tmp, "/" and the
// one entry of tmp named "qv*.tmp"; "" when there is none or more than one.
std::string StagingDirIn(const std::string &tmp);

// text with every staging directory name in it (IsStagingName) written as
// "qvXXXXXXXX.tmp", so that messages can be compared whatever name a run
// drew.
std::string MaskStagingNames(const std::string &text);

// Number of open file descriptors of this process (to show that a call
// leaves none behind).
int OpenFdCount();

} // namespace qvtest

#endif
