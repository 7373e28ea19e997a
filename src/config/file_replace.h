// Writing the settings file so that a failure part-way (a full disk, a size
// limit) never leaves it cut short: the new text goes to a file beside it,
// reaches the disk, and only then takes the old file's place.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "io_error.h"

// Makes `text` the whole content of the file at `path`. Symbolic links are
// followed, so a link stays a link; an existing file keeps its mode, a new one
// gets 0666 before the file-creation mask, and a file the user may not write
// is refused as a write would be. On failure the old file is whole and nothing
// is left beside it. The one exception is the way left where the directory
// takes no new file, the file is not a plain file (a device, a pipe), or the
// directory refuses to let it be replaced (it is mounted on its own name, or
// it is someone else's in a sticky directory): there the file is rewritten in
// place, keeping its owner and mode.
std::expected<void, IoError> replace_file(const std::string& path, std::string_view text);
