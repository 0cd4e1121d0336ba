#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

namespace zarn {

// Handles the kinds of a container message: a message whose fields are optional sub-messages, one
// per kind of request or event. The receiver names one handler per kind it serves; Visit hands
// every present kind to its handler, one after another, lowest field number first, so a container
// that carries several kinds is handled completely. A container whose receiver handles its kinds
// in a fixed order of its own passes that order (an std::array of field numbers; kinds missing
// from it come after, ascending). Kinds without a handler, and kinds a newer peer added (they sit
// among the unknown fields), are skipped.
//
//   using M = connect::ConnectServerMesg;
//   auto receiver = MakeContainerVisitor<M, kConnectServerMesgHandlingOrder>(
//       OnKind<M::kPingFieldNumber, &M::has_ping, &M::ping>(
//           [&](const connect::ConnectServerMesgPing&) { ... }),
//       OnKind<M::kIncommingFieldNumber, &M::has_incomming, &M::incomming>(
//           [&](const connect::ConnectServerMesgIncomming& m) { ... }));
//   receiver.Visit(message);
//
// The order is worked out at compile time and the presence tests are inlined, so visiting costs a
// few bit tests beyond the handlers themselves. Extra arguments of Visit are passed on to every
// handler after the kind.

// One kind of a container with its handler.
template <int Number, auto Has, auto Get, typename Handler>
struct ContainerKind {
  static constexpr int kNumber = Number;
  static constexpr auto kHas = Has;
  static constexpr auto kGet = Get;
  Handler handler;
};

// The handler of the kind at field `Number`, whose presence test and getter are `Has` and `Get`
// (&Msg::has_x and &Msg::x).
template <int Number, auto Has, auto Get, typename Handler>
ContainerKind<Number, Has, Get, std::decay_t<Handler>> OnKind(Handler&& handler) {
  static_assert(Number > 0, "field numbers start at 1");
  return {std::forward<Handler>(handler)};
}

// Ascending field-number order.
inline constexpr std::array<int, 0> kAscendingFieldOrder{};

template <typename Container, auto Order, typename... Kinds>
class ContainerVisitor {
 public:
  explicit ContainerVisitor(Kinds... kinds) : kinds_(std::move(kinds)...) {}

  // Handles every present kind that has a handler; returns how many were handled (0: the
  // container carried nothing this receiver knows and is ignored).
  template <typename... Context>
  size_t Visit(const Container& container, Context&&... context) const {
    return VisitAll(std::make_index_sequence<sizeof...(Kinds)>(), container, context...);
  }

  // The field numbers of the handled kinds, in handling order.
  static constexpr std::array<int, sizeof...(Kinds)> HandlingOrder() {
    std::array<int, sizeof...(Kinds)> numbers{};
    for (size_t i = 0; i < numbers.size(); ++i) numbers[i] = kNumbers[kSequence[i]];
    return numbers;
  }

 private:
  static constexpr std::array<int, sizeof...(Kinds)> kNumbers{Kinds::kNumber...};

  static constexpr size_t Rank(int number) {
    for (size_t i = 0; i < Order.size(); ++i) {
      if (Order[i] == number) return i;
    }
    return Order.size() + static_cast<size_t>(number);
  }

  // Indices into kinds_ in handling order.
  static constexpr std::array<size_t, sizeof...(Kinds)> kSequence = [] {
    std::array<size_t, sizeof...(Kinds)> sequence{};
    for (size_t i = 0; i < sequence.size(); ++i) sequence[i] = i;
    std::sort(sequence.begin(), sequence.end(),
              [](size_t a, size_t b) { return Rank(kNumbers[a]) < Rank(kNumbers[b]); });
    return sequence;
  }();

  static constexpr bool NoKindTwice() {
    for (size_t i = 1; i < kSequence.size(); ++i) {
      if (kNumbers[kSequence[i]] == kNumbers[kSequence[i - 1]]) return false;
    }
    return true;
  }
  static_assert(NoKindTwice(), "one handler per kind");

  template <size_t... I, typename... Context>
  size_t VisitAll(std::index_sequence<I...>, const Container& container,
                  Context&... context) const {
    size_t handled = 0;
    (VisitOne<kSequence[I]>(container, handled, context...), ...);
    return handled;
  }

  template <size_t K, typename... Context>
  void VisitOne(const Container& container, size_t& handled, Context&... context) const {
    const auto& kind = std::get<K>(kinds_);
    using Kind = std::decay_t<decltype(kind)>;
    if ((container.*Kind::kHas)()) {
      kind.handler((container.*Kind::kGet)(), context...);
      ++handled;
    }
  }

  std::tuple<Kinds...> kinds_;
};

// A visitor handling kinds in ascending field-number order.
template <typename Container, typename... Kinds>
ContainerVisitor<Container, kAscendingFieldOrder, Kinds...> MakeContainerVisitor(Kinds... kinds) {
  return ContainerVisitor<Container, kAscendingFieldOrder, Kinds...>(std::move(kinds)...);
}

// A visitor handling kinds in the container's own fixed order.
template <typename Container, auto Order, typename... Kinds>
ContainerVisitor<Container, Order, Kinds...> MakeContainerVisitor(Kinds... kinds) {
  return ContainerVisitor<Container, Order, Kinds...>(std::move(kinds)...);
}

}  // namespace zarn
