// ConvertXpm against a real X server: colour lines read through their "c"
// entry (also after a symbolic "m" entry), lines without one and "None"
// keys transparent, several characters per pixel, no mask for an opaque
// image, and malformed images refused without reading past their text
// (each line is an exact-size heap copy, so the sanitizer build sees any
// overread).
#include "support/progress_fixture.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// An XPM image as exact-size heap lines ended by a null pointer.
class XpmText {
public:
    XpmText(std::initializer_list<std::string> lines)
    {
        for (const auto &l : lines)
            lines_.push_back(strdup(l.c_str()));
        lines_.push_back(nullptr);
    }
    ~XpmText()
    {
        for (char *l : lines_)
            free(l);
    }
    const char *const *get() const { return lines_.data(); }

private:
    std::vector<char *> lines_;
};

class XpmTest : public XServerTest {
protected:
    void TearDown() override
    {
        if (pixmap_ != None)
            XFreePixmap(gpDisplay, pixmap_);
        if (mask_ != None)
            XFreePixmap(gpDisplay, mask_);
        XServerTest::TearDown();
    }

    int Convert(const XpmText &xpm)
    {
        return ConvertXpm(gpDisplay, xpm.get(), &pixmap_, &mask_, &width_, &height_);
    }

    // Pixel (x, y) of a pixmap: 0xRRGGBB, or the bit of a one-bit mask.
    unsigned long PixmapPixel(Pixmap p, int x, int y)
    {
        XImage *image = XGetImage(gpDisplay, p, x, y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr) {
            ADD_FAILURE() << "XGetImage failed";
            return ~0UL;
        }
        unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
        XDestroyImage(image);
        return pixel;
    }

    Pixmap pixmap_ = None;
    Pixmap mask_ = None;
    int width_ = -1;
    int height_ = -1;
};

TEST_F(XpmTest, ReadsColourEntriesAndMarksKeysWithoutOneTransparent)
{
    const XpmText xpm = {
        "3 2 5 2",
        ".. c None",
        "Xx m black c #FFFF00000000",   // the "c" inside "black" does not count
        "Yy s thing m white",            // no "c" entry: passed over
        "Zz c blue",
        "nn c NONE",
        "XxYyZz",
        "..ZznnXx",   // longer than needed: the rest is not read
    };
    ASSERT_EQ(Convert(xpm), 1);
    EXPECT_EQ(width_, 3);
    EXPECT_EQ(height_, 2);
    ASSERT_NE(mask_, (Pixmap)None);

    struct Pixel {
        int x, y;
        unsigned long colour;
        unsigned long maskBit;
    };
    const std::vector<Pixel> pixels = {
        {0, 0, 0xFF0000, 1}, {1, 0, kBlack, 0},   {2, 0, 0x0000FF, 1},
        {0, 1, kBlack, 0},   {1, 1, 0x0000FF, 1}, {2, 1, kBlack, 0},
    };
    for (const Pixel &p : pixels) {
        SCOPED_TRACE(testing::Message() << p.x << "," << p.y);
        EXPECT_EQ(PixmapPixel(pixmap_, p.x, p.y), p.colour);
        EXPECT_EQ(PixmapPixel(mask_, p.x, p.y), p.maskBit);
    }
}

TEST_F(XpmTest, ImageWithoutTransparentPixelsHasNoMask)
{
    const XpmText xpm = {"2 2 3 1", "A c None", "r c red", "g c #0000FFFF0000", "rg", "gr"};
    ASSERT_EQ(Convert(xpm), 1);
    EXPECT_EQ(mask_, (Pixmap)None);
    EXPECT_EQ(PixmapPixel(pixmap_, 0, 0), 0xFF0000UL);
    EXPECT_EQ(PixmapPixel(pixmap_, 1, 0), 0x00FF00UL);
}

TEST_F(XpmTest, BuiltInLogoConverts)
{
    ASSERT_EQ(ConvertXpm(gpDisplay, gLogoXpm, &pixmap_, &mask_, &width_, &height_), 1);
    EXPECT_EQ(width_, 32);
    EXPECT_EQ(height_, 32);
    EXPECT_NE(mask_, (Pixmap)None);
}

TEST_F(XpmTest, MalformedImagesAreRefused)
{
    const std::string name255(255, 'q'), name256(256, 'q');
    struct Case {
        const char *name;
        XpmText xpm;
        int expected;
    };
    const Case cases[] = {
        {"values line with three numbers", {"2 1 1", "X c red", "XX"}, 0},
        {"zero width", {"0 1 1 1", "X c red", ""}, 0},
        {"negative colour count", {"1 1 -1 1", "X"}, 0},
        {"zero characters per pixel", {"1 1 1 0", "X c red", "X"}, 0},
        {"pixel row shorter than the width", {"4 2 1 1", "X c red", "XXXX", "XXX"}, 0},
        {"row missing", {"4 2 1 1", "X c red", "XXXX"}, 0},
        {"colour line missing", {"1 1 2 1", "X c red"}, 0},
        {"colour line shorter than its key", {"1 1 1 2", "X", "XX"}, 0},
        {"colour name of 256 characters", {"1 1 1 1", "X c " + name256, "X"}, 0},
        {"colour name of 255 characters", {"1 1 1 1", "X c " + name255, "X"}, 1},
        {"colour line ending after its c", {"1 1 1 1", "X c ", "X"}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Convert(c.xpm), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(pixmap_, (Pixmap)None);
            EXPECT_EQ(mask_, (Pixmap)None);
            EXPECT_EQ(width_, 0);
            EXPECT_EQ(height_, 0);
        }
        if (pixmap_ != None)
            XFreePixmap(gpDisplay, pixmap_);
        if (mask_ != None)
            XFreePixmap(gpDisplay, mask_);
        pixmap_ = mask_ = None;
    }
    XSync(gpDisplay, False);
}

TEST_F(XpmTest, SetUpEndsTheRunWhenTheLogoIsRefused)
{
    const XpmText xpm = {"4 2 1 1", "X c red", "XXXX", "XX"};
    EXPECT_EXIT(OpenProgressWindow(xpm.get(), &window_), testing::ExitedWithCode(255),
                "^setup: cannot convert the logo image\n$");
}

}  // namespace
