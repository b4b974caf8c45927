// Text of one decoded cell in CSV/TSV output.
#pragma once

#include <cstdint>
#include <string>

#include "quarry/plan.h"
#include "quarry/value.h"

namespace quarry::exporter {

/// What a column's cells mean, from its kernel in the plan: a number of a date, datetime or
/// time column is written on the calendar or clock even when the library left it a double.
enum class CellKind : std::uint8_t { Plain, Date, DateTime, Time };

[[nodiscard]] CellKind cell_kind_of(CellKernel kernel) noexcept;

/// Appends the text of `value` to `out`: integers in decimal, doubles as the shortest
/// round-trip digits in positional notation ("inf", "-inf", "NaN"), text unchanged, bytes as
/// "0x" + lower-case hex, dates "%Y-%m-%d", datetimes "%Y-%m-%d %H:%M:%S" and times
/// "%H:%M:%S" (hours counting on past a day or below zero, as SAS's TIME format shows
/// durations). Null appends nothing.
void append_cell_text(const ValueRef& value, std::string& out);

/// The same for a cell of a column of `kind`: a double in a date column is written as the
/// day it lies in, in a datetime or time column to the microsecond with the fraction's
/// trailing zeros dropped ("2024-05-22 16:10:16.616", "19:53:01.321"; whole seconds have no
/// point). A double with no place on the calendar or clock is written as a number.
void append_cell_text(const ValueRef& value, CellKind kind, std::string& out);

/// Calendar date of a day count since 1960-01-01 (proleptic Gregorian).
void append_sas_date(std::int64_t days, std::string& out);
void append_sas_datetime(std::int64_t seconds, std::string& out);
void append_sas_time(std::int64_t seconds, std::string& out);
/// A datetime or time in microseconds, with the fraction of its second when it has one.
void append_sas_datetime_micros(std::int64_t micros, std::string& out);
void append_sas_time_micros(std::int64_t micros, std::string& out);

}  // namespace quarry::exporter
