// Anchor translation unit: keeps the shared tools library linkable before its modules exist.
namespace quarry::tools {
void tools_anchor() {}
}  // namespace quarry::tools
