#pragma once
// Sessions of hand-made logs for the chart window tests (the snapshots of
// chart_snapshot_fixture.hpp, restored).

#include "../session_fixture.hpp"
#include "chart_snapshot_fixture.hpp"
