// Keeps a read of a memory map from ending the process when the file shrinks under it.
//
// A page of a file mapping that lies past the file's end faults with SIGBUS when read, and the
// default action of SIGBUS ends the process: a file cut short by another program while a scan reads
// it would kill the scan, with no error to report and nothing written for the files after it. While
// a map is watched, the process's SIGBUS handler answers such a fault inside it by mapping zero
// pages over the lost part and marking the map: the read goes on, reading zeros, and the reader
// checks the mark before it trusts what it read. Faults at any other address go to the handler that
// was there before (by default: the process ends).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quarry::detail {

struct MapWatch;

/// Starts watching `size` bytes of a map at `data`; installs the handler on the first call. Returns
/// nothing when the handler cannot be installed or no room is left for the watch: the map then
/// behaves as an unwatched one.
[[nodiscard]] MapWatch* watch_mapping(const std::uint8_t* data, std::size_t size) noexcept;
/// Stops watching, before the map is unmapped (its addresses may then be reused).
void unwatch_mapping(MapWatch* watch) noexcept;
/// The watch's mark, true once a read of the watched map met a page that the file no longer
/// holds; valid until the watch is released.
[[nodiscard]] const std::atomic<bool>& lost_mark(const MapWatch& watch) noexcept;

}  // namespace quarry::detail
