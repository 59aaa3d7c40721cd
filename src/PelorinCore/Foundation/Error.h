#pragma once
// The typed error base and the one cancellation type shared by every layer.
//
// Errors that reach the user carry a fixed English sentence; `what()` returns
// that sentence so logs and screens show the same text. Cancellation is not an
// `Error`: code that catches `Error` to report a failure must never swallow a
// cancellation by accident.

#include "Platform/Foundation/BaseError.h"

#include <stdexcept>
#include <string>

namespace pelorin {

/// Base of every typed error the engine throws. Immutable; safe to copy
/// between threads.
class Error : public BaseError {
public:
    explicit Error(const std::string& sentence) : BaseError(sentence) {}
};

/// Thrown when work stops because its stop token was triggered.
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "The operation was cancelled."; }
};

/// A JSON value could not be read as the record asked for. The kinds mirror the
/// classic decoding failures: a required member missing, a required member
/// present but null, a member of the wrong JSON type, and a value whose type is
/// right but whose content is not acceptable.
class DecodingError : public Error {
public:
    enum class Kind { keyNotFound, valueNotFound, typeMismatch, dataCorrupted };
    DecodingError(Kind kind, std::string codingPath, const std::string& description)
        : Error(describe(kind, codingPath, description)), kind_(kind), codingPath_(std::move(codingPath)),
          description_(description) {}
    Kind kind() const { return kind_; }
    /// Dotted path of the member that failed, for example "resources[1].role".
    const std::string& codingPath() const { return codingPath_; }
    const std::string& description() const { return description_; }

private:
    static std::string describe(Kind kind, const std::string& path, const std::string& description);
    Kind kind_;
    std::string codingPath_;
    std::string description_;
};

/// A value could not be written as JSON (a non-finite double).
class EncodingError : public Error {
public:
    EncodingError(std::string codingPath, const std::string& description)
        : Error("Invalid value at " + (codingPath.empty() ? std::string("<root>") : codingPath) + ": " +
                description),
          codingPath_(std::move(codingPath)) {}
    const std::string& codingPath() const { return codingPath_; }

private:
    std::string codingPath_;
};

} // namespace pelorin
