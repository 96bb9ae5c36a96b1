// Proof that a call takes no lock: the test holds the mutex itself while it
// makes the call.
//
// The mutex is re-initialised as an error-checking one first, so that code
// under test that tries to take it gets EDEADLK instead of hanging, and its
// unlock then drops the test's hold, which release() reports. A default
// mutex is put back at the end, since the mutex's owner destroys it later.
//
// Thread-bound: construct, release and destroy on one thread, while no
// other thread uses the mutex.
#pragma once

#include <pthread.h>

namespace orlo_test {

// True when `mutex` is free: it can be taken (and is given back at once).
inline bool mutex_free(pthread_mutex_t &mutex)
{
    if (pthread_mutex_trylock(&mutex) != 0)
        return false;
    pthread_mutex_unlock(&mutex);
    return true;
}

class HeldLock
{
public:
    explicit HeldLock(pthread_mutex_t &mutex) : mutex_(mutex)
    {
        pthread_mutex_destroy(&mutex_);
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
        pthread_mutex_init(&mutex_, &attr);
        pthread_mutexattr_destroy(&attr);
        pthread_mutex_lock(&mutex_);
    }

    ~HeldLock()
    {
        if (!released_)
            pthread_mutex_unlock(&mutex_);
        pthread_mutex_destroy(&mutex_);
        pthread_mutex_init(&mutex_, nullptr);
    }

    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;

    // Gives the mutex up; false when the test no longer held it, that is
    // when the code under test took it meanwhile.
    bool release()
    {
        released_ = true;
        return pthread_mutex_unlock(&mutex_) == 0;
    }

private:
    pthread_mutex_t &mutex_;
    bool released_ = false;
};

} // namespace orlo_test
