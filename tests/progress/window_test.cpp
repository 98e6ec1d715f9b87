// The progress window against a real X server: its geometry and
// attributes, the pixels of the frame, logo and bar read back with
// XGetImage, DrawProgress's clamping and its silence when the percentage
// does not rise, the first exposure, the release order's end state, and the
// fatal exit when the server has no "9x15" font.
#include "support/progress_fixture.h"

#include <map>
#include <string>
#include <vector>

// Where a death test's child keeps the parent's connection.
Display *gParentDisplayInChild = nullptr;

namespace {

class ProgressWindowTest : public XServerTest {};

TEST_F(ProgressWindowTest, BuiltInLogoGivesCentredOverrideRedirectWindow)
{
    OpenWindow();
    EXPECT_EQ(window_.logoWidth, 32);
    EXPECT_EQ(window_.logoHeight, 32);
    EXPECT_EQ(gnWindowWidth, 264);
    EXPECT_EQ(gnWindowHeight, 54);

    XWindowAttributes attributes;
    ASSERT_NE(XGetWindowAttributes(gpDisplay, gaWin, &attributes), 0);
    EXPECT_EQ(attributes.x, (1024 - 262) / 2 - 1);
    EXPECT_EQ(attributes.y, (768 - 52) / 2 - 1);
    EXPECT_EQ(attributes.width, 264);
    EXPECT_EQ(attributes.height, 54);
    EXPECT_EQ(attributes.border_width, 0);
    EXPECT_TRUE(attributes.override_redirect);
    EXPECT_EQ(attributes.map_state, IsViewable);
    EXPECT_EQ(attributes.your_event_mask, ExposureMask);
    EXPECT_EQ(gaGC, DefaultGC(gpDisplay, screen_num));
    EXPECT_NE(window_.mask, (Pixmap)None);   // the logo has transparent pixels
    ASSERT_NE(window_.font, nullptr);
    // Background "lightgrey" where nothing is drawn.
    EXPECT_EQ(WindowPixel(5, 5), kLightgrey);
    EXPECT_EQ(WindowPixel(gnWindowWidth - 5, gnWindowHeight - 5), kLightgrey);
}

// A 4 x 10 image without transparent pixels: base height 30 is raised to 32.
const char *const kShortLogo[] = {"4 10 1 1", "X c #FF0000", "XXXX", "XXXX", "XXXX", "XXXX", "XXXX",
                                  "XXXX",     "XXXX",        "XXXX", "XXXX", "XXXX", nullptr};

TEST_F(ProgressWindowTest, LowLogoGivesWindowOfMinimumHeightWithoutMask)
{
    OpenWindow(kShortLogo);
    EXPECT_EQ(gnWindowWidth, 4 + 230 + 2);
    EXPECT_EQ(gnWindowHeight, 34);
    EXPECT_EQ(window_.mask, (Pixmap)None);
    XWindowAttributes attributes;
    ASSERT_NE(XGetWindowAttributes(gpDisplay, gaWin, &attributes), 0);
    EXPECT_EQ(attributes.height, 34);
    EXPECT_EQ(attributes.y, (768 - 32) / 2 - 1);

    // Without a mask the whole rectangle is copied.
    RedrawProgressWindow(&window_);
    EXPECT_EQ(WindowPixel(11, 11), 0xFF0000UL);
    EXPECT_EQ(WindowPixel(14, 20), 0xFF0000UL);
    EXPECT_EQ(WindowPixel(15, 20), kLightgrey);
}

TEST_F(ProgressWindowTest, RepaintDrawsFrameLogoAndEmptyBar)
{
    OpenWindow();
    ASSERT_EQ(gnLastPercent, -1);
    RedrawProgressWindow(&window_);
    EXPECT_EQ(gnLastPercent, 0);

    const int w = gnWindowWidth, h = gnWindowHeight;
    // Raised edge: white on top and left, black on bottom and right.
    for (int x = 0; x < w - 1; x += 7)
        EXPECT_EQ(WindowPixel(x, 0), kWhite) << "top x=" << x;
    for (int y = 0; y < h - 1; y += 5)
        EXPECT_EQ(WindowPixel(0, y), kWhite) << "left y=" << y;
    for (int x = 0; x < w; x += 7)
        EXPECT_EQ(WindowPixel(x, h - 1), kBlack) << "bottom x=" << x;
    for (int y = 0; y < h; y += 5)
        EXPECT_EQ(WindowPixel(w - 1, y), kBlack) << "right y=" << y;
    EXPECT_EQ(WindowPixel(w - 1, 0), kBlack);

    // Empty bar: the outline alone.
    EXPECT_EQ(WindowPixel(53, 21), kBlack);
    EXPECT_EQ(WindowPixel(253, 33), kBlack);
    EXPECT_EQ(WindowPixel(54, 22), kLightgrey);

    // The logo at (11, 11): opaque pixels in their colours, transparent
    // ones show the background.
    std::map<char, unsigned long> colours;
    for (int i = 1; i <= 23; i++) {
        const char *line = gLogoXpm[i];
        colours[line[0]] = line[4] == '#' ? RgbOfXpmColour(line + 4) : kLightgrey;
    }
    XSync(gpDisplay, False);
    XImage *image = XGetImage(gpDisplay, gaWin, 11, 11, 32, 32, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    int mismatches = 0;
    for (int y = 0; y < 32; y++) {
        for (int x = 0; x < 32; x++) {
            unsigned long want = colours[gLogoXpm[24 + y][x]];
            unsigned long got = XGetPixel(image, x, y) & 0xFFFFFF;
            if (got != want && mismatches++ < 5)
                ADD_FAILURE() << "logo pixel " << x << "," << y << " is " << std::hex << got
                              << ", want " << want;
        }
    }
    XDestroyImage(image);
    EXPECT_EQ(mismatches, 0);
}

TEST_F(ProgressWindowTest, HalfwayBarIsFilledFromItsLeftEnd)
{
    OpenWindow();
    RedrawProgressWindow(&window_);
    DrawProgress(50);
    EXPECT_EQ(gnLastPercent, 50);

    // The fill covers x = 53 .. 152; the outline is drawn over its edge.
    for (int x = 54; x <= 152; x += 7)
        EXPECT_EQ(WindowPixel(x, 27), kNavy) << "x=" << x;
    EXPECT_EQ(WindowPixel(152, 22), kNavy);
    EXPECT_EQ(WindowPixel(152, 32), kNavy);
    EXPECT_EQ(WindowPixel(153, 27), kLightgrey);
    // Outline 200 x 12 at (53, 21): covers x 53..253, y 21..33.
    for (const auto &p : std::vector<std::pair<int, int>>{
             {53, 21}, {253, 21}, {53, 33}, {253, 33}, {200, 21}, {200, 33}, {53, 27}, {253, 27}})
        EXPECT_EQ(WindowPixel(p.first, p.second), kBlack) << p.first << "," << p.second;
    EXPECT_EQ(WindowPixel(254, 27), kLightgrey);
    EXPECT_EQ(WindowPixel(100, 34), kLightgrey);
}

TEST_F(ProgressWindowTest, PercentIsClampedToZeroAndHundred)
{
    OpenWindow();
    DrawProgress(-5);
    EXPECT_EQ(gnLastPercent, 0);
    EXPECT_EQ(WindowPixel(53, 21), kBlack);   // the outline of the empty bar
    EXPECT_EQ(WindowPixel(54, 27), kLightgrey);
    DrawProgress(150);
    EXPECT_EQ(gnLastPercent, 100);
    EXPECT_EQ(WindowPixel(252, 27), kNavy);
}

TEST_F(ProgressWindowTest, CallThatDoesNotRaiseThePercentageSendsNothing)
{
    OpenWindow();
    DrawProgress(40);
    unsigned long before = NextRequest(gpDisplay);
    DrawProgress(40);
    DrawProgress(10);
    DrawProgress(-3);
    EXPECT_EQ(NextRequest(gpDisplay), before);
    EXPECT_EQ(gnLastPercent, 40);
    DrawProgress(41);
    EXPECT_GT(NextRequest(gpDisplay), before);
}

TEST_F(ProgressWindowTest, CloseReleasesEverythingAndClosesTheConnection)
{
    OpenWindow();
    CloseProgressWindow(&window_);
    windowOpen_ = false;
    EXPECT_EQ(gpDisplay, nullptr);
    EXPECT_EQ(gaWin, (Window)0);
    EXPECT_EQ(window_.font, nullptr);
}

// A screen narrower and lower than the window: the position is 0, not
// negative.
class SmallScreenTest : public XServerTest {
protected:
    std::string Screen() const override { return "200x40x24"; }
};

TEST_F(SmallScreenTest, WindowPositionIsClampedToZero)
{
    OpenWindow();
    XWindowAttributes attributes;
    ASSERT_NE(XGetWindowAttributes(gpDisplay, gaWin, &attributes), 0);
    EXPECT_EQ(attributes.x, 0);
    EXPECT_EQ(attributes.y, 0);
    EXPECT_EQ(attributes.width, 264);
}

// A server whose font path holds only its built-in fonts has no "9x15".
class NoFontServerTest : public XServerTest {
protected:
    std::vector<std::string> ServerArgs() const override { return {"-fp", "built-ins"}; }
};

TEST_F(NoFontServerTest, MissingFontEndsTheRunWith255)
{
    // The child opens its own connection so that the parent's stays intact
    // (and keeps the parent's reachable, so the leak check stays quiet).
    const std::string name = display_;
    EXPECT_EXIT(
        {
            gParentDisplayInChild = gpDisplay;
            gpDisplay = XOpenDisplay(name.c_str());
            if (gpDisplay == nullptr)
                exit(3);
            ProgressWindow w;
            OpenProgressWindow(gLogoXpm, &w);
            exit(0);
        },
        testing::ExitedWithCode(255), "^setup: Cannot open 9x15 font\n$");
}

}  // namespace
