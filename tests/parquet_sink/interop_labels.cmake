# Run by CTest after the discovery of parquet_sink_interop_test: labels every test it found
# (gtest_discover_tests would flatten a list of labels into separate arguments).
if(parquet_sink_interop_test_TESTS)
  set_tests_properties(${parquet_sink_interop_test_TESTS} PROPERTIES LABELS "interop;no-sanitizer" TIMEOUT 900)
endif()
