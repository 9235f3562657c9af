#pragma once

// Sole owners of Windows resources, header-only so that every program of the tree (the
// benchmark and the test fixtures too) can share them.

#include <windows.h>

#include <utility>

namespace terminal_collector {

// Sole owner of one Windows resource; Traits names the empty values and the release call.
// A release never changes the thread's last error: an owner that goes out of scope between a
// failed call and its GetLastError must not hide the reason.
template <typename Traits>
class UniqueResource {
public:
    using Value = typename Traits::Value;

    UniqueResource() noexcept = default;
    explicit UniqueResource(Value value) noexcept : value_(value) {}
    ~UniqueResource() { Release(); }

    UniqueResource(const UniqueResource&) = delete;
    UniqueResource& operator=(const UniqueResource&) = delete;

    UniqueResource(UniqueResource&& other) noexcept : value_(other.Detach()) {}
    UniqueResource& operator=(UniqueResource&& other) noexcept {
        if (this != &other) {
            Reset(other.Detach());
        }
        return *this;
    }

    Value Get() const noexcept { return value_; }
    bool IsValid() const noexcept { return Traits::IsValid(value_); }
    explicit operator bool() const noexcept { return IsValid(); }

    // Gives up ownership without releasing.
    [[nodiscard]] Value Detach() noexcept { return std::exchange(value_, Traits::kEmpty); }

    // Takes ownership of value. Handing over the value already held is not a second owner
    // but the same one, so nothing is released.
    void Reset(Value value = Traits::kEmpty) noexcept {
        if (value == value_) {
            return;
        }
        Release();
        value_ = value;
    }

    // For a call that returns a new resource through an out-parameter: releases what is held
    // and hands out the empty storage to be written.
    Value* Put() noexcept {
        Release();
        return &value_;
    }

private:
    void Release() noexcept {
        if (Traits::IsValid(value_)) {
            const DWORD last_error = ::GetLastError();
            Traits::Close(value_);
            ::SetLastError(last_error);
        }
        value_ = Traits::kEmpty;
    }

    Value value_ = Traits::kEmpty;
};

// Traits of a resource whose empty value is null and which one call releases.
template <typename T, auto Release>
struct NullableResourceTraits {
    using Value = T;
    static inline const Value kEmpty = nullptr;
    static bool IsValid(Value value) noexcept { return value != nullptr; }
    static void Close(Value value) noexcept { Release(value); }
};

}  // namespace terminal_collector
