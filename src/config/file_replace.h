// Writing the settings file so that a failure part-way (a full disk, a size
// limit) never leaves it cut short, and a save keeps the file it replaces:
// its owner, group, mode, extended attributes and other names.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "io_error.h"

// Makes `text` the whole content of the file at `path`. Symbolic links are
// followed, so a link stays a link. The new text goes to a file beside the old
// one, which gets the old one's owner, group, mode and extended attributes,
// reaches the disk and only then takes the old file's place. Where a new file
// cannot have all that or cannot take the place (the file has other names,
// this user cannot give the owner, group or an attribute, the directory takes
// no new file or refuses the replacement), the file is rewritten in place:
// nothing is cut before the whole text is written, and a failed step puts the
// old text back or else finishes the new one; the error says when the old text
// could not be put back, and what the file then holds. A device or a pipe is
// written to. A file the user may not write is refused as a write would be; a
// new file gets 0666 before the file-creation mask. A name on the way that
// cannot be looked at is an error, never taken for a missing file. With
// `only_new` (the text was made where no file stood), the file is made only
// where none stands yet: one that came meanwhile stays as it is (EEXIST). On
// failure the old file is whole and nothing is left beside it, or the error
// names the temporary file that could not be removed.
std::expected<void, IoError> replace_file(const std::string& path, std::string_view text, bool only_new);
