// A minimal PNG writer and reader for screenshots of the test server:
// 8-bit RGB, one IDAT chunk, filter type 0 on every row (zlib does the
// compression). The reader accepts exactly what the writer produces.
#ifndef QV_TESTS_PROGRESS_PNG_H
#define QV_TESTS_PROGRESS_PNG_H

#include <stdint.h>

#include <string>
#include <vector>

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;   // 0xRRGGBB, row by row
};

// Writes the image as a PNG file; returns false on an I/O or zlib failure.
bool WritePng(const std::string &path, const RgbImage &image);

// Reads a PNG written by WritePng; returns false (with *error) otherwise.
bool ReadPng(const std::string &path, RgbImage *image, std::string *error);

#endif
