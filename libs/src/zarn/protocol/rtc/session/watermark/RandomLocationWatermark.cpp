/*
 * Puts watermark texts at random points of their screens and draws a new point when the wait is
 * over. SetScreens rebuilds the entities, and GetEntities returns pointers into that same vector,
 * so they are dead after the next SetScreens. Time is checked only inside GetPosition: an entity
 * that nobody asks does not move. Each move takes two draws from the strategy's random source,
 * first for x, then for y.
 */
#include "zarn/protocol/rtc/session/watermark/RandomLocationWatermark.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "zarn/base/RandomBytes.h"

namespace zarn {
namespace {

uint64_t SecureRandom64() {
  const std::vector<uint8_t> bytes = RandomBytes(sizeof(uint64_t));
  uint64_t value = 0;
  std::memcpy(&value, bytes.data(), sizeof(value));
  return value;
}

// Drops what is below a millisecond: 1000 s and 250999 us give 1000250.
int64_t WholeMilliseconds(const TimeVal& time) {
  return time.seconds * 1000 + static_cast<int64_t>(time.microseconds / 1000);
}

}  // namespace

WatermarkPoint RandomLocationWatermark::RandomEntity::GetPosition(const TimeVal& now,
                                                                  const ZSizeT<int32_t>& textSize) {
  const int64_t elapsed = WholeMilliseconds(now) - WholeMilliseconds(lastMove_);
  if (WholeMilliseconds(strategy_->MoveInterval()) < elapsed) {
    // Summed in 64 bits because x plus width can pass the 32-bit range. With x 1920, width 800 and
    // a text 100 wide, the largest left edge is 2620.
    const int64_t right = static_cast<int64_t>(screen_.x) + screen_.width - textSize.width;
    const int64_t bottom = static_cast<int64_t>(screen_.y) + screen_.height - textSize.height;
    const auto clamp32 = [](int64_t v) {
      return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
    };
    position_.x = RandomBetween(screen_.x, clamp32(right), strategy_->random_());
    position_.y = RandomBetween(screen_.y, clamp32(bottom), strategy_->random_());
    lastMove_ = now;
  }
  return position_;
}

RandomLocationWatermark::RandomLocationWatermark(TimeVal moveInterval, uint32_t textsPerScreen,
                                                 RandomSource random)
    : moveInterval_(moveInterval),
      textsPerScreen_(static_cast<int32_t>(std::min(textsPerScreen, kMaxTextsPerScreen))),
      random_(random ? std::move(random) : RandomSource(SecureRandom64)) {}

void RandomLocationWatermark::SetScreens(const std::vector<WatermarkRect>& screens) {
  entities_.clear();
  const int32_t perScreen = TextsPerScreen();
  for (const WatermarkRect& screen : screens) {
    for (int32_t i = 0; i < perScreen; ++i) entities_.emplace_back(this, screen);
  }
}

std::vector<WatermarkEntity*> RandomLocationWatermark::GetEntities() {
  std::vector<WatermarkEntity*> entities;
  entities.reserve(entities_.size());
  for (RandomEntity& entity : entities_) entities.push_back(&entity);
  return entities;
}

int32_t RandomLocationWatermark::RandomBetween(int32_t low, int32_t high, uint64_t random) {
  if (high < low) return low;
  // Widened before subtracting: the full 32-bit range has 2^32 values. For 0 to 9 the span is 10,
  // so random bits of 2^63 give 0.5 * 10 = 5.
  const double span = static_cast<double>(static_cast<int64_t>(high) - low + 1);
  // The fraction random / 2^64 rounds up to 1 for the largest values: keep the result in range.
  const int64_t offset =
      static_cast<int64_t>(std::floor(static_cast<double>(random) * 0x1p-64 * span));
  return static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(low) + offset, high));
}

}  // namespace zarn
