#include "kivo_solve/solve/integrator/bdf_relay.hpp"

namespace kivo_solve::solve::integrator::bdf_relay {

PointRelay::PointRelay(kivo_numeric::trajectory::PointSink& out) : out_(out), worker_([this] { work(); }) {}

PointRelay::~PointRelay() { finish(); }

void PointRelay::take(double time, std::span<const double> row) {
  std::unique_lock lock(mutex_);
  emptied_.wait(lock, [&] { return count_ < slots_.size(); });
  // The slot after the waiting ones is the relay thread's only once count_
  // counts it, so it is filled without the lock.
  Slot& slot = slots_[(head_ + count_) % slots_.size()];
  lock.unlock();
  slot.time = time;
  slot.row.assign(row.begin(), row.end());
  lock.lock();
  ++count_;
  lock.unlock();
  filled_.notify_one();
}

void PointRelay::discard() {
  drain();
  out_.discard();
}

void PointRelay::drain() {
  std::unique_lock lock(mutex_);
  emptied_.wait(lock, [&] { return count_ == 0; });
}

void PointRelay::finish() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  filled_.notify_one();
  worker_.join();
}

void PointRelay::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    filled_.wait(lock, [&] { return count_ > 0 || stop_; });
    // Stopping waits for the points still taken before it.
    if (count_ == 0) return;
    Slot& slot = slots_[head_];
    lock.unlock();
    out_.take(slot.time, slot.row);
    lock.lock();
    head_ = (head_ + 1) % slots_.size();
    --count_;
    emptied_.notify_all();
  }
}

}  // namespace kivo_solve::solve::integrator::bdf_relay
