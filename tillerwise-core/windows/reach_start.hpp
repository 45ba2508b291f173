#pragma once
// The reaching start of a log: whether its course starts with a reach, and its saved first mark.

#include "model/resident_log.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tillerwise::core::windows {

// The first reach mark of a log ("reachStartM1"), in the window's local metres.
struct ReachStartMark {
    std::string source;  // "auto" unless the entry names one
    double x = 0.0;
    double y = 0.0;
    bool manual = false;
    friend bool operator==(const ReachStartMark&, const ReachStartMark&) = default;
};

// Trimmed, ASCII lower case, "-" and "_" read as blanks, words joined by single blanks.
std::string normalize_race_type_text(std::string_view text);

// None unless the entry holds finite numbers "x" and "y".
std::optional<ReachStartMark> read_reach_start_m1(const model::ResidentLeanLog& log);

// A "ww/lw reaching start" course of a log that is no SailGP or Influx log.
bool has_reaching_start_course(const model::ResidentLeanLog& log);

}  // namespace tillerwise::core::windows
