#pragma once

#include <cstdint>
#include <vector>

#include "zarn/display/WatermarkStrategy.h"

namespace zarn {

// Texts at fixed places of every screen: up to nine, chosen by the bits of a mask
// (1 top left, 2 top centre, 4 top right, 8 middle left, 16 centre, 32 middle right,
// 64 bottom left, 128 bottom centre, 256 bottom right). A text larger than its screen is kept
// at the screen's left or top edge instead of starting outside it.
class StaticWatermark : public WatermarkStrategy {
 public:
  static constexpr int kTopLeft = 1;
  static constexpr int kBottomRight = 256;

  class StaticWatermarkEntity : public WatermarkEntity {
   public:
    StaticWatermarkEntity(const WatermarkRect& screen, int positionBit)
        : screen_(screen), positionBit_(positionBit) {}
    // Ignores the time: the place depends on the screen and the text size only. A bit outside
    // the nine gives the top left corner.
    WatermarkPoint GetPosition(const TimeVal& now, const ZSizeT<int32_t>& textSize) override;
    const WatermarkRect& Screen() const { return screen_; }
    int PositionBit() const { return positionBit_; }

   private:
    WatermarkRect screen_;
    int positionBit_;
  };

  explicit StaticWatermark(int positionMask) : positionMask_(positionMask) {}

  // For each screen in order, one entity per set bit, lowest bit first.
  void SetScreens(const std::vector<WatermarkRect>& screens) override;
  std::vector<WatermarkEntity*> GetEntities() override;
  uint32_t GetUpdatesPerSecond() override { return 1; }
  int PositionMask() const { return positionMask_; }

 private:
  const int positionMask_;
  std::vector<StaticWatermarkEntity> entities_;
};

}  // namespace zarn
