#pragma once
// Resolving symbolic links along a path, as far as the path exists.
#include <string>
#include <string_view>

namespace vaxo::common::path_resolve {

// `path_text` made absolute (against the working directory), with every symbolic link met on the
// way replaced by its target (also a link whose target does not exist yet, so a link to a folder
// still to be made names that folder), "." and ".." components removed after the links before
// them are resolved, and the part after the first missing component kept as written. A loop of
// links stays unresolved from the link where it starts. Consults the file system (lstat,
// readlink) and throws only when the working directory cannot be read.
std::string resolve_links(std::string_view path_text);

// Whether `path_text` itself is a symbolic link whose target cannot be reached.
bool is_dangling_link(const std::string& path_text);

}  // namespace vaxo::common::path_resolve
