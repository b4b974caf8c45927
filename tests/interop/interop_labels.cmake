# Run by CTest after the discovery of interop_test: labels every test it found.
if(interop_test_TESTS)
  set_tests_properties(${interop_test_TESTS} PROPERTIES LABELS "interop;no-sanitizer" TIMEOUT 600)
endif()
