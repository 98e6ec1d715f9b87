// Fixtures shared by the progress tests and the launcher's event tests: a
// private Xvfb per test with the launcher's connection gpDisplay opened on
// it, and helpers that read pixels back from the server.
#ifndef QV_TESTS_SUPPORT_PROGRESS_FIXTURE_H
#define QV_TESTS_SUPPORT_PROGRESS_FIXTURE_H

// GoogleTest first: Xlib's macros (None, Bool, ...) would break it.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "launcher/events.h"
#include "progress/xwindow.h"
#include "support/tempdir.h"
#include "support/xvfb.h"

// 24-bit colours as the test server stores them.
enum : unsigned long {
    kLightgrey = 0xD3D3D3,
    kNavy = 0x000080,
    kBlack = 0x000000,
    kWhite = 0xFFFFFF
};

// Every test gets its own server and a fresh progress state; the connection
// (and, if opened, the window) is released in TearDown.
class XServerTest : public testing::Test {
protected:
    // Screen size and extra server arguments; a test class may override.
    virtual std::string Screen() const { return "1024x768x24"; }
    virtual std::vector<std::string> ServerArgs() const { return {}; }

    void SetUp() override
    {
        ResetProgressState();
        ResetEvents();
        // The progress library reaches the X library only through the
        // table that the launcher loads at run time.
        char why[512];
        ASSERT_EQ(LoadXlib(why, sizeof(why)), 1) << why;
        display_ = server_.Start(Screen(), ServerArgs());
        ASSERT_FALSE(display_.empty()) << server_.error();
        gpDisplay = XOpenDisplay(display_.c_str());
        ASSERT_NE(gpDisplay, nullptr);
    }

    void TearDown() override
    {
        if (windowOpen_)
            CloseProgressWindow(&window_);
        else if (gpDisplay != nullptr)
            XCloseDisplay(gpDisplay);
        ResetProgressState();
        ResetEvents();
    }

    // Opens the window with the given image and waits for its first
    // exposure (the window is then viewable and cleared).
    void OpenWindow(const char *const *xpm = gLogoXpm)
    {
        OpenProgressWindow(xpm, &window_);
        windowOpen_ = true;
        while (NextEvent() != EVENT_REDRAW) {
        }
    }

    // Reads the window's pixel at (x, y) as 0xRRGGBB.
    unsigned long WindowPixel(int x, int y)
    {
        XSync(gpDisplay, False);
        XImage *image = XGetImage(gpDisplay, gaWin, x, y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr) {
            ADD_FAILURE() << "XGetImage failed at " << x << "," << y;
            return ~0UL;
        }
        unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
        XDestroyImage(image);
        return pixel;
    }

    XvfbServer server_;
    std::string display_;
    ProgressWindow window_ = {};
    bool windowOpen_ = false;
};

// The 0xRRGGBB value of an XPM colour "#RRRRGGGGBBBB" (top byte of each
// channel, which is what a 24-bit server keeps of it).
inline unsigned long RgbOfXpmColour(const char *hex)
{
    std::string s(hex + 1);
    size_t n = s.size() / 3;
    auto channel = [&](int i) { return std::stoul(s.substr(i * n, 2), nullptr, 16); };
    return (channel(0) << 16) | (channel(1) << 8) | channel(2);
}

#endif
