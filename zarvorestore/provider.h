// The server as the session provider reaches it.
#pragma once

#include <expected>
#include <memory>

#include "base/error.h"
#include "common/options/options.h"
#include "zarvorestore/server.h"

namespace zarvorestore {

// Builds the session provider from the options (a password may be prompted
// for) and sets bypass-document-validation and no socket time-out on it. No
// connection is made yet.
std::expected<std::unique_ptr<Server>, base::Error> NewServer(common::options::ToolOptions& opts,
                                                              bool bypassDocumentValidation);

}  // namespace zarvorestore
