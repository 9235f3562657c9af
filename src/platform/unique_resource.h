#pragma once

#include <utility>

namespace terminal_collector {

// Sole owner of one Windows resource; Traits names the empty values and the release call.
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
    Value Detach() noexcept { return std::exchange(value_, Traits::kEmpty); }

    void Reset(Value value = Traits::kEmpty) noexcept {
        Release();
        value_ = value;
    }

private:
    void Release() noexcept {
        if (Traits::IsValid(value_)) {
            Traits::Close(value_);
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
