#pragma once
// The error kinds of the workbench. Each maps one kind of failure the system
// distinguishes onto a standard exception, so callers can catch by kind and the
// message text stays exactly what the failing operation reports.

#include <stdexcept>
#include <string>

namespace quarlo {

// A missing key in a map; what() is the key itself.
class KeyError : public std::out_of_range {
public:
  explicit KeyError(const std::string& key) : std::out_of_range(key) {}
};

// A value of the wrong kind, or an argument an operation does not take.
class TypeError : public std::invalid_argument {
public:
  explicit TypeError(const std::string& message) : std::invalid_argument(message) {}
};

// A failed internal check whose message is part of the operation's contract.
class AssertionError : public std::logic_error {
public:
  explicit AssertionError(const std::string& message = "") : std::logic_error(message) {}
};

// A failure of the environment: a folder, a file or a library that is not usable.
class EnvironmentError : public std::runtime_error {
public:
  explicit EnvironmentError(const std::string& message) : std::runtime_error(message) {}
};

// Thrown where the application ends on purpose (for instance a cancelled start-up
// dialog); the entry point turns it into the process exit status.
class ExitApplication : public std::exception {
public:
  explicit ExitApplication(int status = 0) : status_(status) {}
  int status() const noexcept { return status_; }
  const char* what() const noexcept override { return "application exit requested"; }

private:
  int status_;
};

}  // namespace quarlo
