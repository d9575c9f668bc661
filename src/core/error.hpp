// Errors as values: a message, an optional cause, and optionally an update
// status layer. `report()` renders the chain in the agent's one format.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/update_status.hpp"

namespace qor {

class Error {
public:
    explicit Error(std::string message);
    Error(std::string message, Error cause);

    // A status layer around `inner`: its message is the status name, and
    // `inner` becomes its cause.
    [[nodiscard]] static Error with_status(UpdateStatus status, Error inner);
    // A bare status error: message is the status name, no cause.
    [[nodiscard]] static Error from_status(UpdateStatus status);

    Error(const Error& other);
    Error& operator=(const Error& other);
    Error(Error&&) noexcept = default;
    Error& operator=(Error&&) noexcept = default;
    ~Error() = default;

    // The error's own text, without causes.
    [[nodiscard]] const std::string& message() const { return message_; }
    [[nodiscard]] const Error* cause() const { return cause_.get(); }
    // The outermost status attached anywhere in the chain.
    [[nodiscard]] std::optional<UpdateStatus> status() const;
    // Messages of this error and every cause, outermost first.
    [[nodiscard]] std::vector<std::string> chain() const;
    // Message, then "Caused by:" and the causes.
    [[nodiscard]] std::string report() const;

private:
    std::string message_;
    std::unique_ptr<Error> cause_;
    std::optional<UpdateStatus> status_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for `std::unexpected(Error(...))`.
inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(std::string message, Error cause) {
    return std::unexpected(Error(std::move(message), std::move(cause)));
}

}  // namespace qor
