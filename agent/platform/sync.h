// A lock and a condition variable for the hand-offs between the threads of
// one process (the encryption pipe, the upload places, an HTTP transfer's
// worker). On Linux they are the standard ones. On Windows the standard ones
// of mingw-w64's thread model are kernel events, a system call for every
// hand-off and, under Wine, a trip to the wineserver; slim reader/writer
// locks and condition variables wait inside the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vq::platform {

#ifdef _WIN32

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock();
  void unlock();
  bool try_lock();

 private:
  friend class CondVar;
  void* srw_ = nullptr;  // an SRWLOCK: one pointer, null when free
};

// The parts of std::condition_variable's interface the agent uses.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;
  void notify_one() noexcept;
  void notify_all() noexcept;

  void wait(std::unique_lock<Mutex>& lock) { sleep(lock, -1); }
  template <class Predicate>
  void wait(std::unique_lock<Mutex>& lock, Predicate done) {
    while (!done()) wait(lock);
  }

  template <class Clock, class Duration>
  std::cv_status wait_until(std::unique_lock<Mutex>& lock,
                            const std::chrono::time_point<Clock, Duration>& deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left > 0) sleep(lock, left);
    return Clock::now() < deadline ? std::cv_status::no_timeout : std::cv_status::timeout;
  }
  template <class Clock, class Duration, class Predicate>
  bool wait_until(std::unique_lock<Mutex>& lock,
                  const std::chrono::time_point<Clock, Duration>& deadline, Predicate done) {
    while (!done()) {
      if (wait_until(lock, deadline) == std::cv_status::timeout) return done();
    }
    return true;
  }
  template <class Rep, class Period, class Predicate>
  bool wait_for(std::unique_lock<Mutex>& lock, const std::chrono::duration<Rep, Period>& time,
                Predicate done) {
    return wait_until(lock, std::chrono::steady_clock::now() + time, std::move(done));
  }

 private:
  // Waits at most `ms` milliseconds (-1: no limit); it may also wake early.
  void sleep(std::unique_lock<Mutex>& lock, long long ms);
  void* cv_ = nullptr;  // a CONDITION_VARIABLE: one pointer
};

#else

using Mutex = std::mutex;
using CondVar = std::condition_variable;

#endif

}  // namespace vq::platform
