#pragma once
// The writers through which mutations change a resident log's metric columns and multiscale
// levels: each replaces the entry of the same identity in place or appends one, and leaves the
// (kind, key) index consistent. They check nothing; the handlers do.

#include "json/value.hpp"
#include "model/mutations/mutation_request.hpp"
#include "model/resident_log.hpp"
#include "portable_state/float_column.hpp"

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace tillerwise::core::model {

// Dense f32 columns of this many rows or more are written with the buffer of another resident
// dense f32 column of the log that holds the same bits, or with one buffer shared by every such
// column of that length whose rows all hold the same bits; shorter ones keep their own. Buffers
// are immutable: a column reads the same whichever it holds.
inline constexpr std::size_t kSharedColumnMinimumRows = 4096;
// A derived f32 column of kSharedColumnMinimumRows or more whose values change at no more than one
// row in this many is held as its changes: the row and value of each (8 bytes a change against 4
// a row), no times, which no reader of a derived column takes.
inline constexpr std::size_t kDerivedRowsPerChange = 4;
// A dense f32 column of kind value or derived with one value per row of the log (a derived one
// with few changes held as its changes).
void put_dense_column(ResidentLeanLog& log, std::string_view key, SourceKind kind, std::vector<float> values);
// The same, the column's storage taken over without a copy.
void put_dense_column(ResidentLeanLog& log, std::string_view key, SourceKind kind, portable_state::FloatColumn values);
// Whether a derived column held as its changes reads as `values`, row for row.
bool same_as_changes(const ResidentMetricColumn& column, const portable_state::FloatColumn& values);
// A subset series: values (NaN for a missing one) at the given rows and times.
void put_subset_series(ResidentLeanLog& log, std::string_view key, const std::vector<int32_t>& row_indexes,
                       const std::vector<double>& timestamps, const std::vector<float>& values,
                       std::optional<json::Value> metadata);
// One level of the key's multiscale entry, replaced by level id; levels sorted by id.
void put_multiscale_level(ResidentLeanLog& log, std::string_view key, std::string_view level_id,
                          const MultiscaleLevelMutationPayload& payload, std::optional<double> updated_at_ms);
// Position of the core column named exactly `name` in the log's column list.
std::optional<std::size_t> core_column_position(const ResidentLeanLog& log, std::string_view name);

}  // namespace tillerwise::core::model
