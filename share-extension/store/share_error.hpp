#pragma once
// Failures of the share program: a Cocoa-style file error code (kept as the number the inbox
// format's writers use) or a system error number, with an English description for the user.

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tillerwise::share {

enum class ErrorDomain { cocoa, posix };

// Cocoa file error codes.
inline constexpr int kFileNoSuchFileError = 4;
inline constexpr int kFileReadUnknownError = 256;
inline constexpr int kFileReadCorruptFileError = 259;
inline constexpr int kFileReadUnsupportedSchemeError = 262;

struct ShareError {
    ErrorDomain domain = ErrorDomain::cocoa;
    int code = kFileReadUnknownError;
    std::string description;
};

// A Cocoa-code error; `description` empty gives the code's standard wording.
ShareError cocoa_error(int code, std::string description = {});
// A system error: "<what>: <strerror(number)>.".
ShareError posix_error(int number, std::string_view what);

// The name as display text: invalid UTF-8 bytes become U+FFFD, control characters "?".
std::string display_name(std::string_view name);

template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(ShareError error) : v_(std::move(error)) {}
    explicit operator bool() const { return v_.index() == 0; }
    T& operator*() { return std::get<0>(v_); }
    const T& operator*() const { return std::get<0>(v_); }
    T* operator->() { return &std::get<0>(v_); }
    const ShareError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, ShareError> v_;
};

using Status = Result<std::monostate>;
inline Status ok() { return std::monostate{}; }

}  // namespace tillerwise::share
