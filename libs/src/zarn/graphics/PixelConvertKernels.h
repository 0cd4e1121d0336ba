#pragma once

#include <cstdint>

#include "zarn/base/Logger.h"
#include "zarn/graphics/BitmapBuffer.h"

namespace zarn {

// The CPU converter's own kernels, for the pairs libyuv does not serve: 32-bit RGB to 8-bit
// 4:4:4, 2:10:10:10 RGB to 10-bit 4:4:4, 10-bit 4:2:0 and 12-bit 4:4:4, and AYUV to 32-bit RGB.
// Every kernel works at full range on both sides (luma over the whole sample range, chroma
// centred on half of it). The kernels check neither pointers nor sizes; strides are in bytes and
// a width or height of 0 writes nothing. They keep no state and may run on several threads at
// once on disjoint destinations.
//
// Pixel layouts: 32-bit RGB is bytes blue, green, red, alpha; a 2:10:10:10 word keeps red in bits
// 0-9, green in 10-19 and blue in 20-29 (the layout of an R10G10B10A2 texture); AYUV is bytes V,
// U, Y, A. Deep outputs hold their 10- or 12-bit values in the low bits of 16-bit samples.

// RGB to YUV weights of one matrix, in the three forms the kernel variants use.
struct RgbToYuvCoefficients {
  // Rows Y, Cb, Cr, each the weights of R, G and B.
  float matrix[9];
  // The Y weights of R, G, B; then the U magnitudes of R, G, B; then the V magnitudes (the
  // scalar formula gives the signs). The Y weights sum to 255.
  uint8_t weights8[9];
  // Signed 7-bit weights in pixel byte order (B, G, R, 0), repeated across a vector: Y, U, V.
  alignas(32) int8_t avx2[3][32];
  alignas(16) int8_t ssse3[3][16];
};

// YCbCr to RGB: rows R, G, B, each the weights of Y, Cb and Cr.
struct AyuvToRgbMatrix {
  float m[9];
};

// The tables of a colour space's matrix field: 1 BT.709, 9 or 10 BT.2020, any other BT.601.
const RgbToYuvCoefficients& GetRgbToYuvCoefficients(const colorspace::ColorSpaceInfo& colorSpace);
const AyuvToRgbMatrix& GetAyuvToRgbMatrix(const colorspace::ColorSpaceInfo& colorSpace);

// 32-bit RGB to 8-bit planar 4:4:4. Runs the AVX2 variant when the processor has AVX2, else the
// SSSE3 one when it has SSSE3, else the scalar one, and writes the variant's name at TRACE to
// "pixelc" first. The vector variants are 7-bit and the scalar one 8-bit, so they differ by a
// few steps (BT.601 white: scalar 254/128/128, vector 255/130/130).
void ConvertBGRATo444(const uint8_t* source, int64_t sourceStride, uint8_t* y, int64_t strideY,
                      uint8_t* u, int64_t strideU, uint8_t* v, int64_t strideV,
                      const RgbToYuvCoefficients& coefficients, uint64_t width, uint64_t height);
// The variants themselves. The vector ones do the first (width mod block) pixels of each row in
// the scalar formula and the rest in blocks of 32 (AVX2) or 16 (SSSE3) pixels; they need the
// instruction set they are named after.
void BGRATo444AVX2(const uint8_t* source, int64_t sourceStride, uint8_t* y, int64_t strideY,
                   uint8_t* u, int64_t strideU, uint8_t* v, int64_t strideV,
                   const RgbToYuvCoefficients& coefficients, uint64_t width, uint64_t height);
void BGRATo444SSSE3(const uint8_t* source, int64_t sourceStride, uint8_t* y, int64_t strideY,
                    uint8_t* u, int64_t strideU, uint8_t* v, int64_t strideV,
                    const RgbToYuvCoefficients& coefficients, uint64_t width, uint64_t height);
void BGRATo444C(const uint8_t* source, int64_t sourceStride, uint8_t* y, int64_t strideY,
                uint8_t* u, int64_t strideU, uint8_t* v, int64_t strideV,
                const RgbToYuvCoefficients& coefficients, uint64_t width, uint64_t height);

// 2:10:10:10 RGB to 10-bit 4:4:4, 10-bit 4:2:0 and 12-bit 4:4:4, in float arithmetic with the
// table's matrix. The 4:4:4 forms, and the AYUV kernel below, run eight pixels at once with
// AVX2, else four with SSE2, then the rest one by one, with the same float operations in the
// same order, so every path gives the same samples. The 4:2:0 form works on 2x2 blocks (each chroma
// sample the mean of the four pixels' values); an odd last column or row makes blocks of the two
// or one pixels it has, so it writes ceil(width/2) by ceil(height/2) chroma samples.
void ConvertAB30To44410bit(const uint8_t* source, int64_t sourceStride, uint8_t* y, int64_t strideY,
                           uint8_t* u, int64_t strideU, uint8_t* v, int64_t strideV,
                           const RgbToYuvCoefficients& coefficients, uint64_t width,
                           uint64_t height);
void ConvertAB30To42010bit(const uint8_t* source, int64_t sourceStride, uint8_t* y, int64_t strideY,
                           uint8_t* u, int64_t strideU, uint8_t* v, int64_t strideV,
                           const RgbToYuvCoefficients& coefficients, uint64_t width,
                           uint64_t height);
void ConvertAB30To44412bit(const uint8_t* source, int64_t sourceStride, uint8_t* y, int64_t strideY,
                           uint8_t* u, int64_t strideU, uint8_t* v, int64_t strideV,
                           const RgbToYuvCoefficients& coefficients, uint64_t width,
                           uint64_t height);

// AYUV to 32-bit RGB in float arithmetic; alpha is copied from the source.
void ConvertAYUVToARGB(const uint8_t* source, int64_t sourceStride, uint8_t* destination,
                       int64_t destinationStride, const AyuvToRgbMatrix& matrix, uint64_t width,
                       uint64_t height);

// The log component "pixelc" the kernels name themselves to, made on first use and kept for the
// life of the process.
LogComponentPtr PixelConvertLog();

}  // namespace zarn
