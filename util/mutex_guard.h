// Scoped ownership of a POSIX mutex, so that no return path can leave one
// held. Thread-bound: a guard is unlocked by the thread that made it.
#pragma once

#include <pthread.h>

namespace orlo {

class MutexGuard
{
public:
    explicit MutexGuard(pthread_mutex_t &mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
    ~MutexGuard() { pthread_mutex_unlock(&mutex_); }

    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;

private:
    pthread_mutex_t &mutex_;
};

} // namespace orlo
