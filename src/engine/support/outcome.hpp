#pragma once
// The one result type of the engine: an operation that can fail on user input
// returns either its value or the message text of the first failed check. The
// Python entry points turn message texts into ValueError.

#include <optional>
#include <string>
#include <utility>

namespace mirask {

struct Failure {
    std::string message;
};

template <class T>
class Outcome {
public:
    Outcome(T value) : value_(std::move(value)) {}
    Outcome(Failure failure) : message_(std::move(failure.message)) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }

    T& value() { return *value_; }
    const T& value() const { return *value_; }
    T take() { return std::move(*value_); }
    const std::string& message() const { return message_; }

private:
    std::optional<T> value_;
    std::string message_;
};

struct Unit {};
using Status = Outcome<Unit>;

inline Status success() { return Status(Unit{}); }

}  // namespace mirask
