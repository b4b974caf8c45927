// Text of one decoded cell in CSV/TSV output.
#pragma once

#include <cstdint>
#include <string>

#include "quarry/value.h"

namespace quarry::exporter {

/// Appends the text of `value` to `out`: integers in decimal, doubles as the shortest
/// round-trip digits in positional notation ("inf", "-inf", "NaN"), text unchanged, bytes as
/// "0x" + lower-case hex, dates "%Y-%m-%d", datetimes "%Y-%m-%d %H:%M:%S" and times
/// "%H:%M:%S" (hours counting on past a day or below zero, as SAS's TIME format shows
/// durations). Null appends nothing.
void append_cell_text(const ValueRef& value, std::string& out);

/// Calendar date of a day count since 1960-01-01 (proleptic Gregorian).
void append_sas_date(std::int64_t days, std::string& out);
void append_sas_datetime(std::int64_t seconds, std::string& out);
void append_sas_time(std::int64_t seconds, std::string& out);
void append_shortest_double(double value, std::string& out);

}  // namespace quarry::exporter
