// The bundled example data set (examples/example.sas7bdat), made by the test-side writer.
#pragma once

#include "support/sas_writer/sas_writer.h"

namespace quarry::testing {

/// A small table with one column of each common kind: 8 rows, UTF-8, table EXAMPLE.
DatasetSpec example_dataset();

}  // namespace quarry::testing
