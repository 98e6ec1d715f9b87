// Reading the stand-in setup program's report (see standin_report.h).
#include "support/standin_report.h"

#include "support/tempdir.h"

namespace qvtest {

// Load splits the report into lines, and the other methods search those lines in file order. It
// drops the lines of an earlier report first, so a failed load leaves none.
bool Report::Load(const std::string &path)
{
    lines.clear();
    std::string text;
    if (!ReadFile(path, &text))
        return false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        // Steps over the newline, so one at the very end adds no empty line, while empty lines in
        // between are kept.
        pos = end + 1;
    }
    return true;
}

std::vector<std::string> Report::All(const std::string &prefix) const
{
    std::vector<std::string> found;
    // The space makes the prefix match as a whole word: "arg" does not find a line that begins
    // with "args".
    std::string head = prefix + " ";
    for (const auto &l : lines) {
        if (l.compare(0, head.size(), head) == 0)
            found.push_back(l.substr(head.size()));
    }
    return found;
}

std::string Report::First(const std::string &prefix) const
{
    std::vector<std::string> found = All(prefix);
    return found.empty() ? "(none)" : found[0];
}

bool Report::Has(const std::string &line) const
{
    for (const auto &l : lines) {
        if (l == line)
            return true;
    }
    return false;
}

}  // namespace qvtest
