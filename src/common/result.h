/*
 * Holds either a success value or an error, so a caller has to test the outcome before using it. A
 * function returns a plain value to succeed, or wraps the error with unexpected() to fail, and
 * both convert implicitly to the declared result type. The void form keeps a flag beside its
 * error, as it has no value to store.
 */
#pragma once
// A value or an error, for operations whose failures carry texts that callers build on.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace veko {

// The wrapper keeps an error apart from a value even when both have the same type, as in
// Result<std::string, std::string>.
template <typename E>
struct Unexpected {
    E error;
};

template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
    return {std::forward<E>(error)};
}

template <typename T, typename E>
class [[nodiscard]] Result {
public:
    Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
    // Any value the result type can be built from (a JSON value into an ordered JSON answer).
    template <typename U>
        requires(!std::is_same_v<std::decay_t<U>, T> && !std::is_same_v<std::decay_t<U>, Result> &&
                 std::is_constructible_v<T, U &&>)
    Result(U&& value) : data_(std::in_place_index<0>, T(std::forward<U>(value))) {}
    template <typename U>
    Result(Unexpected<U> err) : data_(std::in_place_index<1>, E(std::move(err.error))) {}

    bool ok() const { return data_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // With asserts compiled out, reading the wrong side still throws std::bad_variant_access from
    // std::get.
    T& value() & {
        assert(ok());
        return std::get<0>(data_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(data_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(data_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    // An rvalue result also lands here and would be copied from; write std::move(*r) to move the
    // value out.
    const T& operator*() const& { return value(); }

    const E& error() const& {
        assert(!ok());
        return std::get<1>(data_);
    }
    E&& error() && {
        assert(!ok());
        return std::get<1>(std::move(data_));
    }

private:
    std::variant<T, E> data_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template <typename U>
    Result(Unexpected<U> err) : error_(E(std::move(err.error))), ok_(false) {}

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const E& error() const& {
        assert(!ok_);
        return error_;
    }
    E&& error() && {
        assert(!ok_);
        return std::move(error_);
    }

private:
    E error_{};
    bool ok_ = true;
};

}  // namespace veko
