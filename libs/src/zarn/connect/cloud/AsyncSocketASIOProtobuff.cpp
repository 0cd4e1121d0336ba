/*
 * Gives the inbound frame errors a category of their own, so that they travel as ordinary
 * std::error_code values.
 */
#include "zarn/connect/cloud/AsyncSocketASIOProtobuff.h"

namespace zarn {

namespace {

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "inbound frame"; }
  std::string message(int value) const override {
    switch (static_cast<InboundFrameError>(value)) {
      case InboundFrameError::kFrameTooLarge:
        return "Inbound frame too large";
      case InboundFrameError::kMalformedPrefix:
        return "Malformed frame length";
    }
    return "Unknown inbound frame error";
  }
};

}  // namespace

const std::error_category& InboundFrameCategory() {
  // One instance for the whole process: categories compare by address, so a second object would
  // make equal codes unequal.
  static const Category category;
  return category;
}

std::error_code MakeErrorCode(InboundFrameError error) {
  return {static_cast<int>(error), InboundFrameCategory()};
}

}  // namespace zarn
