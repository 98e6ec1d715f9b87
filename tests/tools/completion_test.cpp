// The bash completion files of qvpack and qvunzip (tools/completion/): each
// loads without a message and registers its command, and completes
// commands, options and option letters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/proc.h"

namespace {

TEST(Completion, LoadsAndCompletes)
{
    struct Case {
        const char *command;
        std::string words;    // COMP_WORDS, the last one being completed
        std::string expected; // the completions, each followed by a space
    } cases[] = {
        {"qvpack", "qvpack cr", "create "},
        {"qvpack", "qvpack verify-s", "verify-signature "},
        {"qvpack", "qvpack create --vo", "--volume-size "},
        {"qvpack", "qvpack create --q", "--quiet "},
        {"qvpack", "qvpack list --", "--json --help "},
        {"qvpack", "qvpack keygen -", "-p -s -f --help "},
        {"qvpack", "qvpack create --level 1", "1 10 11 12 "},
        {"qvunzip", "qvunzip --h", "--help "},
        {"qvunzip", "qvunzip -qqtvjfounyd", "-qqtvjfounydc "},
        {"qvunzip", "qvunzip --j", "--jobs "},
        {"qvunzip", "qvunzip --jobs 1", "1 12 16 "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words);
        std::string file = std::string(QV_SOURCE_DIR) + "/tools/completion/" + c.command;
        std::string script = "source '" + file + "' && complete -p " + c.command +
                             " && COMP_WORDS=(" + c.words +
                             ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _" + c.command +
                             " && printf '%s ' \"${COMPREPLY[@]}\"";
        qvtest::ProcResult r = qvtest::Run({"/bin/bash", "--norc", "-c", script});
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(std::string("complete -o filenames -F _") + c.command + " " + c.command + "\n" +
                      c.expected,
                  r.out);
    }
}

} // namespace
