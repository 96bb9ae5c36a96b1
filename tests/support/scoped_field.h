// Gives a field of a record another value for the length of a scope, to
// break the record the way a test needs, and puts the old value back at the
// end, so that the teardown finds everything it has to release.
//
// Thread-bound: made and dropped on the test's thread.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

namespace orlo_test {

class ScopedField
{
public:
    // Changes nothing.
    ScopedField() = default;
    template <typename T>
    ScopedField(T &field, std::type_identity_t<T> value) :
        restore_([&field, saved = field] { field = saved; })
    {
        field = value;
    }
    ScopedField(ScopedField &&other) noexcept : restore_(std::exchange(other.restore_, nullptr)) { }
    ~ScopedField()
    {
        if (restore_)
            restore_();
    }
    ScopedField(const ScopedField &) = delete;
    ScopedField &operator=(const ScopedField &) = delete;
    ScopedField &operator=(ScopedField &&) = delete;

private:
    std::function<void()> restore_;
};

} // namespace orlo_test
