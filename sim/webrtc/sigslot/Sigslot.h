#pragma once

// Signals and slots of the older real-time stack. A signal calls member functions of receivers
// (classes deriving from has_slots<>) in connection order on the emitting thread; a receiver
// disconnects from every signal when it is destroyed.

#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <utility>

namespace sigslot {

// No locking: signal and receivers are used on one thread.
class single_threaded {
 public:
  void lock() {}
  void unlock() {}
};

// One recursive mutex per object, held for a whole emission, so that a disconnect from another
// thread waits until the slots being called have returned.
class multi_threaded_local {
 public:
  multi_threaded_local() = default;
  multi_threaded_local(const multi_threaded_local&) {}
  multi_threaded_local& operator=(const multi_threaded_local&) { return *this; }
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

template <class mt_policy>
class lock_block {
 public:
  explicit lock_block(mt_policy* policy) : policy_(policy) { policy_->lock(); }
  ~lock_block() { policy_->unlock(); }
  lock_block(const lock_block&) = delete;
  lock_block& operator=(const lock_block&) = delete;

 private:
  mt_policy* policy_;
};

class has_slots_interface;

// What a receiver sees of a signal, whatever the signal's policy and arguments.
class _signal_base_interface {
 public:
  virtual void slot_disconnect(has_slots_interface* slot) = 0;
  virtual void slot_duplicate(const has_slots_interface* old_slot,
                              has_slots_interface* new_slot) = 0;

 protected:
  ~_signal_base_interface() = default;
};

class has_slots_interface {
 public:
  virtual void signal_connect(_signal_base_interface* sender) = 0;
  virtual void signal_disconnect(_signal_base_interface* sender) = 0;
  virtual ~has_slots_interface() = default;
  virtual void disconnect_all() = 0;
};

template <class mt_policy = single_threaded>
class has_slots : public has_slots_interface, public mt_policy {
 public:
  has_slots() = default;
  // The copy is connected to every signal the original is connected to.
  has_slots(const has_slots& other) : has_slots_interface(), mt_policy() {
    for (_signal_base_interface* sender : other.senders_copy()) {
      sender->slot_duplicate(&other, this);
      lock_block<mt_policy> lock(this);
      senders_.insert(sender);
    }
  }
  has_slots& operator=(const has_slots&) = delete;
  ~has_slots() override { has_slots::disconnect_all(); }

  void signal_connect(_signal_base_interface* sender) override {
    lock_block<mt_policy> lock(this);
    senders_.insert(sender);
  }
  void signal_disconnect(_signal_base_interface* sender) override {
    lock_block<mt_policy> lock(this);
    senders_.erase(sender);
  }
  void disconnect_all() override {
    // The receiver's lock is not held while a signal's lock is taken: a signal takes its own
    // lock first and then the receiver's.
    for (;;) {
      std::set<_signal_base_interface*> senders;
      {
        lock_block<mt_policy> lock(this);
        if (senders_.empty()) return;
        senders.swap(senders_);
      }
      for (_signal_base_interface* sender : senders) sender->slot_disconnect(this);
    }
  }

 private:
  std::set<_signal_base_interface*> senders_copy() const {
    auto* self = const_cast<has_slots*>(this);
    lock_block<mt_policy> lock(self);
    return senders_;
  }

  std::set<_signal_base_interface*> senders_;
};

// One connection: a receiver and a member function, called through a typed trampoline.
template <class... Args>
class _opaque_connection {
 public:
  template <class DestT>
  _opaque_connection(DestT* dest, void (DestT::*method)(Args...))
      : dest_(dest), emit_(&emitter<DestT>) {
    using pm_t = void (DestT::*)(Args...);
    static_assert(sizeof(pm_t) <= sizeof(method_), "member function pointer too large");
    std::memcpy(method_, &method, sizeof(pm_t));
  }

  has_slots_interface* dest() const { return dest_; }
  // The same method on another receiver of the same class.
  _opaque_connection duplicate(has_slots_interface* new_dest) const {
    _opaque_connection copy = *this;
    copy.dest_ = new_dest;
    return copy;
  }
  void emit(Args... args) const { emit_(this, args...); }

 private:
  template <class DestT>
  static void emitter(const _opaque_connection* self, Args... args) {
    using pm_t = void (DestT::*)(Args...);
    pm_t method;
    std::memcpy(&method, self->method_, sizeof(pm_t));
    (static_cast<DestT*>(self->dest_)->*method)(args...);
  }

