#pragma once
// Centred moving-window smoothing of graph series and the defaults of graph request fields.

#include <string>
#include <utility>
#include <vector>

namespace tillerwise::core::windows {

// (time in ms, value), times never decreasing.
using GraphPoint = std::pair<double, double>;
using GraphPointSeries = std::vector<GraphPoint>;

// One point per input point: the mean (circular mean in degrees, in [0, 360)) of the points
// within window / 2 either side, both ends included. Linear in the series length.
GraphPointSeries smooth_series_window(const GraphPointSeries& points, double window_ms, bool circular);

// Every series smoothed with a window of `smoothing_seconds` × 1000 ms.
std::vector<GraphPointSeries> smooth_graph_series(const std::vector<GraphPointSeries>& series,
                                                  double smoothing_seconds, bool circular);

namespace graph_window {
std::string default_bearing_reference();  // "true"
std::string marker_all_types();           // "all_side_change"
std::string marker_label_mode();          // "updist"
}  // namespace graph_window

}  // namespace tillerwise::core::windows
