// The library links of the staging directory (staging/links.cpp).
#include "staging_fixture.h"

namespace {

// --- links ------------------------------------------------------------------

TEST_F(Staging, SymLinksFollowTheVersionedNames)
{
    // A name with fewer than three version numbers gets no link. The two helper libraries get a
    // second one, with the 3 moved before "C52", which points to the first link and not to the
    // file.
    const struct {
        const char *name;
        std::vector<std::pair<std::string, std::string>> links;   // name -> target
    } cases[] = {
        {"libkiv.so.3.0.1", {{"libkiv.so.3", "libkiv.so.3.0.1"}}},
        {"libq.so.1.2.3.4", {{"libq.so.1.2", "libq.so.1.2.3.4"}}},
        {"libq.so.3.0.1.old", {{"libq.so.3", "libq.so.3.0.1.old"}}},
        {"libq.so.1.2", {}},
        {"libq.so", {}},
        {"setup.ini", {}},
        {"setup", {}},
        {"libcppzhelperC52.so.3.0.1",
         {{"libcppzhelperC52.so.3", "libcppzhelperC52.so.3.0.1"},
          {"libcppzhelper3C52.so", "libcppzhelperC52.so.3"}}},
        {"libkivhelperC52.so.3.0.1",
         {{"libkivhelperC52.so.3", "libkivhelperC52.so.3.0.1"},
          {"libkivhelper3C52.so", "libkivhelperC52.so.3"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Leaves the staging directory, the current one since SetUp or the last case, before it is
        // removed.
        ASSERT_EQ(chdir("/"), 0);
        qvtest::RemoveTree(staging_);
        ASSERT_EQ(mkdir(staging_.c_str(), 0700), 0);
        // The directory opened before is gone; the new one at the same path has to be opened in
        // its place.
        ASSERT_EQ(OpenStagingDir(), 1);
        ASSERT_EQ(chdir(staging_.c_str()), 0);
        ASSERT_TRUE(qvtest::WriteFile(staging_ + "/" + c.name, "lib"));
        EXPECT_EQ(makeSymLink(c.name), (int)c.links.size());
        // The one added is the library file itself: a helper library gives 2 + 1 = 3 entries, so a
        // stray link shows.
        EXPECT_EQ(qvtest::ListDir(staging_).size(), c.links.size() + 1);
        for (const auto &l : c.links)
            EXPECT_EQ(LinkTarget(l.first), staging_ + "/" + l.second) << l.first;
        // A second call makes nothing new.
        EXPECT_EQ(makeSymLink(c.name), 0);
        EXPECT_EQ(qvtest::ListDir(staging_).size(), c.links.size() + 1);
    }
}

} // namespace
