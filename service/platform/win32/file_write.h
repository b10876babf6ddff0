// The service's file writes on Windows (history, metrics): files are made
// only with CREATE_NEW (never opening, following or truncating what is
// there) and replaced only by moving such a file over the name, which
// replaces the name itself, never what a reparse point there leads to.
#pragma once

#include <string>

namespace norbeckd::win {

// Creates `path` with `text`, written through to the disk; false with
// `error` ("cannot create C:\...\x: <why>") when the name exists (whatever
// it is: file, directory, link) or the file cannot be written, and then
// nothing is left behind.
bool create_new_file(const std::string& path, const std::string& text, std::string& error);

// Replaces `path` with `text`, atomically: a temporary file made beside it
// with CREATE_NEW under a random hidden name ".NAME.XXXXXXXXXXXX", written
// and flushed, then moved over `path` with MoveFileExW
// (MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH).  The new file takes
// the directory's inherited access list.  On a failure `path` is unchanged
// and no temporary file is left; `error` names the step, `path` and the
// cause, never the temporary's random name.
bool replace_file(const std::string& path, const std::string& text, std::string& error);

}  // namespace norbeckd::win
