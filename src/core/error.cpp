/*
 * Builds, copies and prints errors that own their cause, forming a singly linked chain from the
 * outermost context to the root. Status lookup, message listing and the report all walk that chain
 * from the outside in. Copies are deep, so no two errors share a cause.
 */
#include "core/error.hpp"

#include <fmt/format.h>

namespace qor {

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(std::string message, Error cause)
    : message_(std::move(message)), cause_(std::make_unique<Error>(std::move(cause))) {}

Error Error::with_status(UpdateStatus status, Error inner) {
    Error outer(std::string(to_string(status)), std::move(inner));
    outer.status_ = status;
    return outer;
}

Error Error::from_status(UpdateStatus status) {
    Error e{std::string(to_string(status))};
    e.status_ = status;
    return e;
}

Error::Error(const Error& other)
    : message_(other.message_),
      cause_(other.cause_ ? std::make_unique<Error>(*other.cause_) : nullptr),
      status_(other.status_) {}

Error& Error::operator=(const Error& other) {
    if (this != &other) {
        // The copy is complete before anything is replaced, so a failed allocation leaves this
        // error intact, and assigning from one of its own causes works.
        Error copy(other);
        *this = std::move(copy);
    }
    return *this;
}

std::optional<UpdateStatus> Error::status() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
        // The first status found wins, so an outer layer hides the status of an inner one.
        if (e->status_) {
            return e->status_;
        }
    }
    return std::nullopt;
}

std::vector<std::string> Error::chain() const {
    std::vector<std::string> out;
    for (const Error* e = this; e != nullptr; e = e->cause()) {
        out.push_back(e->message_);
    }
    return out;
}

namespace {

// Indents every line after the first by `indent`.
std::string indent_continuation(const std::string& text, const std::string& indent) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\n') {
            out += indent;
        }
    }
    return out;
}

}  // namespace

std::string Error::report() const {
    std::string out = message_;
    if (!cause_) {
        return out;
    }
    out += "\n\nCaused by:";
    const std::vector<std::string> all = chain();
    // A single cause is printed without a number; two or more are numbered from 0.
    if (all.size() == 2) {
        out += "\n    " + indent_continuation(all[1], "    ");
        return out;
    }
    for (std::size_t i = 1; i < all.size(); ++i) {
        // The number is right-aligned to five columns and followed by ": ", seven characters in
        // all, which matches the seven-space indent of continuation lines.
        out += fmt::format("\n{:>5}: {}", i - 1, indent_continuation(all[i], "       "));
    }
    return out;
}

}  // namespace qor
