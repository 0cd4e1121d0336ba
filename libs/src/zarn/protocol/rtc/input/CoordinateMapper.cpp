/*
 * Turns each accepted display configuration into a table of rectangle pairs and converts points
 * through it in both directions. SetDisplayConfig also derives what the lookups rely on: the
 * selected display, the overall bounds, the identity flag and whether the captures are disjoint.
 * Both mapping calls fall back in the same order: no table, selected display, first display
 * holding the point, bounds ratio for an identity configuration, nearest display with a size.
 * MapToLocal remembers the display it last hit, so this const call still writes state.
 */
#include "zarn/protocol/rtc/input/CoordinateMapper.h"

#include <algorithm>

namespace zarn {
namespace {

using Rect = CoordinateMapper::Rect;

Rect ReadRect(const rtcproto::Rect& rect) {
  return {static_cast<double>(rect.x()), static_cast<double>(rect.y()),
          static_cast<double>(rect.width()), static_cast<double>(rect.height())};
}

// Half-open: the right and bottom edges lie outside.
bool Contains(const Rect& r, const DoublePoint& p) {
  return r.x <= p.x && p.x < r.x + r.width && r.y <= p.y && p.y < r.y + r.height;
}

// The inner max keeps the upper limit from dropping below the lower one, which std::clamp
// requires, when a size is negative. The result may lie on the right or bottom edge, which
// Contains counts as outside.
DoublePoint Clamp(const Rect& r, const DoublePoint& p) {
  return {std::clamp(p.x, r.x, std::max(r.x + r.width, r.x)),
          std::clamp(p.y, r.y, std::max(r.y + r.height, r.y))};
}

// Grows `bounds` to hold `r`; the bounds start as the empty rectangle at the origin.
void Grow(Rect& bounds, const Rect& r) {
  // Sizes are computed before x and y change, since they need the old right and bottom edges.
  // Growing {0, 0, 1920, 1080} by {-1920, 0, 1920, 1080} gives x -1920 and width 1920 - (-1920) =
  // 3840.
  const double minX = std::min(r.x, bounds.x);
  const double minY = std::min(r.y, bounds.y);
  bounds.width = std::max(r.x + r.width, bounds.x + bounds.width) - minX;
  bounds.height = std::max(r.y + r.height, bounds.y + bounds.height) - minY;
  bounds.x = minX;
  bounds.y = minY;
}

// True when the two may share a point (half-open, as Contains). Two rectangles that both hold
// some point always answer true; empty ones may too.
bool MayOverlap(const Rect& a, const Rect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

bool SameRect(const Rect& a, const Rect& b) {
  // A value that is not a number never equals, so such a display is not an identity.
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

}  // namespace

CoordinateMapper::CoordinateMapper(const LogComponentPtr& owner)
    : log_(owner->CreateChild("coordmapper")) {}

const rtcproto::DisplayInfo* CoordinateMapper::FindPrimaryDisplay(
    const rtcproto::DisplayConfigMesg& config) {
  for (const rtcproto::DisplayInfo& display : config.displays())
    if (display.flags() & 1) return &display;
  return nullptr;
}

bool CoordinateMapper::SetDisplayConfig(const rtcproto::DisplayConfigMesg& config) {
  if (config.displays_size() == 0) {
    log_->Log(Logger::Error, "Rejecting display config with no displays");
    return false;
  }
  const rtcproto::DisplayInfo* primary = FindPrimaryDisplay(config);
  if (!primary) {
    log_->Log(Logger::Warn, "No primary display in config; using display 0 of {}",
              config.displays_size());
    primary = &config.displays(0);
  }

  table_.clear();
  selectedValid_ = false;
  identity_ = true;
  Rect captureBounds;
  Rect localBounds;
  const std::string& current = config.current_display_id();
  for (const rtcproto::DisplayInfo& display : config.displays()) {
    const DisplayRectangle entry{ReadRect(display.capture_rect()),
                                 ReadRect(display.desktop_rect())};
    table_.push_back(entry);
    Grow(captureBounds, entry.capture);
    Grow(localBounds, entry.local);
    if (!SameRect(entry.capture, entry.local)) identity_ = false;
    // If several displays carry the current id, the last one wins. An id that matches none leaves
    // selectedValid_ false, and points are looked up across the whole table.
    if (!current.empty() && current == display.id()) {
      selected_ = entry;
      selectedValid_ = true;
    }
  }
  capturesDisjoint_ = true;
  for (size_t i = 0; i < table_.size() && capturesDisjoint_; ++i) {
    for (size_t j = i + 1; j < table_.size(); ++j) {
      if (MayOverlap(table_[i].capture, table_[j].capture)) {
        capturesDisjoint_ = false;
        break;
      }
    }
  }
  // Index 0 is valid because the table now has an entry; an index kept from a longer table could
  // point past the end.
  lastCaptureHit_ = 0;
  primaryOrigin_ = {static_cast<double>(primary->desktop_rect().x()),
                    static_cast<double>(primary->desktop_rect().y())};
  captureWidth_ = captureBounds.width;
  captureHeight_ = captureBounds.height;
  localWidth_ = localBounds.width;
  localHeight_ = localBounds.height;
  return true;
}

const CoordinateMapper::DisplayRectangle* CoordinateMapper::FindNearestDisplay(
    const DoublePoint& point, Side side) const {
  const DisplayRectangle* nearest = nullptr;
  double best = 0;
  for (const DisplayRectangle& entry : table_) {
    const Rect& r = side == Side::Capture ? entry.capture : entry.local;
    // MapToLocal and MapToPartner divide by these sizes, so an entry lacking one must not be
    // returned, however close it lies.
    if (r.width == 0 || r.height == 0) continue;
    const DoublePoint c = Clamp(r, point);
    const double distance = (c.y - point.y) * (c.y - point.y) + (c.x - point.x) * (c.x - point.x);
    if (!nearest || distance < best) {
      nearest = &entry;
      best = distance;
    }
  }
  return nearest;
}

DoublePoint CoordinateMapper::MapToLocal(const DoublePoint& p) const {
  if (table_.empty()) return p;
  const DoublePoint& origin = primaryOrigin_;
  // Here p counts from the selected picture's own corner, so cap.x and cap.y play no part, and
  // points beyond the picture extrapolate instead of clamping. With capture width 640, local x 900
  // and width 1280, and origin x 100, p.x = 320 gives 900 + 1280 * 320 / 640 - 100 = 1440.
  if (selectedValid_) {
    const Rect& cap = selected_.capture;
    const Rect& loc = selected_.local;
    if (cap.width == 0 || cap.height == 0) return p;
    return {loc.x + loc.width * p.x / cap.width - origin.x,
            loc.y + loc.height * p.y / cap.height - origin.y};
  }
  // Divides by the capture size, so it may only get an entry that contains the point, which an
  // empty rectangle cannot, or one from FindNearestDisplay.
  const auto map = [&](const DisplayRectangle& e, const DoublePoint& q) {
    return DoublePoint{
        e.local.x + (q.x - e.capture.x) * e.local.width / e.capture.width - origin.x,
        e.local.y + (q.y - e.capture.y) * e.local.height / e.capture.height - origin.y};
  };
  // With disjoint rectangles the one that holds the point is the first that does.
  if (capturesDisjoint_ && Contains(table_[lastCaptureHit_].capture, p)) {
    return map(table_[lastCaptureHit_], p);
  }
  for (size_t i = 0; i < table_.size(); ++i) {
    if (Contains(table_[i].capture, p)) {
      lastCaptureHit_ = i;
      return map(table_[i], p);
    }
  }
  // Equal rectangle pairs give equal bounds, so the ratio is 1 and the point is only shifted by
  // the primary origin, without clamping.
  if (identity_) {
    if (captureWidth_ == 0 || captureHeight_ == 0) return p;
    return {localWidth_ * p.x / captureWidth_ - origin.x,
            localHeight_ * p.y / captureHeight_ - origin.y};
  }
  const DisplayRectangle* nearest = FindNearestDisplay(p, Side::Capture);
  return nearest ? map(*nearest, Clamp(nearest->capture, p)) : p;
}

DoublePoint CoordinateMapper::MapToPartner(const DoublePoint& q) const {
  if (table_.empty()) return q;
  const DoublePoint& origin = primaryOrigin_;
  if (selectedValid_) {
    const Rect& cap = selected_.capture;
    const Rect& loc = selected_.local;
    if (loc.width == 0 || loc.height == 0) return q;
    return {(origin.x + q.x - loc.x) * cap.width / loc.width,
            (origin.y + q.y - loc.y) * cap.height / loc.height};
  }
  const auto map = [](const DisplayRectangle& e, const DoublePoint& t) {
    return DoublePoint{(t.x - e.local.x) * e.capture.width / e.local.width + e.capture.x,
                       (t.y - e.local.y) * e.capture.height / e.local.height + e.capture.y};
  };
  // The table holds desktop coordinates, so the primary origin is added back before the search.
  const DoublePoint t{origin.x + q.x, origin.y + q.y};
  for (const DisplayRectangle& entry : table_)
    if (Contains(entry.local, t)) return map(entry, t);
  if (identity_) {
    if (localWidth_ == 0 || localHeight_ == 0) return q;
    return {t.x * captureWidth_ / localWidth_, t.y * captureHeight_ / localHeight_};
  }
  const DisplayRectangle* nearest = FindNearestDisplay(t, Side::Local);
  return nearest ? map(*nearest, Clamp(nearest->local, t)) : q;
}

}  // namespace zarn
