#pragma once

#include <atomic>

namespace nimbo {

// A number that two threads read and change without a lock. It reads and assigns like the
// plain value it holds; every access is atomic.
template <typename T>
class SharedValue {
public:
    constexpr SharedValue() = default;
    explicit constexpr SharedValue(T value) : value_(value) {}
    SharedValue(const SharedValue&) = delete;
    SharedValue& operator=(const SharedValue&) = delete;

    operator T() const { return value_.load(); }  // NOLINT: reads as the plain value
    T Load() const { return value_.load(); }
    SharedValue& operator=(T value) {
        value_.store(value);
        return *this;
    }
    T operator++() { return ++value_; }
    T operator++(int) { return value_++; }
    T operator--() { return --value_; }
    T operator--(int) { return value_--; }
    T operator+=(T value) { return value_ += value; }
    T operator-=(T value) { return value_ -= value; }
    T operator|=(T value) { return value_ |= value; }
    T operator&=(T value) { return value_ &= value; }
    T operator^=(T value) { return value_ ^= value; }

private:
    std::atomic<T> value_{};
};

}  // namespace nimbo
