/*
 * Wraps the shell's icon calls and runs a queue that shows balloons one after another. A caller of
 * the free `showBalloon` only edits the queue under the mutex and signals; a single worker thread
 * takes the front entry, adds an icon for it, waits out its time and removes it. An entry stays in
 * the queue while it is on screen, which is how a later call can still find it and replace its
 * texts. The mutex is released around the shell calls, so callers are not held up by them.
 */
#include "notify_icon_windows.h"

#include <shellapi.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "message_window_windows.h"
#include "utf16_windows.h"

namespace vq::platform::win {
namespace {

constexpr UINT balloonShownMs = 6000;
constexpr std::chrono::seconds balloonIconLife{7};

// Copies `text` into a fixed field of the icon's record, cut short where
// it does not fit but never inside a surrogate pair.
template <size_t N>
void copyField(wchar_t (&field)[N], const std::wstring& text) {
  // One place is kept for the terminator: with N = 8, a text of 7 units fits whole and one of 8 is
  // cut to 7, or to 6 if the seventh is a high surrogate.
  size_t n = text.size() < N ? text.size() : N - 1;
  if (n < text.size() && n > 0 && IS_HIGH_SURROGATE(text[n - 1])) --n;
  text.copy(field, n);
  field[n] = L'\0';
}

NOTIFYICONDATAW record(const NotifyIcon& icon, UINT flags) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = icon.window;
  data.uID = icon.id;
  data.uFlags = flags;
  return data;
}

}  // namespace

bool NotifyIcon::add(HICON icon, const std::wstring& tip, UINT callbackMessage) const {
  NOTIFYICONDATAW data = record(*this, NIF_ICON | NIF_TIP | (callbackMessage ? NIF_MESSAGE : 0));
  data.hIcon = icon;
  data.uCallbackMessage = callbackMessage;
  copyField(data.szTip, tip);
  return ::Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
}

bool NotifyIcon::setTip(const std::wstring& tip) const {
  NOTIFYICONDATAW data = record(*this, NIF_TIP);
  copyField(data.szTip, tip);
  return ::Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

bool NotifyIcon::showBalloon(const std::wstring& title, const std::wstring& message) const {
  NOTIFYICONDATAW data = record(*this, NIF_INFO);
  copyField(data.szInfoTitle, title);
  copyField(data.szInfo, message);
  data.uTimeout = balloonShownMs;
  data.dwInfoFlags = NIIF_INFO;
  return ::Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

void NotifyIcon::remove() const {
  NOTIFYICONDATAW data = record(*this, 0);
  (void)::Shell_NotifyIconW(NIM_DELETE, &data);
}

namespace {

// The balloons of the process, shown one at a time by a thread that owns
// their window.
class Balloons {
 public:
  Balloons() : worker_([this] { run(); }) {}

  // A normal end of the process lets the waiting balloons be seen.
  ~Balloons() {
    {
      // The flag does not cut the queue short: `run` leaves its loop only once the queue is empty,
      // so the join can last about 7 s for each balloon left.
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }
  Balloons(const Balloons&) = delete;
  Balloons& operator=(const Balloons&) = delete;

  std::string show(const std::string& replaces, const std::string& title,
                   const std::string& message) {
    std::lock_guard lock(mu_);
    // Set once the worker has failed to make its window; entries queued before that are dropped
    // unshown by `run`.
    if (noArea_) return "";
    for (Waiting& b : queue_) {
      if (!replaces.empty() && std::to_string(b.id) == replaces) {
        b.title = widen(title);
        b.message = widen(message);
        b.changed = true;
        changed_.notify_all();
        return replaces;
      }
    }
    queue_.push_back({nextId_++, widen(title), widen(message), false});
    changed_.notify_all();
    return std::to_string(queue_.back().id);
  }

 private:
  struct Waiting {
    UINT id;
    std::wstring title, message;
    bool changed;
  };

  void run() {
    // Created on the worker itself, because a window can be destroyed only by the thread that made
    // it.
    const HWND window =
        makeMessageWindow(balloonWindowClass, ::DefWindowProcW, WindowKind::messageOnly);
    std::unique_lock lock(mu_);
    if (window == nullptr) noArea_ = true;
    for (;;) {
      changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      // The wait ended with nothing queued, so `closing_` must be set.
      if (queue_.empty()) break;
      if (window != nullptr) showFront(window, lock);
      queue_.pop_front();
    }
    lock.unlock();
    if (window != nullptr) ::DestroyWindow(window);
  }

  // Shows the first waiting balloon for its time, taking new texts given
  // meanwhile; called and returning with the lock held.
  void showFront(HWND window, std::unique_lock<std::mutex>& lock) {
    const NotifyIcon icon{window, queue_.front().id};
    auto texts = [&] { return std::pair(queue_.front().title, queue_.front().message); };
    auto [title, message] = texts();
    // Cleared before unlocking, so that texts arriving during the shell calls set it again and the
    // wait below returns at once.
    queue_.front().changed = false;
    lock.unlock();
    const bool shown =
        icon.add(::LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_INFORMATION)), title, 0) &&
        icon.showBalloon(title, message);
    lock.lock();
    // The icon may have been added even though its balloon failed, so it is removed in either
    // case.
    if (!shown) {
      icon.remove();
      return;
    }
    auto until = std::chrono::steady_clock::now() + balloonIconLife;
    // Wake-ups for other entries or for closing leave the predicate false, and the wait goes on to
    // the same deadline.
    while (changed_.wait_until(lock, until, [&] { return queue_.front().changed; })) {
      std::tie(title, message) = texts();
      queue_.front().changed = false;
      lock.unlock();
      (void)icon.showBalloon(title, message);
      lock.lock();
      // New texts restart the full time: a change 5 s in keeps the icon until about 12 s.
      until = std::chrono::steady_clock::now() + balloonIconLife;
    }
    lock.unlock();
    icon.remove();
    lock.lock();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Waiting> queue_;
  UINT nextId_ = 1;
  bool closing_ = false;
  bool noArea_ = false;
  // Declared last so that the thread starts after the members it uses are constructed.
  std::thread worker_;
};

}  // namespace

std::string showBalloon(const std::string& replaces, const std::string& title,
                        const std::string& message) {
  // Built on the first call, so a process without balloons starts no thread.
  static Balloons balloons;
  return balloons.show(replaces, title, message);
}

}  // namespace vq::platform::win
