/*
 * Answers questions about where a dataset's bytes live. DataSource holds an in-memory buffer, a
 * mapped file or an open file, and these methods tell the alternatives apart. Dataset ties
 * together a shared source, settings, header and layout, and each Dataset gets a page table cache
 * of its own.
 */
#include "quarry/dataset.h"

#include <utility>

namespace quarry {

std::string_view logical_kind_name(LogicalKind kind) noexcept {
  switch (kind) {
    case LogicalKind::Integer:
      return "integer";
    case LogicalKind::Float:
      return "float";
    case LogicalKind::String:
      return "string";
    case LogicalKind::Date:
      return "date";
    case LogicalKind::DateTime:
      return "datetime";
    case LogicalKind::Time:
      return "time";
    case LogicalKind::Bytes:
      return "bytes";
  }
  // Reached only for a value outside the named enumerators, which is then reported as bytes.
  return "bytes";
}

// An empty span means the bytes are in memory but absent, which is different from nullopt: a File
// source is read through its descriptor instead.
std::optional<std::span<const std::uint8_t>> DataSource::memory() const noexcept {
  if (const auto* bytes = std::get_if<Bytes>(&value)) {
    if (!bytes->buffer) return std::span<const std::uint8_t>{};
    return std::span<const std::uint8_t>(*bytes->buffer);
  }
  if (const auto* mapped = std::get_if<Mapped>(&value)) {
    if (!mapped->map) return std::span<const std::uint8_t>{};
    return mapped->map->bytes();
  }
  return std::nullopt;
}

const MappedFile* DataSource::mapped() const noexcept {
  const auto* mapped = std::get_if<Mapped>(&value);
  return mapped != nullptr ? mapped->map.get() : nullptr;
}

// A file is checked only when both the handle and the stamp exist; an in-memory buffer and a
// missing map both count as unchanged.
Status DataSource::check_unchanged() const {
  if (const auto* mapped = std::get_if<Mapped>(&value)) return mapped->map ? mapped->map->check_bytes() : Status{};
  if (const auto* file = std::get_if<File>(&value)) {
    if (file->file && file->stamp) return quarry::check_unchanged(file->file->fd(), *file->stamp);
  }
  return {};
}

const std::filesystem::path* DataSource::path() const noexcept {
  if (const auto* file = std::get_if<File>(&value)) return &file->path;
  return nullptr;
}

// The page table cache is created fresh here, so a Dataset never shares it with another.
Dataset::Dataset(std::shared_ptr<const DataSource> source, OpenSettings settings,
                 std::shared_ptr<const DatasetHeader> header, std::shared_ptr<const DatasetLayout> layout)
    : source_(std::move(source)),
      settings_(settings),
      header_(std::move(header)),
      layout_(std::move(layout)),
      page_table_cache_(std::make_shared<detail::PageTableCache>()) {}

}  // namespace quarry
