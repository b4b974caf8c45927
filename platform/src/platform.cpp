// Anchor translation unit: keeps the platform library linkable before its modules exist.
namespace quarry::platform {
void platform_anchor() {}
}  // namespace quarry::platform
