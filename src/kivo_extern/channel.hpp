// Unbounded multi-sender, single-receiver channel with a receive time-out;
// a receiver learns when every sender is gone, a sender when the receiver is.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kivo_extern::channel {

// Sender and Receiver handles share one State through a shared_ptr, and its mutex guards the
// queue, the sender count and the receiver flag. Sending queues a value and wakes the receiver;
// the last sender's destructor wakes it too, so a blocked wait can end. Values still queued by
// then are delivered before closure is reported.
enum class RecvStatus { Value, TimedOut, Closed };

template <class T>
struct State {
  std::mutex m;
  std::condition_variable cv;
  std::deque<T> queue;
  size_t senders = 0;
  bool receiver_alive = true;
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<State<T>> s) : s_(std::move(s)) { add(); }
  Sender(const Sender& o) : s_(o.s_) { add(); }
  // Takes over the source's place in the count, so senders is unchanged and drop() skips the
  // emptied source.
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(const Sender&) = delete;
  Sender& operator=(Sender&&) = delete;
  ~Sender() { drop(); }

  // False when the receiver has gone; the value is then dropped.
  bool send(T value) {
    std::lock_guard<std::mutex> g(s_->m);
    if (!s_->receiver_alive) return false;
    s_->queue.push_back(std::move(value));
    s_->cv.notify_one();
    return true;
  }

 private:
  void add() {
    std::lock_guard<std::mutex> g(s_->m);
    ++s_->senders;
  }
  void drop() {
    if (!s_) return;
    std::lock_guard<std::mutex> g(s_->m);
    // With two senders, the first drop leaves 1 and wakes nobody; the second reaches 0 and ends a
    // pending wait.
    if (--s_->senders == 0) s_->cv.notify_all();
  }
  std::shared_ptr<State<T>> s_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<State<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver& operator=(Receiver&&) = delete;
  ~Receiver() {
    if (!s_) return;
    std::lock_guard<std::mutex> g(s_->m);
    // Set under the lock, so a later send returns false and nothing is queued after the clear.
    s_->receiver_alive = false;
    s_->queue.clear();
  }

  // Blocks until a value arrives or every sender is gone (then absent).
  std::optional<T> recv() {
    std::unique_lock<std::mutex> g(s_->m);
    s_->cv.wait(g, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return pop_locked();
  }

  // Waits at most `limit`.
  std::pair<RecvStatus, std::optional<T>> recv_timeout(std::chrono::nanoseconds limit) {
    std::unique_lock<std::mutex> g(s_->m);
    const bool ready = s_->cv.wait_for(g, limit, [&] { return !s_->queue.empty() || s_->senders == 0; });
    if (!ready) return {RecvStatus::TimedOut, std::nullopt};
    // Ready with an empty queue means the sender count is 0.
    if (s_->queue.empty()) return {RecvStatus::Closed, std::nullopt};
    return {RecvStatus::Value, pop_locked()};
  }

 private:
  // The caller must hold the mutex.
  std::optional<T> pop_locked() {
    if (s_->queue.empty()) return std::nullopt;
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    return v;
  }
  std::shared_ptr<State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make() {
  auto s = std::make_shared<State<T>>();
  // The temporary Sender raises the count to 1 and is then moved into the pair, so it stays 1.
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace kivo_extern::channel
