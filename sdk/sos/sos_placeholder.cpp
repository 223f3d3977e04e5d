// Placeholder so the library has a translation unit; removed once the module has sources.
namespace {}
