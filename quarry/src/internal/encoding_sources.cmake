# Text encodings: the encoding registry and SAS code table, the decoders, and the generated
# single-byte tables (encoding_tables.inc, from tools/encoding/gen_single_byte_tables.py).
target_sources(quarry PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/encoding_registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/encoding_decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/encoding_utf8.cpp
  ${CMAKE_CURRENT_LIST_DIR}/encoding_icu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/utf8.cpp)