  has_slots_interface* dest_;
  void (*emit_)(const _opaque_connection*, Args...);
  alignas(void*) unsigned char method_[2 * sizeof(void*)];
};

// The one signal core; signal0 ... signal4 are aliases of it.
template <class mt_policy, class... Args>
class signal_with_thread_policy : public _signal_base_interface, public mt_policy {
 public:
  signal_with_thread_policy() = default;
  // The copy has every connection of the original, in order, and its receivers know it.
  signal_with_thread_policy(const signal_with_thread_policy& other)
      : _signal_base_interface(), mt_policy() {
    auto* source = const_cast<signal_with_thread_policy*>(&other);
    lock_block<mt_policy> lock(source);
    for (const Slot& slot : other.slots_) {
      if (slot.dead) continue;
      slots_.push_back(Slot{slot.connection, serial_++, false});
      slot.connection.dest()->signal_connect(this);
    }
  }
  signal_with_thread_policy& operator=(const signal_with_thread_policy&) = delete;
  ~signal_with_thread_policy() { disconnect_all(); }

  template <class DestT>
  void connect(DestT* dest, void (DestT::*method)(Args...)) {
    lock_block<mt_policy> lock(this);
    slots_.push_back(Slot{_opaque_connection<Args...>(dest, method), serial_++, false});
    static_cast<has_slots_interface*>(dest)->signal_connect(this);
  }

  void disconnect(has_slots_interface* dest) {
    lock_block<mt_policy> lock(this);
    if (Remove(dest)) dest->signal_disconnect(this);
  }

  void disconnect_all() {
    lock_block<mt_policy> lock(this);
    std::set<has_slots_interface*> dests;
    for (Slot& slot : slots_) {
      if (!slot.dead) dests.insert(slot.connection.dest());
    }
    for (has_slots_interface* dest : dests) {
      Remove(dest);
      dest->signal_disconnect(this);
    }
  }

  // True when no receiver is connected.
  bool is_empty() {
    lock_block<mt_policy> lock(this);
    for (const Slot& slot : slots_) {
      if (!slot.dead) return false;
    }
    return true;
  }

  // Slots connected during an emission wait for the next one; slots disconnected during it
  // and not called yet are skipped.
  void emit(Args... args) {
    lock_block<mt_policy> lock(this);
    const uint64_t end = serial_;
    ++emitting_;
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (it->dead || it->serial >= end) continue;
      it->connection.emit(args...);
    }
    if (--emitting_ == 0) Sweep();
  }
  void operator()(Args... args) { emit(args...); }

  void slot_disconnect(has_slots_interface* slot) override {
    lock_block<mt_policy> lock(this);
    Remove(slot);
  }

  void slot_duplicate(const has_slots_interface* old_slot, has_slots_interface* new_slot) override {
    lock_block<mt_policy> lock(this);
    const auto end = slots_.end();
    for (auto it = slots_.begin(); it != end; ++it) {
      if (!it->dead && it->connection.dest() == old_slot)
        slots_.push_back(Slot{it->connection.duplicate(new_slot), serial_++, false});
    }
  }

 private:
  struct Slot {
    _opaque_connection<Args...> connection;
    uint64_t serial;
    bool dead;
  };

  // Removes every connection of `dest`; while emitting they are only marked, so that the
  // running emission's position stays valid. True when one was found.
  bool Remove(has_slots_interface* dest) {
    bool found = false;
    for (Slot& slot : slots_) {
      if (!slot.dead && slot.connection.dest() == dest) {
        slot.dead = true;
        found = true;
      }
    }
    dead_ = dead_ || found;
    if (emitting_ == 0) Sweep();
    return found;
  }
  // Only after a removal: an emission with nothing to sweep does not walk the list again.
  void Sweep() {
    if (!dead_) return;
    slots_.remove_if([](const Slot& slot) { return slot.dead; });
    dead_ = false;
  }

  std::list<Slot> slots_;
  uint64_t serial_ = 0;
  int emitting_ = 0;
  bool dead_ = false;  // some slot is marked dead and not swept yet
};

template <class mt_policy = single_threaded>
using signal0 = signal_with_thread_policy<mt_policy>;
template <class A1, class mt_policy = single_threaded>
using signal1 = signal_with_thread_policy<mt_policy, A1>;
template <class A1, class A2, class mt_policy = single_threaded>
using signal2 = signal_with_thread_policy<mt_policy, A1, A2>;
template <class A1, class A2, class A3, class mt_policy = single_threaded>
using signal3 = signal_with_thread_policy<mt_policy, A1, A2, A3>;
template <class A1, class A2, class A3, class A4, class mt_policy = single_threaded>
using signal4 = signal_with_thread_policy<mt_policy, A1, A2, A3, A4>;

}  // namespace sigslot
