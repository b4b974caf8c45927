// The catalog reader over an opened file. Kept apart from the rest of the reader so that
// programs and tests that read catalogs from memory do not pull in the file layer.
#include "catalog/catalog.h"

#include "quarry/error.h"
#include "quarry/file.h"

namespace quarry::tools {
namespace {

// The I/O layer's own text: an Io error's message, any other error's display text.
std::string io_message(const Error& error) {
  if (const IoError* io = error.get_if<IoError>()) return io->message;
  return error.to_string();
}

class FileInput final : public CatalogInput {
 public:
  FileInput(const ReadFile& file, std::uint64_t size) noexcept : file_(file), size_(size) {}

  [[nodiscard]] std::uint64_t size() const noexcept override { return size_; }

  [[nodiscard]] CatalogStatus read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    if (Status status = file_.read_exact_at(offset, out); !status) {
      return std::unexpected(CatalogError{io_message(status.error())});
    }
    return {};
  }

 private:
  const ReadFile& file_;
  std::uint64_t size_;
};

}  // namespace

CatalogResult<ValueLabelCatalog> read_value_label_catalog(const ReadFile& file) {
  const Result<std::uint64_t> size = file.size();
  if (!size) return std::unexpected(CatalogError{io_message(size.error())});
  const FileInput input(file, *size);
  return read_value_label_catalog(input);
}

}  // namespace quarry::tools
