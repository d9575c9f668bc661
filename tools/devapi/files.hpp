// Files under /files/ for download_location URLs: GET and HEAD, with single
// byte ranges (206 and Content-Range; 416 when the range starts past the end).
#pragma once

#include <httplib.h>

#include <string>

#include "journal.hpp"

namespace qor::devapi {

// Answers one request for `name` (the path after "/files/") from `root`,
// which must be an absolute, canonical directory. Names that leave the
// folder, or do not name a regular file, get 404.
Entry serve_file(const std::string& root, const std::string& name, const httplib::Request& req,
                 httplib::Response& res);

}  // namespace qor::devapi
