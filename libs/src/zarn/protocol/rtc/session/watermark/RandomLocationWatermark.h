#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "zarn/display/WatermarkStrategy.h"

namespace zarn {

// Texts that jump to a random place of their screen once the move interval has passed: a given
// number per screen, each moving on its own. A new entity is placed at its first refresh. A
// text larger than its screen is kept at the screen's left or top edge.
class RandomLocationWatermark : public WatermarkStrategy {
 public:
  // 64 random bits; RandomBytes unless a test gives its own.
  using RandomSource = std::function<uint64_t()>;

  class RandomEntity : public WatermarkEntity {
   public:
    RandomEntity(RandomLocationWatermark* strategy, const WatermarkRect& screen)
        : strategy_(strategy), screen_(screen) {}
    // Moves when strictly more than the move interval (in whole milliseconds) has passed since
    // the last move; otherwise keeps the place.
    WatermarkPoint GetPosition(const TimeVal& now, const ZSizeT<int32_t>& textSize) override;

   private:
    RandomLocationWatermark* strategy_;  // owns this entity
    WatermarkRect screen_;
    TimeVal lastMove_;
    WatermarkPoint position_;
  };

  // Each text is a window of its own: the policy's number is held to this many per screen.
  static constexpr uint32_t kMaxTextsPerScreen = 16;

  // `textsPerScreen` is held to 0 ... kMaxTextsPerScreen.
  RandomLocationWatermark(TimeVal moveInterval, uint32_t textsPerScreen, RandomSource random = {});
  RandomLocationWatermark(const RandomLocationWatermark&) = delete;
  RandomLocationWatermark& operator=(const RandomLocationWatermark&) = delete;

  // For each screen in order, the number of texts per screen, unplaced.
  void SetScreens(const std::vector<WatermarkRect>& screens) override;
  std::vector<WatermarkEntity*> GetEntities() override;
  uint32_t GetUpdatesPerSecond() override { return 1; }

  const TimeVal& MoveInterval() const { return moveInterval_; }
  int32_t TextsPerScreen() const { return textsPerScreen_.load(); }

  // An integer between `low` and `high`, both included, spread evenly by the 64 random bits
  // `random`; `low` when `high` is below it.
  static int32_t RandomBetween(int32_t low, int32_t high, uint64_t random);

 private:
  std::vector<RandomEntity> entities_;
  const TimeVal moveInterval_;
  std::atomic<int32_t> textsPerScreen_;
  RandomSource random_;
};

}  // namespace zarn
