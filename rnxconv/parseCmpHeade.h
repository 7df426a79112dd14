// The input file's text header: "#key=value" lines before the binary logs.
#pragma once
#include <cstddef>

#include "gnssType.h"

constexpr int kHeaderBufferSize = 1024;

// Collects the header text (lines keep their line ends) into `headerContent`,
// at most maxSize - 2 characters. Returns 0, or -1 when the file cannot be read.
int readFileHeader(const char* filePath, char* headerContent, size_t maxSize);

// Stores one "#key=value" line into the matching field of `dev`.
void parse_line(const char* line, GNSSDevice* dev);

// Splits the header text at line ends and parses every line.
void parseRangecmpHeade(GNSSDevice* dev, const char* headerContent);
