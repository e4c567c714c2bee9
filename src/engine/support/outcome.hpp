#pragma once
// The one result type of the engine: an operation that can fail on user input
// returns either its value or the message text of the first failed check. The
// Python entry points turn message texts into ValueError, and failures of the
// memory kind (a declared size that the process cannot hold) into MemoryError.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace mirask {

enum class FailureKind : uint8_t { Invalid, Memory };

struct Failure {
    std::string message;
    FailureKind kind = FailureKind::Invalid;
};

template <class T>
class Outcome {
public:
    Outcome(T value) : value_(std::move(value)) {}
    Outcome(Failure failure) : message_(std::move(failure.message)), kind_(failure.kind) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }

    T& value() { return *value_; }
    const T& value() const { return *value_; }
    T take() { return std::move(*value_); }
    const std::string& message() const { return message_; }
    FailureKind kind() const { return kind_; }
    Failure failure() const { return Failure{message_, kind_}; }

private:
    std::optional<T> value_;
    std::string message_;
    FailureKind kind_ = FailureKind::Invalid;
};

struct Unit {};
using Status = Outcome<Unit>;

inline Status success() { return Status(Unit{}); }

}  // namespace mirask
