// The conversion of one recording into an observation and a navigation file.
#pragma once
#include <string>

#include "gnssType.h"

constexpr size_t kMaxOutputName = 49;  // characters of an output file name

// Output base name: the file name without directory and without a final ".txt".
std::string outputBaseName(const std::string& absolutePath);

// Final file names "<base>_MO.rnx" / "<base>_MN.rnx", the base shortened so
// that each name has at most kMaxOutputName characters.
std::string observationFileName(const std::string& base);
std::string navigationFileName(const std::string& base);

// Converts the recording at dev.path. Writes into temporaries next to the
// outputs and renames them at the end. Returns 0 when both files were
// produced, 1 otherwise (after a message on stderr).
int readFile(GNSSDevice& dev, const fileBaseConfigInfo& cfg, const std::string& baseName);
