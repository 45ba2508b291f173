#pragma once
// The developer track benchmark's two commands, registered only in test builds:
// "get_track_benchmark_config" answers the JSON object of <data>/track-benchmark/config.json
// ({"enabled":false} when there is none), and "write_track_benchmark_result" writes a result
// text as <data>/track-benchmark/results/<name>, the name made of safe characters only.

#include "platform/ipc/ipc.hpp"

#include <string_view>

namespace tillerwise::shell {

inline constexpr std::string_view kTrackBenchmarkFolder = "track-benchmark";

// A result file name: 1 to 120 letters, digits, '.', '-' or '_', not starting with '.', ending
// in ".json".
bool is_track_benchmark_result_name(std::string_view name);

void register_track_benchmark_commands(platform::IpcCommandTable& table);

// Builds without the benchmark: "get_track_benchmark_config" answers {"enabled":false}, so that
// the page's start-up read gets an answer, and no result is ever written.
void register_track_benchmark_off(platform::IpcCommandTable& table);

}  // namespace tillerwise::shell
