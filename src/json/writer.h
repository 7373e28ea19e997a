// Writes JSON strings: quote and backslash escaped, \b \t \n \f \r, other
// controls as \u00xx in lower case, everything else (DEL, '/', non-ASCII) as is.
#pragma once

#include <string>
#include <string_view>

// Appends `text` (UTF-8) to `out` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view text);
