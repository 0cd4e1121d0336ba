// A libvpx image header over the planes of an I420 frame, for benchmarks that feed libvpx
// directly. The frame keeps the pixels; the header only points at them.
#pragma once

#include <vpx/vpx_image.h>

#include "zarn/graphics/BitmapBuffer.h"
#include "zarn/graphics/BitmapStorage.h"

namespace zarn::bench {

inline vpx_image_t WrapI420(const zarn::BitmapBuffer& frame) {
  const zarn::I420Access* p = frame.GetStorage()->GetI420Access();
  const zarn::Size size = frame.GetStorage()->GetSize();
  vpx_image_t image;
  vpx_img_wrap(&image, VPX_IMG_FMT_I420, unsigned(size.width), unsigned(size.height), 1, p->dataY);
  image.planes[1] = p->dataU;
  image.planes[2] = p->dataV;
  image.stride[0] = static_cast<int>(p->strideY);
  image.stride[1] = static_cast<int>(p->strideU);
  image.stride[2] = static_cast<int>(p->strideV);
  return image;
}

}  // namespace zarn::bench
