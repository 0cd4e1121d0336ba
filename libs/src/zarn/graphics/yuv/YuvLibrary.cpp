// The libyuv functions the product calls land here; each finds the real one the first time it
// is called. Without libyuv every conversion returns -1, as libyuv does on bad arguments, and
// the caller reports that the conversion failed.
#define LIBYUV_API  // declared again below as hidden forwarders
#include "zarn/graphics/yuv/YuvLibrary.h"

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include "LazyLibrary.h"

namespace {

// The unnamed namespace keeps Yuv() local to this source, so the table lookup and the forwarders
// that name it have to be defined here too. The library is asked for by its versioned name, the
// one a runtime package installs; the plain libyuv.so is normally a link that comes with the
// development files and may be absent on a user's machine. A libyuv with another number in its
// name does not match, and the calls then give their fallback results.
ZARN_LAZY_LIBRARY(Yuv, "libyuv.so.0")

}  // namespace

namespace zarn {

// The name has to be spelled exactly as the data symbol is exported, since it is looked up as text
// at run time and the compiler cannot check it. The result is meant for the `constants` parameter
// of the ...ToARGBMatrix forwarders, where it selects the colour matrix and the value range. The
// table belongs to libyuv, so a caller neither changes nor frees it, and has to test for null
// before using it.
const libyuv::YuvConstants* LibyuvConstants(const char* name) {
  // Yuv() is the same library entry the forwarders use, so a table and the conversion that reads
  // it are looked up in one library.
  return ::zarn::lazy::ResolveData<const libyuv::YuvConstants>(Yuv(), name);
}

}  // namespace zarn

using libyuv::YuvConstants;

// Each entry gives the library, the result when there is no real function, the return type, the
// name, the parameters and the arguments to pass on. The argument list must repeat the parameter
// order: the u and v planes have the same type, so swapping them still compiles and exchanges the
// colours. For uint16_t planes libyuv counts strides in samples, not bytes: a tightly packed row
// of 1920 samples has stride 1920, not 3840. SplitUVPlane returns void, so its fallback tells the
// caller nothing.
ZARN_LAZY_FORWARD(Yuv, -1, int, ARGBToI420,
                  (const uint8_t* argb, int argbStride, uint8_t* y, int yStride, uint8_t* u,
                   int uStride, uint8_t* v, int vStride, int width, int height),
                  (argb, argbStride, y, yStride, u, uStride, v, vStride, width, height))
ZARN_LAZY_FORWARD(Yuv, -1, int, ARGBToJ420,
                  (const uint8_t* argb, int argbStride, uint8_t* y, int yStride, uint8_t* u,
                   int uStride, uint8_t* v, int vStride, int width, int height),
                  (argb, argbStride, y, yStride, u, uStride, v, vStride, width, height))
ZARN_LAZY_FORWARD(Yuv, -1, int, ARGBToI444,
                  (const uint8_t* argb, int argbStride, uint8_t* y, int yStride, uint8_t* u,
                   int uStride, uint8_t* v, int vStride, int width, int height),
                  (argb, argbStride, y, yStride, u, uStride, v, vStride, width, height))
ZARN_LAZY_FORWARD(Yuv, -1, int, ARGBToNV12,
                  (const uint8_t* argb, int argbStride, uint8_t* y, int yStride, uint8_t* uv,
                   int uvStride, int width, int height),
                  (argb, argbStride, y, yStride, uv, uvStride, width, height))
ZARN_LAZY_FORWARD(Yuv, -1, int, I420ToNV12,
                  (const uint8_t* y, int yStride, const uint8_t* u, int uStride,
                   const uint8_t* v, int vStride, uint8_t* dstY, int dstYStride, uint8_t* dstUv,
                   int dstUvStride, int width, int height),
                  (y, yStride, u, uStride, v, vStride, dstY, dstYStride, dstUv, dstUvStride,
                   width, height))
ZARN_LAZY_FORWARD(Yuv, -1, int, NV12ToI420,
                  (const uint8_t* y, int yStride, const uint8_t* uv, int uvStride, uint8_t* dstY,
                   int dstYStride, uint8_t* dstU, int dstUStride, uint8_t* dstV, int dstVStride,
                   int width, int height),
                  (y, yStride, uv, uvStride, dstY, dstYStride, dstU, dstUStride, dstV,
                   dstVStride, width, height))
ZARN_LAZY_FORWARD(Yuv, -1, int, I420ToARGBMatrix,
                  (const uint8_t* y, int yStride, const uint8_t* u, int uStride,
                   const uint8_t* v, int vStride, uint8_t* argb, int argbStride,
                   const YuvConstants* constants, int width, int height),
                  (y, yStride, u, uStride, v, vStride, argb, argbStride, constants, width,
                   height))
ZARN_LAZY_FORWARD(Yuv, -1, int, I444ToARGBMatrix,
                  (const uint8_t* y, int yStride, const uint8_t* u, int uStride,
                   const uint8_t* v, int vStride, uint8_t* argb, int argbStride,
                   const YuvConstants* constants, int width, int height),
                  (y, yStride, u, uStride, v, vStride, argb, argbStride, constants, width,
                   height))
ZARN_LAZY_FORWARD(Yuv, -1, int, I010ToARGBMatrix,
                  (const uint16_t* y, int yStride, const uint16_t* u, int uStride,
                   const uint16_t* v, int vStride, uint8_t* argb, int argbStride,
                   const YuvConstants* constants, int width, int height),
                  (y, yStride, u, uStride, v, vStride, argb, argbStride, constants, width,
                   height))
ZARN_LAZY_FORWARD(Yuv, -1, int, I410ToARGBMatrix,
                  (const uint16_t* y, int yStride, const uint16_t* u, int uStride,
                   const uint16_t* v, int vStride, uint8_t* argb, int argbStride,
                   const YuvConstants* constants, int width, int height),
                  (y, yStride, u, uStride, v, vStride, argb, argbStride, constants, width,
                   height))
ZARN_LAZY_FORWARD(Yuv, -1, int, NV12ToARGBMatrix,
                  (const uint8_t* y, int yStride, const uint8_t* uv, int uvStride, uint8_t* argb,
                   int argbStride, const YuvConstants* constants, int width, int height),
                  (y, yStride, uv, uvStride, argb, argbStride, constants, width, height))
ZARN_LAZY_FORWARD(Yuv, -1, int, P010ToARGBMatrix,
                  (const uint16_t* y, int yStride, const uint16_t* uv, int uvStride,
                   uint8_t* argb, int argbStride, const YuvConstants* constants, int width,
                   int height),
                  (y, yStride, uv, uvStride, argb, argbStride, constants, width, height))
ZARN_LAZY_FORWARD(Yuv, 0, void, SplitUVPlane,
                  (const uint8_t* uv, int uvStride, uint8_t* u, int uStride, uint8_t* v,
                   int vStride, int width, int height),
                  (uv, uvStride, u, uStride, v, vStride, width, height))
