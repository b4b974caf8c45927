// How a test tells the self-stop library (self_stop.cpp, preloaded into a program it runs) when
// the program is to stop itself: through the program's environment, by the names below.
#pragma once

namespace quarry::testing::self_stop {

/// The file watched, as /proc/self/fd shows it: its absolute path, every link resolved.
inline constexpr const char* kFileVariable = "QUARRY_SELF_STOP_FILE";
/// After which call on the file the program stops: one of the values below.
inline constexpr const char* kOnVariable = "QUARRY_SELF_STOP_ON";
/// For kOnWrite: the size in bytes the file has to have reached.
inline constexpr const char* kBytesVariable = "QUARRY_SELF_STOP_BYTES";

/// Just after the first map of the file is made.
inline constexpr const char* kOnMap = "map";
/// Just after the first positioned or plain read of the file, or its first map, whichever comes
/// first: the program has opened the file, taken its stamp, and begun to read it.
inline constexpr const char* kOnRead = "read";
/// Just after the first write to the file that leaves it at least kBytesVariable bytes long.
inline constexpr const char* kOnWrite = "write";

}  // namespace quarry::testing::self_stop
