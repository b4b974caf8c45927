/*
 * Builds the spec for the bundled example file: a UTF-8 table named EXAMPLE with six numeric and
 * character columns, formatted as date, datetime and time, plus eight generated rows. example_test
 * compares the stored file with build() of this spec, and make_example writes the file. Any change
 * here therefore requires regenerating the file.
 */
#include "example_dataset.h"

#include <array>
#include <string>

namespace quarry::testing {

DatasetSpec example_dataset() {
  DatasetSpec spec;
  spec.header.table_name = "EXAMPLE";
  spec.header.encoding_code = 20;  // UTF-8
  spec.file_label = "Example data set made by quarry's test-side writer";
  spec.columns = {
      numeric_column("id", 8, "", "Patient number"),
      character_column("site", 12, "$12.", "Study site"),
      numeric_column("visit", 8, "DATE9.", "Visit date"),
      numeric_column("weight", 8, "BEST8.", "Weight in kg"),
      numeric_column("checked_at", 8, "DATETIME20.", "Time of the check"),
      numeric_column("duration", 8, "TIME8.", "Length of the visit"),
  };
  const std::array<const char*, 4> sites = {"Berlin", "Lyon", "K\xC3\xB8" "benhavn", "Z\xC3\xBCrich"};
  // For r = 1: id 2, site Lyon, day 22652, weight 63.75, checked_at 22652*86400 + 32400 + 900,
  // duration 2100. The datetime is in seconds from the same origin as the day count, hence the
  // factor 86400.
  for (int r = 0; r < 8; ++r) {
    const double day = 22645.0 + 7.0 * r;  // 2022-01-01 onwards, days since 1960-01-01
    spec.rows.push_back({
        static_cast<double>(r + 1),
        std::string(sites[static_cast<std::size_t>(r) % sites.size()]),
        day,
        61.5 + 2.25 * r,
        day * 86400.0 + 9.0 * 3600.0 + 15.0 * 60.0 * r,
        1800.0 + 300.0 * r,
    });
  }
  return spec;
}

}  // namespace quarry::testing
