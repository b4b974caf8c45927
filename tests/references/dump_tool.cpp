// temporary exploration tool
#include <cstdio>
#include <string>
#include "quarry/scan.h"
#include "quarry/file.h"
#include "quarry/dataset.h"
using namespace quarry;
int main(int argc, char** argv) {
  // Maps the file named by the first argument; any failure here or below prints one ERR line and
  // exits with status 1.
  auto map = MappedFile::open(argv[1]);
  if (!map) { std::printf("ERR %s\n", map.error().to_string().c_str()); return 1; }
  auto ds = open_in_memory(*map);
  if (!ds) { std::printf("ERR %s\n", ds.error().to_string().c_str()); return 1; }
  const auto& h = ds->header();
  // Header line, with "-" when no encoding is recorded.
  std::printf("#enc=%s rows=%llu\n", h.encoding ? h.encoding->c_str() : "-", (unsigned long long)h.row_count);
  // One #col line per column; a missing format prints "-" and the kind prints as its integer
  // value.
  for (auto& c : ds->layout().columns)
    std::printf("#col %s fmt=%s kind=%d w=%u\n", c.name.c_str(), c.format ? c.format->c_str() : "-", (int)c.kind, c.width);
  ScanRequest req(*ds);
  // Each row prints as its index followed by its values, each value after a tab.
  auto st = visit_rows(req, [&](std::uint64_t r, std::span<const ValueRef> vals) -> VisitResult {
    std::printf("%llu", (unsigned long long)r);
    for (auto& v : vals) {
      std::printf("\t");
      switch (v.code()) {
        case ValueRef::Code::Null: std::printf("<null>"); break;
        case ValueRef::Code::Int32: std::printf("%d", std::get<std::int32_t>(v.value)); break;
        case ValueRef::Code::Int64: std::printf("%lld", (long long)std::get<std::int64_t>(v.value)); break;
        // %.17g prints enough digits to round-trip any double.
        case ValueRef::Code::Float64: std::printf("%.17g", std::get<double>(v.value)); break;
        // The precision bound prints the view without needing a terminating NUL.
        case ValueRef::Code::Str: { auto s = std::get<std::string_view>(v.value); std::printf("s:%.*s", (int)s.size(), s.data()); break; }
        case ValueRef::Code::Bytes: std::printf("<bytes>"); break;
        // Dates and times print their raw counts from the SAS epoch or midnight.
        case ValueRef::Code::Date: std::printf("D%d", std::get<SasDate>(v.value).days_since_sas_epoch); break;
        case ValueRef::Code::DateTime: std::printf("DT%lld", (long long)std::get<SasDateTime>(v.value).seconds_since_sas_epoch); break;
        case ValueRef::Code::Time: std::printf("T%d", std::get<SasTime>(v.value).seconds_since_midnight); break;
      }
    }
    std::printf("\n");
    // Continue keeps the scan going through every row.
    return VisitFlow::Continue;
  });
  if (!st) { std::printf("ERR %s\n", st.error().to_string().c_str()); return 1; }
  return 0;
}
