// Replacing a small file whole: a temporary file beside it is written,
// flushed and renamed over it, so a kill at any point leaves the old
// contents or the new ones, never a mix.
#pragma once

#include <cstddef>

namespace sys {

enum class ReplaceResult {
    ok,
    cannot_open,   // the temporary file could not be created
    write_failed,  // writing, flushing or renaming failed (the temporary file is removed)
};

// Writes len bytes of data to path through "<path><tmp_suffix>" with the
// given mode.
ReplaceResult replace_file(const char* path, const void* data, size_t len, const char* tmp_suffix = ".tmp",
                           unsigned mode = 0666);

}  // namespace sys
