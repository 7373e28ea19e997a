// A service address the way a browser would send it. The settings accept what
// the URL Standard's parser accepts, which percent-encodes a space, a quote,
// a non-ASCII byte and the like in the user info, path, query and fragment;
// libcurl refuses some of these (a space) and sends others raw. Encoding them
// first makes every accepted address one that a request can go to.
#pragma once

#include <string>
#include <string_view>

// `url`, an absolute address the settings accepted, with those bytes
// percent-encoded and everything else as written.
std::string percent_encode_url(std::string_view url);
