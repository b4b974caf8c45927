# Warnings for the project's own targets. -Wconversion and -Wsign-conversion stay on:
# file offsets are computed from untrusted 32/64-bit fields, and silent truncation
# there is exactly the class of bug this reader must not have.
set(quarry_gnu_false_positives "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports false positives from inlined std::variant/std::expected/std::string code
  # at -O2/-O3 (known compiler issues); they would make -Werror builds depend on inlining.
  set(quarry_gnu_false_positives -Wno-maybe-uninitialized -Wno-stringop-overflow -Wno-array-bounds -Wno-restrict)
endif()

add_library(quarry_warnings INTERFACE)
target_compile_options(quarry_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
  -Wnull-dereference -Wimplicit-fallthrough -Wformat=2 ${quarry_gnu_false_positives})
if(QUARRY_WERROR)
  target_compile_options(quarry_warnings INTERFACE -Werror)
endif()

# Relaxed set for test code: gtest macros trip the strict conversion checks.
add_library(quarry_test_warnings INTERFACE)
target_compile_options(quarry_test_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers
  ${quarry_gnu_false_positives})
if(QUARRY_WERROR)
  target_compile_options(quarry_test_warnings INTERFACE -Werror)
endif()
