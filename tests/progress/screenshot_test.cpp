// A screenshot of the progress window at 60 percent, read back from the
// test server and written as a PNG that reads back pixel for pixel. With
// QV_SCREENSHOT set to a path, the PNG goes there (scripts/screenshot.sh
// uses this for the picture in the README); otherwise into a private
// temporary directory that the test removes.
#include "support/progress_fixture.h"

#include <stdlib.h>

#include <string>

#include "png.h"

namespace {

class Screenshot : public XServerTest {};

TEST_F(Screenshot, WindowAtSixtyPercentWritesReadablePng)
{
    OpenWindow();
    RedrawProgressWindow(&window_);
    DrawProgress(60);
    XSync(gpDisplay, False);

    XImage *x = XGetImage(gpDisplay, gaWin, 0, 0, (unsigned)gnWindowWidth, (unsigned)gnWindowHeight,
                          AllPlanes, ZPixmap);
    ASSERT_NE(x, nullptr);
    RgbImage shot;
    shot.width = gnWindowWidth;
    shot.height = gnWindowHeight;
    for (int y = 0; y < shot.height; y++)
        for (int xx = 0; xx < shot.width; xx++)
            shot.pixels.push_back((uint32_t)(XGetPixel(x, xx, y) & 0xFFFFFF));
    XDestroyImage(x);

    // 60 percent: 120 of the bar's 200 pixels, from x = 53.
    EXPECT_EQ(shot.pixels[27 * shot.width + 172], (uint32_t)kNavy);
    EXPECT_EQ(shot.pixels[27 * shot.width + 173], (uint32_t)kLightgrey);

    std::string dir, path;
    const char *wanted = getenv("QV_SCREENSHOT");
    if (wanted != nullptr && *wanted != '\0') {
        path = wanted;
    } else {
        dir = qvtest::MakeTempDir("qv-shot");
        ASSERT_FALSE(dir.empty());
        path = dir + "/progress.png";
    }
    ASSERT_TRUE(WritePng(path, shot)) << path;

    RgbImage back;
    std::string error;
    EXPECT_TRUE(ReadPng(path, &back, &error)) << error;
    EXPECT_EQ(back.width, shot.width);
    EXPECT_EQ(back.height, shot.height);
    EXPECT_TRUE(back.pixels == shot.pixels);

    if (!dir.empty())
        qvtest::RemoveTree(dir);
}

}  // namespace
