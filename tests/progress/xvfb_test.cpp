// The test X server helper: two servers in one process get different
// displays, each accepts clients, and each is gone once its object is.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>

#include <X11/Xlib.h>

#include "support/xvfb.h"

namespace {

TEST(XvfbServer, StartsOnFreeDisplaysAndStopsWhenDestroyed)
{
    pid_t first, second;
    {
        XvfbServer a, b;
        const std::string da = a.Start(), db = b.Start("320x200x24");
        ASSERT_FALSE(da.empty()) << a.error();
        ASSERT_FALSE(db.empty()) << b.error();
        EXPECT_NE(da, db);
        Display *d = XOpenDisplay(db.c_str());
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(DisplayWidth(d, DefaultScreen(d)), 320);
        XCloseDisplay(d);
        first = a.pid();
        second = b.pid();
    }
    // Stopped and reaped: the process ids are gone.
    EXPECT_EQ(kill(first, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(kill(second, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
