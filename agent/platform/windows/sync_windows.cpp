// Slim reader/writer locks and condition variables, used exclusively. Both
// are a single pointer, all zero when unused, so the header keeps them as a
// `void*` without including <windows.h>.
#include <windows.h>

#include <algorithm>

#include "../sync.h"

namespace vq::platform {

static_assert(sizeof(SRWLOCK) == sizeof(void*) && sizeof(CONDITION_VARIABLE) == sizeof(void*));

namespace {

PSRWLOCK srw(void*& p) { return reinterpret_cast<PSRWLOCK>(&p); }
PCONDITION_VARIABLE cond(void*& p) { return reinterpret_cast<PCONDITION_VARIABLE>(&p); }

}  // namespace

void Mutex::lock() { ::AcquireSRWLockExclusive(srw(srw_)); }
void Mutex::unlock() { ::ReleaseSRWLockExclusive(srw(srw_)); }
bool Mutex::try_lock() { return ::TryAcquireSRWLockExclusive(srw(srw_)) != 0; }

void CondVar::notify_one() noexcept { ::WakeConditionVariable(cond(cv_)); }
void CondVar::notify_all() noexcept { ::WakeAllConditionVariable(cond(cv_)); }

void CondVar::sleep(std::unique_lock<Mutex>& lock, long long ms) {
  // INFINITE is reserved: a finite wait stays below it. A wake-up without a
  // notification is allowed, as with the standard condition variable.
  const DWORD limit = ms < 0 ? INFINITE : static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
  ::SleepConditionVariableSRW(cond(cv_), srw(lock.mutex()->srw_), limit, 0);
}

}  // namespace vq::platform
