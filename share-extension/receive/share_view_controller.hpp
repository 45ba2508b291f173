#pragma once
// The receiving flow of one share: every shared item copied into a new inbox batch, one at a
// time in argument order, the batch marked ready and its files opened with the application.
// Any failure removes the batch (its marker too) and ends the share with the alert.

#include "store/share_error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::share {

inline constexpr std::string_view kProgressText = "Receiving logs\u2026";
inline constexpr int kProgressWidth = 420;
inline constexpr int kProgressHeight = 180;
inline constexpr std::string_view kAlertTitle = "Could not receive logs";
inline constexpr std::string_view kAlertAdvice = "Keep the original files and try again. ";
inline constexpr std::string_view kAlertButton = "Done";

// Where the alert appears besides standard error (a dialog when a display is available).
class ShareAlertView {
public:
    virtual ~ShareAlertView() = default;
    // Returns when the user has dismissed the alert.
    virtual void show_alert(const std::string& title, const std::string& message) = 0;
};

class ShareViewController {
public:
    explicit ShareViewController(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

    // Receives the whole share, once per controller (a second call does nothing and succeeds).
    Status receive();
    // The alert on standard error and in the view; returns the exit status.
    int show_result(ShareAlertView* view, const std::string& title, const std::string& message, bool failed);
    // The exit status of a share that succeeded or failed.
    static int finish(bool failed) { return failed ? 1 : 0; }
    // The alert's informative text for a failure.
    static std::string alert_message(const ShareError& error);

private:
    Status receive_into(std::string& batch);

    std::vector<std::string> arguments_;
    bool started_ = false;
};

}  // namespace tillerwise::share
