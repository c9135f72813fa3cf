/*
 * Passes points through a ring of slots from one calling thread to one worker. take fills a slot
 * and raises count_; work hands the slot at head_ to out_, then frees it. mutex_ guards the
 * indexes and flags, but not the calls to out_.
 */
#include "kivo_solve/solve/integrator/bdf_relay.hpp"

#include <utility>

namespace kivo_solve::solve::integrator::bdf_relay {

// worker_ is declared last, so every member work uses exists before the thread starts.
PointRelay::PointRelay(kivo_numeric::trajectory::PointSink& out) : out_(out), worker_([this] { work(); }) {}

PointRelay::~PointRelay() { stop(); }

void PointRelay::rethrow_failure() {
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void PointRelay::take(double time, std::span<const double> row) {
  std::unique_lock lock(mutex_);
  emptied_.wait(lock, [&] { return count_ < slots_.size(); });
  rethrow_failure();
  // The slot after the waiting ones is the relay thread's only once count_
  // counts it, so it is filled without the lock.
  Slot& slot = slots_[(head_ + count_) % slots_.size()];
  // With head_ 2 and count_ 2 the slot is (2 + 2) % 3 = 1; the worker advances head_ and lowers
  // count_ together, so that result stays right.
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
  rethrow_failure();
}

void PointRelay::finish() {
  // Joining first means a failure at the very last point is already in failure_.
  stop();
  std::lock_guard lock(mutex_);
  rethrow_failure();
}

void PointRelay::stop() {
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
    const bool broken = broken_;
    lock.unlock();
    std::exception_ptr thrown;
    if (!broken) {
      try {
        out_.take(slot.time, slot.row);
      } catch (...) {
        thrown = std::current_exception();
      }
    }
    lock.lock();
    if (thrown) {
      failure_ = thrown;
      broken_ = true;
    }
    head_ = (head_ + 1) % slots_.size();
    // Lowered only after out_ returns, so zero in drain means the sink is idle.
    --count_;
    emptied_.notify_all();
  }
}

}  // namespace kivo_solve::solve::integrator::bdf_relay
